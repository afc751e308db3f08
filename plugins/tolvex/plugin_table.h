// Fixed values that the plugin shares with its host agent and the cloud.
#pragma once

namespace tolvex::plugin {

// The handshake cookie: the host starts the plugin with this variable set to this value, and
// the plugin refuses to serve otherwise. It tells a real start from an accidental one; it is
// not a secret.
inline constexpr char kHandshakeCookieKey[] = "ZEMBRA_CLOUD_AGENT_PLUGIN_COOKIE";
inline constexpr char kHandshakeCookieValue[] = "7C1E5A39-D2B4-4F68-9A0E-3B6D8C2F1E47";
// Subject organisation of the server certificate made for automatic mutual TLS.
inline constexpr char kCertOrganization[] = "Zembra Cloud Agent";
// These two are defaults: plugin_handshake.json next to the program, which the host reads as
// well, may set others (handshake_settings.h).

}  // namespace tolvex::plugin
