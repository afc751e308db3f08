// The plugin's command-line options, parsed with the rules of Go's flag package.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvex::plugin {

// The plugin's version: logged at start, returned in every status reply and printed first by -h
// (the package build reads it from there, so the package and the binary always agree).
inline constexpr char kVersion[] = "1.44.0-5257";

// The options of the process; written once by the process entry, read-only afterwards.
struct Options {
  bool cli = false;             // -cli: start the agent without a host
  bool debug = false;           // -debug: write the debug-only messages
  bool dev = false;             // -dev: development runs
  std::string zri_config;       // -zri-config: SDK configuration file for credentials
  std::string agent_config;     // -agent-config: first place to look for config.yml
  std::string metadata_config;  // -metadata-config: instance metadata from a JSON file
};

struct FlagsResult {
  Options options;
  // The arguments after the last option (not used by the plugin).
  std::vector<std::string> rest;
  // Set when the process must end now: 0 after -h/-help, 2 after a bad option.
  std::optional<int> exit_status;
  // Text for standard error: the error and/or the usage text.
  std::string output;
};

// Parses `args` (args[0] is the program name, as in argv) like Go's flag package: -name,
// --name, -name=value, -name value (not for booleans: -name=false); stops at the first
// argument that is not an option, after a lone "--" (consumed) or at "-". -h and -help ask
// for the version line ("tolvex <kVersion>") followed by the usage text. Pure: the caller prints
// `output` to standard error and exits when told.
FlagsResult parseFlags(const std::vector<std::string>& args);

// The usage text Go prints for these options: "Usage of <program>:" and the options in name
// order, each with its type and help text.
std::string UsageText(const std::string& program);

// The process's options: set once by the process entry before other threads start.
void SetOptions(Options options);
const Options& GetOptions();

}  // namespace tolvex::plugin
