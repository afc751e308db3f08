// Internal to the store: concatenation of texts and integers into one std::string. (Debian's
// Abseil has its own string_view type, which std::string_view does not convert to, so
// absl::StrCat does not take our std::string_view arguments.)
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace tolvex::store::internal {

template <typename T>
void AppendPiece(std::string& out, const T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>) {
    out += std::to_string(v);
  } else {
    out += std::string_view(v);
  }
}

template <typename... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (AppendPiece(out, args), ...);
  return out;
}

}  // namespace tolvex::store::internal
