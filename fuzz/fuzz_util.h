// What the harnesses share: a check that stops the run with a message (libFuzzer keeps the
// input as a crash) and the input as text. fuzz_util.cc also gives every harness its
// LLVMFuzzerInitialize, which quiets the main log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvex::fuzz {

// Stops the run when `cond` is false: what the harness checks beyond "no crash" does not hold.
#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) ::tolvex::fuzz::Fail(__FILE__, __LINE__, #cond, ::std::string(what)); \
  } while (0)

[[noreturn]] inline void Fail(const char* file, int line, const char* cond,
                              const std::string& what) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, cond, what.c_str());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tolvex::fuzz
