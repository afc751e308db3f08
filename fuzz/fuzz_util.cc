#include <spdlog/sinks/null_sink.h>

#include <memory>

#include "agent/common/logger/log.h"

// Sends the main log nowhere before the first input: its messages are still formatted (so a
// message built from the input is exercised) but not written, which keeps the runs fast and
// their output readable.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  auto logger = tolvex::logger::Main();
  logger->sinks().clear();
  logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  return 0;
}
