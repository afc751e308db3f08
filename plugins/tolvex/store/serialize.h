// The stored forms of the local command store: a command header as JSON text and a waiting
// queue position as an 8-byte big-endian key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "plugins/tolvex/cmdproto/text.h"

namespace tolvex::store {

using CommandHeader = cmdproto::CommandHeader;
using CommandState = cmdproto::CommandState;
using DeliveryState = cmdproto::DeliveryState;

// One JSON object with the header's fields in declaration order (autoSequenceId ...
// timeUpdated). Zero, false, empty and absent fields are left out; enums are numbers; a
// timestamp is {"seconds":S,"nanos":N} with zero members left out (a present timestamp at
// the epoch is {}). Strings escape <, > and & as \u003c, \u003e, \u0026; bytes that are not
// UTF-8 become U+FFFD.
std::string EncodeHeader(const CommandHeader& header);

// The inverse of EncodeHeader. Accepts any key order, ignores unknown keys and treats null as
// absent. Anything else that does not fit the header (not JSON, not an object, a value of
// the wrong type or out of its field's range) is a DataLoss error "decode command header: ...".
absl::StatusOr<CommandHeader> DecodeHeader(std::string_view text);

// The waitingBucket key of sequence number `seq`: 8 bytes, big-endian, so that byte order is
// arrival order.
std::string SequenceKey(uint64_t seq);
// The sequence number of a waitingBucket key (the first 8 bytes, big-endian; shorter keys are
// read as if padded with zero bytes on the left).
uint64_t SequenceOfKey(std::string_view key);

}  // namespace tolvex::store
