/*
 * Builds the SDK's client-info string and a User-Agent that names the SDK, the processor
 * architecture, and the compiler with its version, all fixed at compile time.
 */
#include "sdk/common/version.h"

#include "absl/strings/str_cat.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

constexpr std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

std::string ClientInfo() { return Cat(kSdkName, "/", kSdkVersion); }

// Clang is checked first because it also defines the __GNUC__ macros, which would otherwise report
// it as gcc.
std::string DefaultUserAgent() {
#if defined(__clang__)
  constexpr std::string_view kRuntime = "clang";
  const std::string version = Cat(__clang_major__, ".", __clang_minor__, ".", __clang_patchlevel__);
#else
  constexpr std::string_view kRuntime = "gcc";
  const std::string version = Cat(__GNUC__, ".", __GNUC_MINOR__, ".", __GNUC_PATCHLEVEL__);
#endif
  return Cat(kSdkName, "/", kSdkVersion, " (linux/", Architecture(), "; ", kRuntime, "/", version,
             ")");
}

}  // namespace tolvex::sdk
