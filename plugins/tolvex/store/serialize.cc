/*
 * Turns a command header into a compact JSON object and back, and turns a queue sequence number
 * into an 8-byte key and back. Encoding goes through ObjectWriter, which writes the braces from
 * its constructor and destructor and a comma before every key but the first, so the text is
 * complete only after the writer is destroyed. Decoding parses with nlohmann::json without
 * exceptions and walks the object's members. Each known key goes through ReadInt, ReadInt32 or
 * ReadTimestamp, which check type and range. Every mismatch becomes a DataLoss status carrying
 * DecodeError's common prefix.
 */
#include "plugins/tolvex/store/serialize.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "base/json.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {
namespace {

// Writes one JSON object into a borrowed string: '{' on construction and '}' on destruction. The
// string must outlive the writer, and each Key call must be followed by exactly one appended JSON
// value before the next key.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Writes the separating comma (skipped for the first key), then the escaped key and the colon.
  // The caller appends the value itself.
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    base::AppendJSONString(out_, key);
    out_.push_back(':');
  }
  // Zero is left out entirely, so a decoder must read a missing key as 0. For example,
  // Int("countAck", 0) writes nothing and Int("countAck", 3) writes "countAck":3.
  void Int(std::string_view key, int64_t v) {
    if (v == 0) return;
    Key(key);
    out_ += std::to_string(v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A nested object with zero members omitted. When both members are zero it writes {}, so the key
// still marks the timestamp as present.
void AppendTimestamp(std::string& out, const google::protobuf::Timestamp& t) {
  ObjectWriter obj(out);
  obj.Int("seconds", t.seconds());
  obj.Int("nanos", t.nanos());
}

// Every decode failure passes through here, which is what lets callers and tests rely on kDataLoss
// and the shared message prefix.
absl::Status DecodeError(std::string_view detail) {
  return absl::DataLossError(internal::Cat("decode command header: ", detail));
}

using Json = nlohmann::json;

// Accepts only JSON integers, so 1.5, "5" and true are refused, and checks them against [lo, hi].
// nlohmann keeps non-negative integers as unsigned, so that branch compares against hi before
// casting to int64_t. For example, 9223372036854775808 is above INT64_MAX and is refused instead
// of wrapping to a negative number.
absl::StatusOr<int64_t> ReadInt(const Json& v, std::string_view field, int64_t lo, int64_t hi) {
  int64_t out;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) {
      return DecodeError(internal::Cat("field ", field, ": number ", u, " out of range"));
    }
    out = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  } else {
    return DecodeError(internal::Cat("field ", field, ": want an integer, have ", v.type_name()));
  }
  // Applies to both branches. A signed value such as -2147483649 fails here against the int32
  // range.
  if (out < lo || out > hi) {
    return DecodeError(internal::Cat("field ", field, ": number ", out, " out of range"));
  }
  return out;
}

// Narrows ReadInt to the int32 range so the static_cast below keeps the value. For example,
// 2147483648 is refused instead of becoming negative.
absl::StatusOr<int32_t> ReadInt32(const Json& v, std::string_view field) {
  auto r =
      ReadInt(v, field, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!r.ok()) return r.status();
  return static_cast<int32_t>(*r);
}

