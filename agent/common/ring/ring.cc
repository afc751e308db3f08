/*
 * Logs, prints to standard error and then aborts when NewRingChannel is given a size with no room.
 */
#include "agent/common/ring/ring.h"

#include "agent/common/logger/log.h"

namespace tolvex::ring::internal {

void DieInvalidSize() {
  static constexpr char kMessage[] = "invalid negative or empty size in NewRingChannel";
  TLOG(kMessage);
  std::fprintf(stderr, "%s\n", kMessage);
  std::abort();
}

}  // namespace tolvex::ring::internal
