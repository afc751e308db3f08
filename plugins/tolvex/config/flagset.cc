/*
 * Parses command lines by the rules of Go's flag package against a type-free table, and formats
 * the table's usage lines. ScanFlags walks the arguments once, finds each name by linear search
 * through the table, and reports each option through the callback as soon as it is read. The
 * header's templates turn those callbacks into writes to members. On an error or a help request
 * the collected positionals are cleared, so callers see only the status and the message.
 */
#include "plugins/tolvex/config/flagset.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace tolvex::plugin {
namespace {

// strconv.ParseBool.
std::optional<bool> ParseBool(const std::string& s) {
  // Only these exact spellings are accepted; anything else, such as "yes" or an empty value, gives
  // nullopt.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagScan ScanFlags(const std::vector<std::string>& args, const std::vector<FlagInfo>& flags,
                   Positionals positionals,
                   const std::function<void(size_t flag, bool on, std::string value)>& set) {
  FlagScan scan;
  auto fail = [&](std::string error) {
    scan.status = FlagScan::Status::kError;
    scan.error = std::move(error);
    scan.args.clear();
    return scan;
  };

  // Index 0 is the program name and is skipped.
  size_t i = 1;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as a positional. Under kStop the loop breaks with i still on that
    // argument, so it and everything after it are appended at the end.
    if (s.size() < 2 || s[0] != '-') {
      if (positionals == Positionals::kStop) break;
      scan.args.push_back(s);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // "---x", "-=x" and "--=x" are rejected, as is any name that is empty after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The name is split at the first '=', so "-a=b=c" gives name "a" and value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto flag =
        std::find_if(flags.begin(), flags.end(), [&](const FlagInfo& f) { return name == f.name; });
    if (flag == flags.end()) {
      // -h and -help mean help only when the table has no flag of that name.
      if (name == "help" || name == "h") {
        scan.status = FlagScan::Status::kHelp;
        scan.args.clear();
        return scan;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const size_t index = static_cast<size_t>(flag - flags.begin());
    if (flag->is_bool) {
      // A bare boolean means true and never takes the next argument, so in "-debug false" the
      // "false" is a positional.
      std::optional<bool> v = has_value ? ParseBool(value) : std::optional<bool>(true);
      if (!v.has_value()) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name +
                    ": parse error");
      }
      set(index, *v, std::string());
    } else {
      if (!has_value) {
        // A string flag without '=' takes the next argument even if it starts with '-'.
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      set(index, false, std::move(value));
    }
  }
  // The arguments from the stop point (a break or the consumed "--") onward are kept after any
  // positionals collected earlier.
  scan.args.insert(scan.args.end(), args.begin() + static_cast<long>(std::min(i, args.size())),
                   args.end());
  return scan;
}

std::string FlagUsage(const std::vector<FlagInfo>& flags) {
  std::vector<const FlagInfo*> sorted;
  for (const FlagInfo& f : flags) sorted.push_back(&f);
  // Pointers are sorted so the table itself keeps its registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagInfo* a, const FlagInfo* b) { return a->name < b->name; });
  std::string out;
  for (const FlagInfo* f : sorted) {
    std::string line = "  -" + std::string(f->name);
    if (!f->is_bool) line += " string";
    // One-letter booleans keep their help on the same line. Defaults are the zero values,
    // which Go does not print.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    out += line + "\n";
  }
  return out;
}

}  // namespace tolvex::plugin
