/*
 * Checks a provider by asking for each of its values in turn and returning the first failed
 * lookup; the values themselves are discarded, and only whether each lookup succeeds counts.
 */
#include "sdk/common/configuration.h"

namespace tolvex::sdk {

absl::Status IsConfigurationProviderValid(ConfigurationProvider& provider) {
  for (auto text_op : {&ConfigurationProvider::TenancyZRID, &ConfigurationProvider::UserZRID,
                       &ConfigurationProvider::KeyFingerprint, &ConfigurationProvider::Region}) {
    // The pointer-to-member call is virtual, so each implementation's override runs.
    absl::StatusOr<std::string> v = (provider.*text_op)();
    if (!v.ok()) return v.status();
  }
  if (absl::StatusOr<std::string> id = provider.KeyID(); !id.ok()) return id.status();
  if (absl::StatusOr<RSAPrivateKey> key = provider.PrivateRSAKey(); !key.ok()) {
    return key.status();
  }
  return absl::OkStatus();
}

}  // namespace tolvex::sdk
