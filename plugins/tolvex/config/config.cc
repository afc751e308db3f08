/*
 * Loads the plugin's YAML settings into a CommandConfig and caches the first successful load for
 * the whole process. GetConfig builds a list of candidate paths with ConfigCandidates and passes
 * it to LoadConfig, which tries each path through DecodeConfigFile and DecodeConfig until one
 * decodes cleanly. A Decoder walks the parsed tree key by key. Each field decoder writes into the
 * config in place and records a type-error message instead of stopping, and Result joins those
 * messages into one status. The CommandConfig getters then apply defaults and bounds to the raw
 * decoded values.
 */
#include "plugins/tolvex/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>

#include "agent/common/configutil/configutil.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"
#include "plugins/tolvex/config/options.h"

namespace tolvex::plugin {
namespace {

// The fixed system-wide location. ConfigCandidates tries it after an explicit agent config path
// and before the working directory and the executable's directory.
constexpr char kEtcConfig[] = "/etc/zembra-cloud-agent/plugins/tolvex/config.yml";

// Lowercases the first letter of the strerror text so it reads mid-sentence, e.g. "No such file or
// directory" becomes "open p: no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Only nodes whose tag is "?" count as plain. Any node with another tag fails this check, so
// ResolvedTag reports it as a string and Int and Float reject it unless the tag is their own
// standard tag.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// The tag a YAML 1.1 reader gives a plain scalar, for messages.
std::string ResolvedTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  static const std::string kStd = "tag:yaml.org,2002:";
  // An explicit standard tag is shortened, e.g. "tag:yaml.org,2002:int" becomes "!!int".
  if (tag.rfind(kStd, 0) == 0) return "!!" + tag.substr(kStd.size());
  if (!IsPlain(n)) return "!!str";
  const std::string& v = n.Scalar();
  static const char* kBools[] = {"y",  "Y",  "yes",  "Yes",  "YES",  "n",     "N",     "no",
                                 "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                                 "on", "On", "ON",   "off",  "Off",  "OFF"};
  // These are the YAML 1.1 boolean spellings, so an unquoted "on" given to an int field is
  // reported as !!bool.
  for (const char* b : kBools) {
    if (v == b) return "!!bool";
  }
  char* end = nullptr;
  errno = 0;
  // With base 0, strtoll accepts decimal, 0x hex and leading-zero octal. The whole text must be
  // consumed, so "42" gives !!int, while "1.5" stops at the dot and falls through to strtod, which
  // gives !!float.
  std::strtoll(v.c_str(), &end, 0);
  if (!v.empty() && *end == '\0') return "!!int";
  std::strtod(v.c_str(), &end);
  if (!v.empty() && *end == '\0') return "!!float";
  return "!!str";
}

// Collects the misfit values of one decode, in Go's wording.
class Decoder {
 public:
  // Builds "line N: cannot unmarshal TAG `value` into TYPE". The mark's line is zero-based, hence
  // the +1. A value over 10 characters is cut to 7 plus "...", so "abcdefghijkl" shows as
  // `abcdefg...`. Maps and sequences show no value.
  void TypeError(const YAML::Node& n, const std::string& into) {
    std::string tag = ResolvedTag(n);
    std::string value;
    if (tag != "!!map" && tag != "!!seq") {
      std::string v = n.IsScalar() ? n.Scalar() : "";
      value = " `" + (v.size() > 10 ? v.substr(0, 7) + "..." : v) + "`";
    }
    errors_.push_back("line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + tag +
                      value + " into " + into);
  }

  // Returns OK when nothing was recorded. Otherwise it returns one InvalidArgument status holding
  // a header line and each message, indented, in the order found.
  absl::Status Result() const {
    if (errors_.empty()) return absl::OkStatus();
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return absl::InvalidArgumentError(text);
  }

  // Any scalar is taken as its text; null empties the field.
  void String(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();
    } else {
      TypeError(n, "string");
    }
  }

