/*
 * Maps the GetSecretBundle request's members onto the path, query and header of the HTTP call, and
 * the response's members onto its body and headers, for the generic operation runner. Each table
 * is built once as a function-local static.
 */
#include "agent/zri/secrets/get_secret_bundle_request_response.h"

namespace tolvex::secrets {

const sdk::FieldTable& GetSecretBundleRequest::Fields() {
  using R = GetSecretBundleRequest;
  static const sdk::FieldTable table = {
      ZFIELD(R, SecretId, .contributesTo = "path", .name = "secretId", .mandatory = "true"),
      ZFIELD(R, Stage, .contributesTo = "query", .name = "stage"),
      ZFIELD(R, ZvkRequestId, .contributesTo = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetSecretBundleRequest::String() const { return sdk::PointerString(*this); }

const sdk::FieldTable& GetSecretBundleResponse::Fields() {
  using R = GetSecretBundleResponse;
  static const sdk::FieldTable table = {
      ZFIELD(R, SecretBundle, .presentIn = "body"),
      ZFIELD(R, Etag, .presentIn = "header", .name = "etag"),
      ZFIELD(R, ZvkRequestId, .presentIn = "header", .name = "zvk-request-id"),
  };
  return table;
}

std::string GetSecretBundleResponse::String() const {
  // The secret's value must never reach a log: only the headers are shown.
  return "{ SecretBundle=<redacted> Etag=" + sdk::internal::Debug(Etag) +
         " ZvkRequestId=" + sdk::internal::Debug(ZvkRequestId) + " }";
}

}  // namespace tolvex::secrets
