/*
 * ASCII-only text helpers: case folding and case-blind comparison that change only A to Z,
 * trimming of the six ASCII whitespace characters, and non-overlapping replacement.
 */
#include "sdk/common/strings.h"

namespace tolvex::sdk {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, including UTF-8 bytes, are copied unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Folding never changes length, so strings of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the input is returned
  // unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match, so replacements never overlap: ReplaceAll("aaa", "aa",
    // "b") gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tolvex::sdk
