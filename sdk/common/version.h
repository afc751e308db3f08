// Identity of the cloud SDK on the wire: the "zvk-client-info" header and the default
// User-Agent carry these.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::sdk {

inline constexpr std::string_view kSdkName = "Zembra-CloudSDK";
inline constexpr std::string_view kSdkVersion = "27.0.0";

// "Zembra-CloudSDK/27.0.0".
std::string ClientInfo();

// "Zembra-CloudSDK/27.0.0 (linux/amd64; gcc/12.2.0)": SDK name and version, operating system,
// processor architecture, and the compiler that built the runtime.
std::string DefaultUserAgent();

}  // namespace tolvex::sdk
