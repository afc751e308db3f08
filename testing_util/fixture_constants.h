// The identities and hosts that test fixtures of several folders share, one value each.
#pragma once

namespace tolvex::testing_util {

inline constexpr char kCompartmentId[] = "zrid1.compartment.zr1..c";
inline constexpr char kInstanceId[] = "zrid1.instance.zr1.phx.i";
// The command service's host and the fallback host the agent turns to when it is unreachable.
// Both are *.localhost names, which resolve to loopback: nothing leaves the machine by mistake.
inline constexpr char kMainHost[] = "https://instance-agent.main.localhost";
inline constexpr char kFallbackHost[] = "https://iaas.fallback.localhost";

}  // namespace tolvex::testing_util
