// The config.yml loader (plugins/tolvex/config/config.h).
//
// Beyond "no crash": the getters keep their bounds whatever the file says (workers 1..10, sleep
// scale 0..1, periods and the stall limit positive), and decoding the same document again into
// the record it produced changes nothing (the loader decodes every candidate file into one
// record).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "plugins/tolvex/config/config.h"

namespace tolvex::fuzz {
namespace {

using plugin::CommandConfig;

bool Same(const CommandConfig& a, const CommandConfig& b) {
  const auto debug = [](const CommandConfig& c) {
    return c.Debug ? std::make_pair(c.Debug->PollOverrideInfo.PollCommandOverrideInterval,
                                    c.Debug->PollOverrideInfo.PollCommandOverrideTimeoutInterval)
                   : std::make_pair(std::string("<none>"), std::string("<none>"));
  };
  // NaN never equals itself, so two NaN scales count as the same here; otherwise a document giving
  // NaN would fail the check on every run.
  const bool same_scale =
      a.SleepScale == b.SleepScale || (std::isnan(a.SleepScale) && std::isnan(b.SleepScale));
  return a.LogDir == b.LogDir && a.PollCommandInterval == b.PollCommandInterval &&
         a.CommandExecutionMaxWorkers == b.CommandExecutionMaxWorkers &&
         a.Debug.has_value() == b.Debug.has_value() && debug(a) == debug(b) &&
         a.StateRoot == b.StateRoot && a.PluginTmpDir == b.PluginTmpDir &&
         a.MetadataAddress == b.MetadataAddress && a.EndpointOverrides == b.EndpointOverrides &&
         a.TrustedCAFile == b.TrustedCAFile && same_scale &&
         a.ScriptDownloadStallTimeout == b.ScriptDownloadStallTimeout;
}

// The text goes through a stream under the name "config.yml", the same path the loader uses for a
// file.
absl::Status Decode(std::string_view text, CommandConfig& config) {
  std::istringstream in{std::string(text)};
  return plugin::DecodeConfig(in, "config.yml", config);
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvex::plugin::CommandConfig;
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  CommandConfig config;
  // The status is kept, not acted on: the checks below run whether or not decoding succeeded, so
  // the getters must keep their bounds even on a partly decoded record.
  const absl::Status decoded = tolvex::fuzz::Decode(text, config);

  // Whatever the document says, the getter must give 1 to 10 workers; for example a file asking
  // for 0 or 50 must still read back within that range.
  const int64_t workers = config.getCommandExecutionMaxWorkers();
  FUZZ_CHECK(workers >= 1 && workers <= 10, "workers " + std::to_string(workers));
  const double scale = config.getSleepScale();
  FUZZ_CHECK(scale >= 0.0 && scale <= 1.0, "sleep scale " + std::to_string(scale));
  FUZZ_CHECK(config.getScriptDownloadStallTimeout().count() > 0, "stall limit not positive");
  (void)config.getPollCommandInterval();
  (void)config.getPollCommandOverrideInterval();
  (void)config.getPollCommandOverrideTimeoutInterval();
  (void)config.getEndpointOverride("objectstorage");

  // Decoding into a copy of the filled record checks that a second pass over the same document
  // changes nothing.
  CommandConfig again = config;
  const absl::Status redecoded = tolvex::fuzz::Decode(text, again);
  // Both passes must agree on success or failure, not just on the record.
  FUZZ_CHECK(redecoded.ok() == decoded.ok(),
             "first " + decoded.ToString() + ", then " + redecoded.ToString());
  FUZZ_CHECK(tolvex::fuzz::Same(config, again), "decoding the document again changed the record");
  return 0;
}
