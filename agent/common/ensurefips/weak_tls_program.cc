// For ensurefips_test: a program whose TLS settings still allow TLS_RSA_WITH_3DES_EDE_CBC_SHA
// runs the crypto self-check under a process entry like the agent's (a fatal error ends it with
// status 2), to show that such a build stops at start.
#include <cstdio>

#include "agent/common/control/panic.h"
#include "agent/common/ensurefips/ensurefips.h"

int main() {
  tolvex::sdk::TlsPolicy weak = tolvex::sdk::AgentTlsPolicy();
  weak.tls12Suites.push_back(0x000A);
  try {
    try {
      tolvex::ensurefips::Compliant({.policy = &weak});
      return 0;
    } catch (...) {
      tolvex::control::LogPanic();
    }
  } catch (...) {
    std::fprintf(stderr, "%s\n", tolvex::control::ErrorText(std::current_exception()).c_str());
    return 2;
  }
}