  // Plain integers: decimal, 0x, 0o and 0b forms with an optional sign and underscores.
  void Int(const YAML::Node& n, int64_t& out) {
    // Null sets zero, just as null clears string fields.
    if (n.IsNull()) {
      out = 0;
      return;
    }
    // Only plain or !!int-tagged scalars are read as integers, so a quoted "5" is reported as a
    // string.
    if (!n.IsScalar() || !(IsPlain(n) || n.Tag() == "tag:yaml.org,2002:int")) {
      TypeError(n, "int");
      return;
    }
    std::string v;
    // Underscores are dropped anywhere, so "1_000" reads as 1000.
    for (char c : n.Scalar()) {
      if (c != '_') v.push_back(c);
    }
    bool negative = false;
    size_t pos = 0;
    if (pos < v.size() && (v[pos] == '+' || v[pos] == '-')) negative = v[pos++] == '-';
    int base = 10;
    // A prefix needs a digit pair after the sign. "0" stays decimal, and "010" is read in base 10
    // as ten, not as octal.
    if (v.size() > pos + 1 && v[pos] == '0') {
      char k = v[pos + 1];
      if (k == 'x' || k == 'X') base = 16;
      if (k == 'o' || k == 'O') base = 8;
      if (k == 'b' || k == 'B') base = 2;
      if (base != 10) pos += 2;
    }
    std::string digits = v.substr(pos);
    // Rejects an empty remainder such as "0x" or "-", and a second sign such as "--5" that
    // strtoull would otherwise accept.
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
      TypeError(n, "int");
      return;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    // A positive value may reach 9223372036854775807. A negative one may be one larger, so
    // "-9223372036854775808" fits.
    if (*end != '\0' || errno == ERANGE || magnitude > limit + (negative ? 1 : 0)) {
      TypeError(n, "int");
      return;
    }
    // The negation happens in unsigned arithmetic, so the minimum value is reached without signed
    // overflow.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }

  // Plain numbers, including .inf and .nan.
  void Float(const YAML::Node& n, double& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (!n.IsScalar() || !(IsPlain(n) || n.Tag() == "tag:yaml.org,2002:float")) {
      TypeError(n, "float64");
      return;
    }
    std::string v = n.Scalar();
    std::string lower;
    for (char c : v)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The special values match case-insensitively, so ".Inf" and "+.INF" both give infinity.
    if (lower == ".inf" || lower == "+.inf") {
      out = std::numeric_limits<double>::infinity();
      return;
    }
    if (lower == "-.inf") {
      out = -std::numeric_limits<double>::infinity();
      return;
    }
    if (lower == ".nan") {
      out = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // strtod also reads "inf", "nan" and hexadecimal; YAML numbers are decimal only.
    bool decimal = v.find_first_of("xXiInN") == std::string::npos;
    // "1e3" passes, while "0x1p3" and "infinity" are rejected even though strtod consumed them.
    if (v.empty() || *end != '\0' || !decimal) {
      TypeError(n, "float64");
      return;
    }
    out = d;
  }

  // Null clears the map. Otherwise entries are merged into what out already holds, and keys absent
  // from the document stay.
  void StringMap(const YAML::Node& n, std::map<std::string, std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsMap()) {
      TypeError(n, "map[string]string");
      return;
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string key;
      String(it->first, key);
      // A non-scalar key was already reported by String, so its entry is skipped. A null key is
      // stored under the empty string.
      if (!it->first.IsNull() && !it->first.IsScalar()) continue;
      std::string value;
      size_t before = errors_.size();
      String(it->second, value);
      // An entry whose value fails is dropped, while the other entries are still stored.
      if (errors_.size() == before) out[key] = value;
    }
  }

  void PollOverride(const YAML::Node& n, PollOverrideInfo& out) {
    if (n.IsNull()) {
      out = PollOverrideInfo{};
      return;
    }
    if (!n.IsMap()) {
      TypeError(n, "config.PollOverrideInfo");
      return;
    }
    Fields(n, {{"pollCommandOverrideInterval",
                [&](const YAML::Node& v) { String(v, out.PollCommandOverrideInterval); }},
               {"pollCommandOverrideTimeoutInterval",
                [&](const YAML::Node& v) { String(v, out.PollCommandOverrideTimeoutInterval); }}});
  }

  void Debug(const YAML::Node& n, std::optional<DebugInfo>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    if (!n.IsMap()) {
      TypeError(n, "config.DebugInfo");
      return;
    }
    // DebugInfo is created only when a mapping is present. An existing one is merged into, not
    // replaced.
    if (!out.has_value()) out.emplace();
    Fields(n, {{"pollOverrideInfo",
                [&](const YAML::Node& v) { PollOverride(v, out->PollOverrideInfo); }}});
  }

  void Config(const YAML::Node& n, CommandConfig& c) {
    if (n.IsNull()) {
      c = CommandConfig{};
      return;
    }
    if (!n.IsMap()) {
      TypeError(n, "config.CommandConfig");
      return;
    }
    // Each key is decoded on its own, so one bad field records an error and the rest are still
    // filled. Keys not listed here are ignored.
    Fields(
        n,
        {
            {"logDir", [&](const YAML::Node& v) { String(v, c.LogDir); }},
            {"pollCommandInterval", [&](const YAML::Node& v) { String(v, c.PollCommandInterval); }},
            {"commandExecutionMaxWorkers",
             [&](const YAML::Node& v) { Int(v, c.CommandExecutionMaxWorkers); }},
            {"debug", [&](const YAML::Node& v) { Debug(v, c.Debug); }},
            {"stateRoot", [&](const YAML::Node& v) { String(v, c.StateRoot); }},
            {"pluginTmpDir", [&](const YAML::Node& v) { String(v, c.PluginTmpDir); }},
            {"metadataAddress", [&](const YAML::Node& v) { String(v, c.MetadataAddress); }},
            {"endpointOverrides", [&](const YAML::Node& v) { StringMap(v, c.EndpointOverrides); }},
            {"trustedCAFile", [&](const YAML::Node& v) { String(v, c.TrustedCAFile); }},
            {"sleepScale", [&](const YAML::Node& v) { Float(v, c.SleepScale); }},
            {"scriptDownloadStallTimeout",
             [&](const YAML::Node& v) { String(v, c.ScriptDownloadStallTimeout); }},
        });
  }

 private:
  using FieldTable = std::vector<std::pair<const char*, std::function<void(const YAML::Node&)>>>;

  // Decodes the known keys of mapping `n` in document order; other keys are ignored.
  void Fields(const YAML::Node& n, const FieldTable& table) {
    // Keys are handled in document order, so a repeated key is decoded again and the later value
    // overwrites the earlier one. Non-scalar keys are skipped without a message.
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      for (const auto& [name, decode] : table) {
        if (key == name) {
          decode(it->second);
          break;
        }
      }
    }
  }

