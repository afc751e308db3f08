// GetSecretBundle: GET /secretbundles/{secretId}?stage=.. on the secrets host.
#pragma once

#include <optional>
#include <string>

#include "agent/zri/secrets/secret_bundle.h"
#include "sdk/common/fields.h"
#include "sdk/common/retry.h"

namespace tolvex::secrets {

// The stage of a secret's version that the deployment runner reads.
inline constexpr std::string_view kStageCurrent = "CURRENT";

struct GetSecretBundleRequest {
  std::string SecretId;                     // path "secretId"
  std::optional<std::string> Stage;         // query "stage"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"
  sdk::RequestMetadata RequestMetadata;

  static const sdk::FieldTable& Fields();
  std::string String() const;
};

struct GetSecretBundleResponse : sdk::ZRIResponse {
  secrets::SecretBundle SecretBundle;       // body (JSON)
  std::optional<std::string> Etag;          // header "etag"
  std::optional<std::string> ZvkRequestId;  // header "zvk-request-id"

  static const sdk::FieldTable& Fields();
  // Leaves the secret's content out: the record's text goes to logs.
  std::string String() const;
};

}  // namespace tolvex::secrets
