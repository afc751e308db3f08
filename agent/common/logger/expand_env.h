// Environment variable references in configured paths.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvex::logger {

// Expands $NAME and ${NAME} as a POSIX shell would for plain references, with Go's
// os.ExpandEnv rules: NAME is letters, digits and underscores; $ followed by one of *#$@!?-
// or a digit names that one-character variable; an unset variable expands to nothing; a
// malformed ${...} is dropped; a $ that starts no name stays. `lookup` returns a variable's
// value (empty when unset) and defaults to the process environment.
std::string ExpandEnv(std::string_view text);
std::string ExpandEnv(std::string_view text,
                      const std::function<std::string(const std::string&)>& lookup);

}  // namespace tolvex::logger