  // Messages are kept in the order the decoders found them.
  std::vector<std::string> errors_;
};

// For example, "/opt/a" plus "config.yml" gives "/opt/a/config.yml", and "/" gives "/config.yml".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// For example, "/usr/bin/agent" gives "/usr/bin", "/agent" gives "/", and "agent" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Items are space-separated inside brackets, e.g. "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

base::Duration CommandConfig::getPollCommandInterval() const {
  return configutil::GetIntervalOrDefault("PollCommandInterval", PollCommandInterval, 300);
}

int64_t CommandConfig::getCommandExecutionMaxWorkers() const {
  // The bounds 1 and 10 are handed to configutil with the raw value.
  return configutil::GetIntOrDefault("commandExecutionMaxWorkers", CommandExecutionMaxWorkers, 1,
                                     10);
}

base::Duration CommandConfig::getPollCommandOverrideInterval() const {
  // With no debug section, empty text is passed and the default of 30 is supplied.
  std::string text = Debug.has_value() ? Debug->PollOverrideInfo.PollCommandOverrideInterval : "";
  return configutil::GetIntervalOrDefault("PollCommandOverrideInterval", text, 30);
}

base::Duration CommandConfig::getPollCommandOverrideTimeoutInterval() const {
  std::string text =
      Debug.has_value() ? Debug->PollOverrideInfo.PollCommandOverrideTimeoutInterval : "";
  return configutil::GetIntervalOrDefault("PollCommandOverrideTimeoutInterval", text, 360);
}

base::Duration CommandConfig::getScriptDownloadStallTimeout() const {
  constexpr int64_t kDefaultSeconds = 300;
  base::Duration limit = configutil::GetIntervalOrDefault(
      "ScriptDownloadStallTimeout", ScriptDownloadStallTimeout, kDefaultSeconds);
  // Zero would give up on every download at once, and there is no "never" by design.
  if (limit <= base::Duration::zero()) limit = std::chrono::seconds(kDefaultSeconds);
  return limit;
}

double CommandConfig::getSleepScale() const {
  // NaN fails every comparison, so clamp cannot catch it and 1.0 is used instead. Otherwise -.inf
  // gives 0 and 2.5 gives 1.
  if (std::isnan(SleepScale)) return 1.0;
  return std::clamp(SleepScale, 0.0, 1.0);
}

std::string CommandConfig::getEndpointOverride(const std::string& service) const {
  auto it = EndpointOverrides.find(service);
  // A service with no override gives the empty string.
  return it == EndpointOverrides.end() ? "" : it->second;
}

// Parse errors and exceptions thrown during decoding both become InvalidArgument with a 1-based
// line. YAML::Load reads only the first document of the stream.
absl::Status DecodeConfig(std::istream& in, const std::string& name, CommandConfig& config) {
  YAML::Node doc;
  try {
    doc = YAML::Load(in);
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError("yaml: line " + std::to_string(e.mark.line + 1) + ": " +
                                      e.msg);
  }
  if (in.bad()) return absl::InternalError("read " + name + ": input/output error");
  // Nothing but blanks and comments: no document at all.
  if (doc.Mark().is_null()) return absl::InvalidArgumentError("EOF");
  Decoder decoder;
  try {
    // Fields are written into config as they decode, so config holds partial values even when
    // Result reports errors.
    decoder.Config(doc, config);
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError("yaml: line " + std::to_string(e.mark.line + 1) + ": " +
                                      e.msg);
  }
  return decoder.Result();
}

absl::Status DecodeConfigFile(const std::string& path, CommandConfig& config) {
  // The file is opened first to get errno text for a missing file and to detect a directory. If
  // fstat fails, the path is treated as not a directory.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError("open " + path + ": " + ErrnoText(errno));
  struct stat st;
  bool is_dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (is_dir) return absl::InvalidArgumentError("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return absl::NotFoundError("open " + path + ": " + ErrnoText(errno));
  return DecodeConfig(in, path, config);
}

// The order is the explicit agent config (skipped if empty), the /etc path, config.yml in the
// working directory, then config.yml beside the executable.
std::vector<std::string> ConfigCandidates(const std::string& agent_config) {
  std::vector<std::string> candidates;
  if (!agent_config.empty()) candidates.push_back(agent_config);
  candidates.push_back(kEtcConfig);
  if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
    candidates.push_back(JoinPath(cwd, "config.yml"));
    std::free(cwd);
  }
  char exe[4096];
  // readlink does not add a terminator, so the string is built from n bytes. One byte of the
  // buffer is left spare, and longer paths are cut short.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // Linux appends " (deleted)" to this link once the running binary has been removed or
    // replaced. Stripping it recovers the directory.
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    candidates.push_back(JoinPath(DirOf(path), "config.yml"));
  }
  return candidates;
}

