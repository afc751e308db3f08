// Command-line options with the rules of Go's flag package, for the agent and the tools
// beside it: a table of flags, each a boolean or a string member of the caller's options
// struct, and one parser and one usage format for all of them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::plugin {

// One option of the struct T: a boolean (-name, -name=false) or a string (-name value,
// -name=value). Exactly one of the two fields is set.
template <typename T>
struct Flag {
  const char* name;
  const char* help;
  bool T::*bool_field = nullptr;
  std::string T::*string_field = nullptr;
};

// What to do with an argument that is not an option.
enum class Positionals {
  kStop,         // the options end there (the agent)
  kInterleaved,  // keep it and go on with the options after it (sub-commands)
};

struct FlagScan {
  enum class Status { kOk, kHelp, kError };
  // kHelp: -h or -help was given (and is not a flag of the table).
  Status status = Status::kOk;
  // kError: what was wrong, without the usage text.
  std::string error;
  // kOk: the arguments that are not options, in their order (with kStop: those after the
  // last option).
  std::vector<std::string> args;
};

// The type-free part of a table: names and help texts, in table order.
struct FlagInfo {
  std::string_view name;
  std::string_view help;
  bool is_bool;
};

// Parses `args` (args[0] is the program name) against `flags`: -name, --name, -name=value,
// -name value (not for booleans: -name=false); a lone "--" (consumed) ends the options, as
// does "-" or any argument not starting with '-' under kStop. `set` receives the index of
// each option given and its value, as they come; parsing stops at the first error or help.
FlagScan ScanFlags(const std::vector<std::string>& args, const std::vector<FlagInfo>& flags,
                   Positionals positionals,
                   const std::function<void(size_t flag, bool on, std::string value)>& set);

// The options' lines of Go's usage text, in name order: "  -name[ string]", then the help
// text after a tab on the same line (one-letter booleans) or on the next.
std::string FlagUsage(const std::vector<FlagInfo>& flags);

template <typename T, size_t N>
std::vector<FlagInfo> FlagInfos(const Flag<T> (&flags)[N]) {
  std::vector<FlagInfo> infos;
  for (const Flag<T>& f : flags) infos.push_back({f.name, f.help, f.bool_field != nullptr});
  return infos;
}

// ScanFlags over a table of T's options, writing the values into `target` as they come (an
// error leaves the options before it set).
template <typename T, size_t N>
FlagScan ParseFlagTable(const std::vector<std::string>& args, const Flag<T> (&flags)[N],
                        Positionals positionals, T& target) {
  return ScanFlags(args, FlagInfos(flags), positionals, [&](size_t i, bool on, std::string value) {
    if (flags[i].bool_field != nullptr) {
      target.*(flags[i].bool_field) = on;
    } else {
      target.*(flags[i].string_field) = std::move(value);
    }
  });
}

template <typename T, size_t N>
std::string FlagUsage(const Flag<T> (&flags)[N]) {
  return FlagUsage(FlagInfos(flags));
}

}  // namespace tolvex::plugin
