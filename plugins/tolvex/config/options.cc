#include "plugins/tolvex/config/options.h"

#include <algorithm>
#include <functional>

#include "base/format.h"

namespace tolvex::plugin {
namespace {

enum class Kind { kBool, kString };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  bool Options::*bool_field;
  std::string Options::*string_field;
};

// Registered in this order; the usage text lists them by name.
const Flag kFlags[] = {
    {"cli", Kind::kBool, "run the monitoring in cli mode", &Options::cli, nullptr},
    {"debug", Kind::kBool, "enable debug logging", &Options::debug, nullptr},
    {"dev", Kind::kBool, "enable dev runs", &Options::dev, nullptr},
    {"zri-config", Kind::kString, "zri config file", nullptr, &Options::zri_config},
    {"agent-config", Kind::kString, "agent config yml file", nullptr, &Options::agent_config},
    {"metadata-config", Kind::kString, "metadata config json file", nullptr,
     &Options::metadata_config},
};

const Flag* FindFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// strconv.ParseBool.
std::optional<bool> ParseBool(const std::string& s) {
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

std::string UsageText(const std::string& program) {
  std::vector<const Flag*> sorted;
  for (const auto& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) {
    return std::string(a->name) < std::string(b->name);
  });
  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) {
    std::string line = std::string("  -") + f->name;
    if (f->kind == Kind::kString) line += " string";
    // One-letter booleans keep their help on the same line; all of ours are longer. Defaults
    // are the zero values, which Go does not print.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    out += line + "\n";
  }
  return out;
}

FlagsResult parseFlags(const std::vector<std::string>& args) {
  FlagsResult result;
  const std::string program = args.empty() ? "tolvex" : args[0];
  auto fail = [&](const std::string& error) {
    result.output = error + "\n" + UsageText(program);
    result.exit_status = 2;
    return result;
  };

  size_t i = 1;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.output = UsageText(program);
        result.exit_status = 0;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::kBool) {
      std::optional<bool> v = has_value ? ParseBool(value) : std::optional<bool>(true);
      if (!v.has_value()) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name +
                    ": parse error");
      }
      result.options.*(flag->bool_field) = *v;
    } else {
      if (!has_value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      result.options.*(flag->string_field) = value;
    }
  }
  result.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return result;
}

namespace {
Options& ProcessOptions() {
  static Options* options = new Options();
  return *options;
}
}  // namespace

void SetOptions(Options options) { ProcessOptions() = std::move(options); }

const Options& GetOptions() { return ProcessOptions(); }

}  // namespace tolvex::plugin