// The first candidate that decodes cleanly wins, and later ones are never opened. A candidate that
// fails partway leaves its fields in config for the next one to decode over. The status of the
// last attempt is returned, or NotFound for an empty list.
absl::Status LoadConfig(const std::vector<std::string>& candidates, CommandConfig& config) {
  absl::Status last = absl::NotFoundError("no config file locations");
  for (const auto& path : candidates) {
    last = DecodeConfigFile(path, config);
    if (last.ok()) return last;
  }
  TLOG("failed to read any config file from provided config locations: {}\n", ListText(candidates));
  return last;
}

std::shared_ptr<const CommandConfig> GetConfig() {
  static std::once_flag once;
  static std::shared_ptr<const CommandConfig>* config = new std::shared_ptr<const CommandConfig>();
  // A load failure throws out of call_once, which leaves the flag unset, so the next call tries to
  // load again. The holder pointer is never deleted, and callers share one immutable config.
  std::call_once(once, [] {
    auto loaded = std::make_shared<CommandConfig>();
    absl::Status s = LoadConfig(ConfigCandidates(GetOptions().agent_config), *loaded);
    if (!s.ok()) throw control::FatalError(std::string(s.message()));
    *config = std::move(loaded);
  });
  return *config;
}

}  // namespace tolvex::plugin
