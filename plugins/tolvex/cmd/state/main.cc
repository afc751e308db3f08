// tolvex-state: shows what the agent's local command store holds, read-only. The work is in
// plugins/tolvex/inspect; this parses the command line, runs it and prints.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugins/tolvex/config/options.h"
#include "plugins/tolvex/inspect/inspect.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const tolvex::inspect::ParseResult parsed =
      tolvex::inspect::ParseArgs(args, tolvex::plugin::kVersion);
  if (parsed.exitStatus) {
    std::fputs(parsed.output.c_str(), stderr);
    return *parsed.exitStatus;
  }
  const tolvex::inspect::Outcome outcome =
      tolvex::inspect::Run(parsed.invocation, {.euid = ::geteuid()});
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.exitStatus;
}
