// For tests: small file helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvex::testing_util {

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Creates or replaces `path` with `content`; the current test fails when that is not possible.
void WriteFile(const std::string& path, std::string_view content);

// The permission bits (07777) of `path` itself (a link is not followed), or (mode_t)-1.
mode_t PermissionsOf(const std::string& path);

// The process's file mode creation mask.
mode_t CurrentUmask();

}  // namespace tolvex::testing_util
