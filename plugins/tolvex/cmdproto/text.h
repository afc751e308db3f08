// The command header record (generated from command.proto, package cmdproto) and the text
// forms the logs use for it: the compact protobuf text format for a whole header and the
// upper-case names of its two enumerations.
#pragma once

#include <string>

#include "plugins/tolvex/cmdproto/command.pb.h"

namespace tolvex::cmdproto {

// The generated types live in the schema's own package (::cmdproto); these make them reachable
// under the project namespace too. Enum values are written `CommandState::WAITING`.
using ::cmdproto::CommandHeader;
using ::cmdproto::CommandState;
using ::cmdproto::DeliveryState;

// The header on one line in protobuf text format: field names as declared, enums by name,
// fields with zero values left out, e.g.
//   commandId: "zrid1.cmd.x" commandState: WAITING timeUpdated { seconds: 1700000000 }
std::string CompactText(const CommandHeader& header);

// "IN_PROGRESS", "ACK_CANCEL", ...; a value outside the enumeration gives its decimal number.
std::string CommandStateName(int state);
std::string DeliveryStateName(int state);

// SUCCEEDED, FAILED, TIMED_OUT and CANCELED.
bool IsTerminal(int state);

}  // namespace tolvex::cmdproto
