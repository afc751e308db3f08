// The command-line options (plugins/tolvex/config/options.h). The input is the argument list,
// arguments separated by NUL bytes; the program name comes first as in argv.
//
// Beyond "no crash": the outcome is one of the three the entry knows (go on with no output,
// exit 0 after the help text, exit 2 with an error and the usage), and the arguments left over
// are the tail of the input; the options and the rest, written back as arguments in the long
// form, parse to the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "plugins/tolvex/config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  std::vector<std::string> args = {"tolvex"};
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (text.empty()) args.pop_back();

  const tolvex::plugin::FlagsResult r = tolvex::plugin::parseFlags(args);
  if (!r.exit_status) {
    FUZZ_CHECK(r.output.empty(), "output without an exit: " + r.output);
  } else {
    FUZZ_CHECK(*r.exit_status == 0 || *r.exit_status == 2,
               "exit status " + std::to_string(*r.exit_status));
    FUZZ_CHECK(r.output.find(tolvex::plugin::UsageText("tolvex")) != std::string::npos,
               "an exit without the usage text: " + r.output);
  }
  FUZZ_CHECK(r.rest.size() < args.size(), "more arguments left than given");
  FUZZ_CHECK(std::equal(r.rest.begin(), r.rest.end(), args.end() - r.rest.size()),
             "the arguments left are not the tail of the input");
  if (r.exit_status) return 0;

  const tolvex::plugin::Options& o = r.options;
  std::vector<std::string> written = {
      "tolvex",
      std::string("-cli=") + (o.cli ? "true" : "false"),
      std::string("--debug=") + (o.debug ? "1" : "0"),
      std::string("-dev=") + (o.dev ? "T" : "F"),
      "-zri-config=" + o.zri_config,
      "-agent-config",
      o.agent_config,
      "--metadata-config=" + o.metadata_config,
      "--",
  };
  written.insert(written.end(), r.rest.begin(), r.rest.end());
  const tolvex::plugin::FlagsResult back = tolvex::plugin::parseFlags(written);
  FUZZ_CHECK(!back.exit_status, "written back, the options fail: " + back.output);
  const tolvex::plugin::Options& b = back.options;
  FUZZ_CHECK(b.cli == o.cli && b.debug == o.debug && b.dev == o.dev &&
                 b.zri_config == o.zri_config && b.agent_config == o.agent_config &&
                 b.metadata_config == o.metadata_config && back.rest == r.rest,
             "written back, the options parse to others");
  return 0;
}
