/*
 * Maps the secret bundle records onto their JSON member names, each table built once as a
 * function-local static. Every member is marked not mandatory and is held in a std::optional.
 */
#include "agent/zri/secrets/secret_bundle.h"

namespace tolvex::secrets {

const sdk::FieldTable& SecretBundleContentDetails::Fields() {
  using R = SecretBundleContentDetails;
  static const sdk::FieldTable table = {
      ZFIELD(R, ContentType, .json = "contentType", .mandatory = "false"),
      ZFIELD(R, Content, .json = "content", .mandatory = "false"),
  };
  return table;
}

const sdk::FieldTable& SecretBundle::Fields() {
  using R = SecretBundle;
  static const sdk::FieldTable table = {
      ZFIELD(R, SecretBundleContent, .json = "secretBundleContent", .mandatory = "false"),
  };
  return table;
}

}  // namespace tolvex::secrets
