#include "agent/common/logger/expand_env.h"

#include <cstdlib>

namespace tolvex::logger {
namespace {

bool IsShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a '$' and how many bytes it spans. An empty name with a positive width is
// malformed syntax whose bytes are dropped; an empty name with zero width is a lone '$'.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" without its brace: drop the "{"
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view text) {
  return ExpandEnv(text, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  });
}

std::string ExpandEnv(std::string_view text,
                      const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  size_t done = 0;  // bytes of `text` already copied or consumed
  for (size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(done, j - done));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      out.append(lookup(std::string(name)));
    }
    j += width;
    done = j + 1;
  }
  if (done < text.size()) out.append(text.substr(done));
  return out;
}

}  // namespace tolvex::logger
