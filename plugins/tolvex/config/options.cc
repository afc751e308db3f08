/*
 * Defines the agent's flag table over Options and parses the command line into a FlagsResult, with
 * the text to print and the exit status for help and errors. SetOptions and GetOptions share one
 * process-wide Options record. GetConfig reads agent_config from that record, so SetOptions has to
 * run before the first GetConfig.
 */
#include "plugins/tolvex/config/options.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "plugins/tolvex/config/flagset.h"

namespace tolvex::plugin {
namespace {

// Registered in this order; the usage text lists them by name.
const Flag<Options> kFlags[] = {
    {.name = "cli", .help = "run the monitoring in cli mode", .bool_field = &Options::cli},
    {.name = "debug", .help = "enable debug logging", .bool_field = &Options::debug},
    {.name = "dev", .help = "enable dev runs", .bool_field = &Options::dev},
    {.name = "zri-config", .help = "zri config file", .string_field = &Options::zri_config},
    {.name = "agent-config",
     .help = "agent config yml file",
     .string_field = &Options::agent_config},
    {.name = "metadata-config",
     .help = "metadata config json file",
     .string_field = &Options::metadata_config},
};

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n" + FlagUsage(kFlags);
}

FlagsResult parseFlags(const std::vector<std::string>& args) {
  FlagsResult result;
  // With empty args the name "tolvex" is used; scanning starts at index 1, so nothing is parsed.
  const std::string program = args.empty() ? "tolvex" : args[0];
  FlagScan scan = ParseFlagTable(args, kFlags, Positionals::kStop, result.options);
  switch (scan.status) {
    case FlagScan::Status::kOk:
      // Under kStop, these are the arguments from the first non-option onward.
      result.rest = std::move(scan.args);
      break;
    case FlagScan::Status::kHelp:
      // A help request yields the version line and the usage text, with exit status 0.
      result.output = absl::StrCat("tolvex ", kVersion, "\n", UsageText(program));
      result.exit_status = 0;
      break;
    case FlagScan::Status::kError:
      result.output = scan.error + "\n" + UsageText(program);
      // A parse error yields the message, then the usage text, with exit status 2.
      result.exit_status = 2;
      break;
  }
  return result;
}

namespace {
Options& ProcessOptions() {
  // The record is never deleted, so references returned by GetOptions stay valid until the process
  // exits, even in destructors of other statics.
  static Options* options = new Options();
  return *options;
}
}  // namespace

// The whole record is replaced in place, so a reference obtained earlier from GetOptions sees the
// new values.
void SetOptions(Options options) { ProcessOptions() = std::move(options); }

const Options& GetOptions() { return ProcessOptions(); }

}  // namespace tolvex::plugin
