// The stored command header (store/serialize.h) and the waiting-queue key.
//
// Beyond "no crash": a header that decodes re-encodes to text that decodes to the same header
// and encodes to the same text; the key of a sequence number gives that number back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "plugins/tolvex/cmdproto/text.h"
#include "plugins/tolvex/store/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace store = tolvex::store;
  const std::string_view text = tolvex::fuzz::AsText(data, size);

  // The first 8 bytes, read as a key, are a sequence number whose key is those bytes; a
  // shorter key reads as if padded with zeros on the left.
  const uint64_t seq = store::SequenceOfKey(text);
  const std::string key = store::SequenceKey(seq);
  const std::string_view head = text.substr(0, 8);
  FUZZ_CHECK(key.size() == 8, "a key is 8 bytes");
  FUZZ_CHECK(key.substr(8 - head.size()) == head, "the key does not give the bytes back");
  FUZZ_CHECK(key.substr(0, 8 - head.size()) == std::string(8 - head.size(), '\0'),
             "a short key is not padded with zeros on the left");

  absl::StatusOr<store::CommandHeader> header = store::DecodeHeader(text);
  if (!header.ok()) {
    FUZZ_CHECK(header.status().code() == absl::StatusCode::kDataLoss, header.status().ToString());
    return 0;
  }
  (void)tolvex::cmdproto::CompactText(*header);
  (void)tolvex::cmdproto::CommandStateName(header->commandstate());
  (void)tolvex::cmdproto::DeliveryStateName(header->deliverystate());
  const std::string first = store::EncodeHeader(*header);
  absl::StatusOr<store::CommandHeader> again = store::DecodeHeader(first);
  FUZZ_CHECK(again.ok(), again.status().ToString() + " for " + first);
  FUZZ_CHECK(again->SerializeAsString() == header->SerializeAsString(),
             "decoding " + first + " gives another header");
  const std::string second = store::EncodeHeader(*again);
  FUZZ_CHECK(first == second, first + " became " + second);
  return 0;
}