// Sets the members of `out` one by one. Null and unknown members are skipped, and a missing member
// leaves the field as it was (zero for a fresh header). The field name gains ".seconds" or
// ".nanos" so an error names the nested member.
absl::Status ReadTimestamp(const Json& v, std::string_view field,
                           google::protobuf::Timestamp* out) {
  if (!v.is_object()) {
    return DecodeError(internal::Cat("field ", field, ": want an object, have ", v.type_name()));
  }
  for (const auto& [key, member] : v.items()) {
    // Null means absent here as well, matching the top-level rule in DecodeHeader.
    if (member.is_null()) continue;
    if (key == "seconds") {
      auto s = ReadInt(member, internal::Cat(field, ".seconds"),
                       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!s.ok()) return s.status();
      out->set_seconds(*s);
    } else if (key == "nanos") {
      auto n = ReadInt32(member, internal::Cat(field, ".nanos"));
      if (!n.ok()) return n.status();
      out->set_nanos(*n);
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Keys are written in a fixed order, which the golden texts in the tests pin exactly.
std::string EncodeHeader(const CommandHeader& h) {
  std::string out;
  out.reserve(256);
  {
    // Scoped so that the writer's destructor appends the closing '}' before `out` is returned.
    ObjectWriter obj(out);
    obj.Int("autoSequenceId", h.autosequenceid());
    obj.Int("backendSequenceNumber", h.backendsequencenumber());
    // commandId and requestedCancel cannot use Int, but they follow the same rule: an empty id and
    // false are omitted.
    if (!h.commandid().empty()) {
      obj.Key("commandId");
      base::AppendJSONString(out, h.commandid());
    }
    if (h.requestedcancel()) {
      obj.Key("requestedCancel");
      out += "true";
    }
    obj.Int("commandState", h.commandstate());
    obj.Int("deliveryState", h.deliverystate());
    obj.Int("countAck", h.countack());
    obj.Int("countCancelAck", h.countcancelack());
    obj.Int("countRuns", h.countruns());
    // The four timestamps share one loop. Unlike the integers, a present timestamp is written even
    // at the epoch, and only an absent one is left out. The references point into `h`, which
    // outlives the loop.
    const struct {
      std::string_view key;
      bool present;
      const google::protobuf::Timestamp& value;
    } times[] = {
        {"timeCreated", h.has_timecreated(), h.timecreated()},
        {"timeReceived", h.has_timereceived(), h.timereceived()},
        {"timeCancelReceived", h.has_timecancelreceived(), h.timecancelreceived()},
        {"timeUpdated", h.has_timeupdated(), h.timeupdated()},
    };
    for (const auto& t : times) {
      if (!t.present) continue;
      obj.Key(t.key);
      AppendTimestamp(out, t.value);
    }
  }
  return out;
}

// Starts from a default header, so every key missing from the text keeps its zero value. An
// unknown key matches no branch, leaves st OK and is ignored. The parser also refuses strings that
// are not valid UTF-8. The first bad field ends the decode, and no partial header is returned.
absl::StatusOr<CommandHeader> DecodeHeader(std::string_view text) {
  // With allow_exceptions false, a parse error yields a discarded value instead of throwing, and
  // the next line checks for it.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return DecodeError("not valid JSON");
  if (!doc.is_object()) return DecodeError(internal::Cat("want an object, have ", doc.type_name()));

  CommandHeader h;
  for (const auto& item : doc.items()) {
    const std::string& key = item.key();
    const Json& v = item.value();
    if (v.is_null()) continue;  // as absent, like a missing key
    absl::Status st;
    // Shared by the plain int32 counters and ids. It either calls the given setter on h or leaves
    // the error in st for the check after the branch chain.
    const auto int32_field = [&](void (CommandHeader::*set)(int32_t)) {
      auto r = ReadInt32(v, key);
      if (r.ok()) {
        (h.*set)(*r);
      } else {
        st = r.status();
      }
    };
    if (key == "autoSequenceId") {
      int32_field(&CommandHeader::set_autosequenceid);
    } else if (key == "backendSequenceNumber") {
      // Uses the full int64 range, because the encoder also writes values such as -9000000000
      // here.
      auto r =
          ReadInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (r.ok()) {
        h.set_backendsequencenumber(*r);
      } else {
        st = r.status();
      }
    } else if (key == "commandId") {
      if (!v.is_string()) {
        st = DecodeError(internal::Cat("field commandId: want a string, have ", v.type_name()));
      } else {
        h.set_commandid(v.get<std::string>());
      }
    } else if (key == "requestedCancel") {
      if (!v.is_boolean()) {
        st = DecodeError(
            internal::Cat("field requestedCancel: want a boolean, have ", v.type_name()));
      } else {
        h.set_requestedcancel(v.get<bool>());
      }
    } else if (key == "commandState") {
      // Any int32 is accepted and cast, so a number with no enum name, such as 42, reads back
      // exactly as EncodeHeader wrote it.
      auto r = ReadInt32(v, key);
      if (r.ok()) {
        h.set_commandstate(static_cast<CommandState>(*r));
      } else {
        st = r.status();
      }
    } else if (key == "deliveryState") {
      auto r = ReadInt32(v, key);
      if (r.ok()) {
        h.set_deliverystate(static_cast<DeliveryState>(*r));
      } else {
        st = r.status();
      }
    } else if (key == "countAck") {
      int32_field(&CommandHeader::set_countack);
    } else if (key == "countCancelAck") {
      int32_field(&CommandHeader::set_countcancelack);
    } else if (key == "countRuns") {
      int32_field(&CommandHeader::set_countruns);
    } else if (key == "timeCreated") {
      // mutable_ marks the timestamp as present before any member is read, so {} decodes to a
      // present timestamp at the epoch, mirroring AppendTimestamp.
      st = ReadTimestamp(v, key, h.mutable_timecreated());
    } else if (key == "timeReceived") {
      st = ReadTimestamp(v, key, h.mutable_timereceived());
    } else if (key == "timeCancelReceived") {
      st = ReadTimestamp(v, key, h.mutable_timecancelreceived());
    } else if (key == "timeUpdated") {
      st = ReadTimestamp(v, key, h.mutable_timeupdated());
    }
    // Checked after every key, so the loop stops at the first field that does not fit.
    if (!st.ok()) return st;
  }
  return h;
}

// Fills the bytes from last to first, taking the low byte each time. For example, 258 (0x0102)
// becomes six zero bytes followed by 01 02, so comparing keys bytewise matches comparing the
// numbers.
std::string SequenceKey(uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(seq & 0xFF);
    seq >>= 8;
  }
  return key;
}

// Folds at most the first 8 bytes, most significant first; the unsigned char cast keeps bytes
// above 0x7F from sign-extending. For example, the 2-byte key 01 02 gives 258, as if padded on the
// left with zeros. Bytes past the eighth are ignored.
uint64_t SequenceOfKey(std::string_view key) {
  uint64_t seq = 0;
  for (char c : key.substr(0, 8)) seq = (seq << 8) | static_cast<unsigned char>(c);
  return seq;
}

}  // namespace tolvex::store
