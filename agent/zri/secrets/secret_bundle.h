// A secret bundle as the secrets service returns it. Only the content is read: the other
// members of the service's answer are ignored.
#pragma once

#include <optional>
#include <string>

#include "sdk/common/fields.h"

namespace tolvex::secrets {

// The content type of base64-encoded secret content.
inline constexpr std::string_view kBase64ContentType = "BASE64";

// The secret's content: its type ("BASE64" for the secrets the agent reads) and the content
// in that form.
struct SecretBundleContentDetails {
  std::optional<std::string> ContentType;  // "contentType"
  std::optional<std::string> Content;      // "content"

  static const sdk::FieldTable& Fields();
};

struct SecretBundle {
  // Absent when the answer has no "secretBundleContent".
  std::optional<SecretBundleContentDetails> SecretBundleContent;  // "secretBundleContent"

  static const sdk::FieldTable& Fields();
};

}  // namespace tolvex::secrets
