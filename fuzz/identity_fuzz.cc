// The instance metadata service's documents: the identity document (the instance's
// certificate, intermediate, key and CA bundles, each a PEM text in a JSON member) with the
// PEM parsers the instance principal applies to its members, and the instance document.
//
// Beyond "no crash": only a JSON object (or null) decodes as an identity document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/zri/instancemetadata/model.h"
#include "fuzz/fuzz_util.h"
#include "sdk/common/auth/certificate.h"
#include "sdk/common/auth/retriever.h"
#include "sdk/common/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = tolvex::sdk::auth;
  namespace im = tolvex::instancemetadata;
  const std::string_view text = tolvex::fuzz::AsText(data, size);

  if (absl::StatusOr<im::InstanceMetadata> instance = im::DecodeInstanceMetadata(text);
      instance.ok() && instance->AgentConfig) {
    for (const im::PluginsConfig& plugin : instance->AgentConfig->PluginsConfig) {
      (void)im::PluginDisplayName(plugin.Name);
    }
  }

  absl::StatusOr<im::IdentityMetadata> identity = im::DecodeIdentityMetadata(text);
  if (!identity.ok()) return 0;
  absl::StatusOr<nlohmann::json> doc = tolvex::sdk::ParseJson(text);
  FUZZ_CHECK(doc.ok() && (doc->is_object() || doc->is_null()),
             "an identity document that is no JSON object");
  if (auto cert = auth::X509Certificate::ParseFirstPemBlock(identity->CertPem); cert.ok()) {
    (void)auth::TenancyIdFromCertificate(*cert);
    (void)cert->Fingerprint();
  }
  (void)auth::X509Certificate::ParseFirstPemBlock(identity->IntermediatePem);
  (void)auth::ParseRsaPrivateKeyPem(identity->KeyPem);
  (void)auth::RemovePemArmour(identity->IntermediatePem);
  return 0;
}
