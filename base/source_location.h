// Where a call was made from, taken as a default argument (`= SourceLocation::current()`).
// std::source_location would do, but clang 14 cannot compile libstdc++'s version of it; the
// compiler built-ins underneath it work in both GCC and clang.
#pragma once

#include <cstdint>

namespace tolvex::base {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }

  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, int line, const char* function) noexcept
      : file_(file), line_(static_cast<std::uint_least32_t>(line)), function_(function) {}

  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace tolvex::base
