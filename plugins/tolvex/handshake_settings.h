// The values that the plugin shares with its host agent, read from a small JSON data file that
// the host reads too (plugin_handshake.json, installed next to the program):
//   {"cookieValue": "<8-4-4-4-12 upper-case hex>", "certOrganization": "<text>"}
// Keys left out keep the built-in values of plugin_table.h.
#pragma once

#include <filesystem>
#include <string>

#include "absl/status/statusor.h"
#include "plugins/tolvex/plugin_table.h"

namespace tolvex::plugin {

inline constexpr char kHandshakeSettingsFile[] = "plugin_handshake.json";

struct HandshakeSettings {
  // The value of kHandshakeCookieKey that the host sets and the plugin checks.
  std::string cookieValue = kHandshakeCookieValue;
  // Subject organisation of the certificate made for automatic mutual TLS.
  std::string certOrganization = kCertOrganization;
};

// The settings in `file`; the built-in ones when the file does not exist. An unreadable file,
// malformed JSON, a value of the wrong type, a cookie not in the 36-character upper-case
// 8-4-4-4-12 hexadecimal form, or an empty organisation is an error.
absl::StatusOr<HandshakeSettings> LoadHandshakeSettings(const std::filesystem::path& file);

// kHandshakeSettingsFile in the directory of the running program.
std::filesystem::path DefaultHandshakeSettingsPath();

}  // namespace tolvex::plugin
