// What the plugin and its host agree on before any gRPC call: the cookie that tells a real start
// from an accidental one, the protocol versions, and the one line that the plugin prints to
// tell the host where and how to connect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::shared {

inline constexpr int kCoreProtocolVersion = 1;

// Printed on standard error when the cookie does not match; the process then exits with status 1.
inline constexpr char kNotAPluginMessage[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

struct HandshakeConfig {
  // The application protocol version that the plugin serves.
  int protocolVersion = 1;
  std::string cookieKey;
  std::string cookieValue;
};

// Whether the environment value of the cookie variable (null when unset) matches.
bool CookieMatches(const HandshakeConfig& config, const char* envValue);

struct ProtocolVersions {
  std::vector<int64_t> versions;
  // One "server sent invalid plugin version %q" per entry that is not a decimal integer (no
  // line breaks between them), as written to standard error.
  std::string errors;
};

// Parses the comma-separated PLUGIN_PROTOCOL_VERSIONS value: each entry must be a whole decimal
// integer (optional sign, digits only, within 64 bits); other entries, the empty one included,
// are reported and skipped. An empty value lists nothing.
ProtocolVersions ParseProtocolVersions(std::string_view value);

// Standard base64 without the trailing '=' characters.
std::string Base64NoPadding(std::string_view bytes);

// "<core>|<app>|<network>|<address>|<protocol>|<base64 of certDer, or empty>\n".
std::string HandshakeLine(int coreVersion, int appVersion, std::string_view network,
                          std::string_view address, std::string_view protocol,
                          std::string_view certDer);

}  // namespace tolvex::shared
