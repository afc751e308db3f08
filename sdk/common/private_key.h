// Reading the RSA private key of an SDK configuration (key files named by a configuration file
// or an environment variable): PEM with optional legacy (RFC 1423) encryption, PKCS#1 or PKCS#8.
#pragma once

#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "sdk/common/crypto.h"

namespace tolvex::sdk {

// The RSA key of the first PEM block of `pem` ("PEM data was not found in buffer" when there is
// none). A block with a "DEK-Info" header is decrypted with `password`; such a block needs a
// password ("private key password is required for encrypted private keys"), and an empty
// password that is given counts as one. The DER is read as PKCS#1, else as PKCS#8 ("failed to
// parse private key"); a PKCS#8 key of another algorithm fails with "unsupportesd private key
// type in PKCS8 wrapping".
absl::StatusOr<RSAPrivateKey> PrivateKeyFromBytes(std::string_view pem,
                                                  std::optional<std::string_view> password);

}  // namespace tolvex::sdk
