/*
 * Implements the non-template side of the field tables: JSON encoding and decoding of a whole
 * record by walking its FieldTable, the debug rendering of a record, JSON parse and error-text
 * helpers, and the text parsers that header decoding uses. Both record walks read each field's
 * `json` tag, reach the member through the descriptor's accessor and hand the value to its
 * ValueOps, so behaviour per type lives in the typed operations while tag rules live here. The
 * internal helpers build the Go-style error texts the typed code returns.
 */
#include "sdk/common/fields.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "base/format.h"
#include "base/json.h"
#include "sdk/common/sdk_log.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {

// Only these exact spellings count, so mixed forms such as "tRUE" or "yes" yield nullopt.
std::optional<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string ShortTypeName(const std::type_info& type) {
  std::string name = internal::DemangledName(type);
  // Only the part before the first '<' is searched for "::", so template arguments keep their
  // qualifiers: "tolvex::sdk::Foo<std::string>" has its last "::" at 11 and gives
  // "Foo<std::string>".
  size_t angle = name.find('<');
  std::string_view head = std::string_view(name).substr(0, angle);
  size_t colon = head.rfind("::");
  if (colon == std::string_view::npos) return name;
  return name.substr(colon + 2);
}

absl::StatusOr<nlohmann::json> EncodeJsonRecord(const FieldTable& table, const void* record) {
  const SdkLogger& log = *DefaultSdkLogger();
  nlohmann::json obj = nlohmann::json::object();
  for (const FieldDescriptor& f : table) {
    // Fields without a json tag, or tagged "-", are left out of the object.
    if (f.tags.json == nullptr) continue;
    std::string_view tag = f.tags.json;
    if (tag == "-") continue;
    // For "limit,omitempty" the name is "limit" and each later comma-separated option is compared
    // whole; ",omitempty" leaves the name empty and fails below.
    size_t comma = tag.find(',');
    std::string_view name = tag.substr(0, comma);
    bool omit_empty = false;
    if (comma != std::string_view::npos) {
      std::string_view options = tag.substr(comma + 1);
      while (!options.empty()) {
        size_t next = options.find(',');
        if (options.substr(0, next) == "omitempty") omit_empty = true;
        options = next == std::string_view::npos ? std::string_view() : options.substr(next + 1);
      }
    }
    if (name.empty()) {
      return absl::InvalidArgumentError(Cat("json tag is not valid for field ", f.name));
    }
    std::optional<bool> mandatory;
    if (f.tags.mandatory != nullptr) {
      mandatory = ParseBoolText(f.tags.mandatory);
      if (!mandatory) {
        return absl::InvalidArgumentError(Cat("mandatory tag is not valid for field ", f.name));
      }
    }
    const void* value = f.Get(record);
    // Only an explicit "false" drops an absent nullable member; with "true" or no tag the absent
    // value reaches ToJson and is written as null.
    if (mandatory == false) {
      if (f.ops->Nullable()) {
        if (f.ops->IsAbsent(value)) continue;
      } else {
        ZSDK_DEBUG(log,
                   "WARNING json field is tagged with mandatory flags, but the type can not be "
                   "nil, field name: {}",
                   f.name);
      }
    }
    // omitempty applies to any type, so an int 0 or an empty string is dropped too.
    if (omit_empty && f.ops->IsEmpty(value)) continue;
    absl::StatusOr<nlohmann::json> member = f.ops->ToJson(value);
    if (!member.ok()) {
      return absl::InvalidArgumentError(
          Cat("can not omit nil fields for field: ", f.name, ", due to: ", Msg(member.status())));
    }
    // Two fields with the same JSON name leave the later one's value.
    obj[std::string(name)] = *std::move(member);
  }
  return obj;
}

absl::Status DecodeJsonRecord(const FieldTable& table, const nlohmann::json& j, void* record,
                              std::string_view record_name) {
  // A null document leaves the record unchanged; it is not an error.
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_object()) return internal::JsonTypeError(j, std::string(record_name));
  for (const FieldDescriptor& f : table) {
    if (f.tags.json == nullptr) continue;
    std::string_view tag = f.tags.json;
    // Options after the comma do not matter when decoding.
    std::string_view name = tag.substr(0, tag.find(','));
    if (name.empty() || name == "-") continue;
    auto it = j.find(name);
    // Members missing from the JSON keep their earlier values, and JSON members with no field are
    // ignored.
    if (it == j.end()) continue;
    absl::Status s = f.ops->FromJson(f.GetMut(record), *it);
    // Stops at the first failure; fields decoded before it stay written.
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

std::string PointerString(const FieldTable& table, const void* record) {
  std::string out = "{";
  // Lists every field in the table, whether or not it has tags.
  for (const FieldDescriptor& f : table) {
    out += Cat(" ", f.name, "=", f.ops->Debug(f.Get(record)));
  }
  out += " }";
  return out;
}

std::string JsonErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  // The excerpt runs to the end of the message and may itself hold "'" or ";", so everything
  // from its start goes.
  size_t excerpt = what.find("; last read");
  if (excerpt != std::string_view::npos) what = what.substr(0, excerpt);
  return std::string(what);
}

absl::StatusOr<nlohmann::json> ParseJson(std::string_view text) {
  try {
    // Uses iterators so the view need not end in a terminator; exceptions of other types are not
    // caught.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(JsonErrorText(e));
  }
}

absl::StatusOr<std::string> MarshalJson(const nlohmann::json& j) { return base::MarshalJSON(j); }

namespace internal {

// NaN and infinities get fixed texts first; the rest is fixed notation with the shortest digits
// that round-trip, and narrowing to float when `single` makes 0.1f print as "0.1" rather than the
// double's expansion.
std::string FloatText(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result res =
      single
          ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

absl::Status NilPointerError() {
  return absl::InvalidArgumentError("can not marshal a nil pointer");
}

absl::Status NoTextFormError() { return absl::UnimplementedError("no text form"); }

absl::Status JsonTypeError(const nlohmann::json& j, const std::string& type_name) {
  std::string what;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      what = "bool";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers carry their text, so 300 into a uint8 field reads "number 300"; other kinds use
      // the library's type name such as "string" or "array".
      what = "number " + j.dump();
      break;
    default:
      what = j.type_name();
  }
  return absl::InvalidArgumentError(
      Cat("json: cannot unmarshal ", what, " into Go value of type ", type_name));
}

std::string DebugText(std::string_view s) { return std::string(s); }

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails the mangled name is returned; the demangled buffer is malloc'd and must be
  // freed.
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

absl::Status ParseIntText(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  // std::from_chars rejects a leading '+', so it is removed here; a lone "+" leaves nothing and
  // fails as invalid syntax.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // Syntax is checked before range, so trailing junk after too many digits is reported as invalid
  // syntax.
  if (digits.empty() || res.ec == std::errc::invalid_argument ||
      res.ptr != digits.data() + digits.size()) {
    return absl::InvalidArgumentError(
        Cat("strconv.ParseInt: parsing ", base::Quote(text), ": invalid syntax"));
  }
  if (res.ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(
        Cat("strconv.ParseInt: parsing ", base::Quote(text), ": value out of range"));
  }
  return absl::OkStatus();
}

absl::Status ParseUintText(std::string_view text, uint64_t* out) {
  // No '+' is stripped here, and from_chars rejects '-' for unsigned, so "-1" is invalid syntax
  // rather than out of range.
  auto res = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (text.empty() || res.ec == std::errc::invalid_argument ||
      res.ptr != text.data() + text.size()) {
    return absl::InvalidArgumentError(
        Cat("strconv.ParseUint: parsing ", base::Quote(text), ": invalid syntax"));
  }
  if (res.ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(
        Cat("strconv.ParseUint: parsing ", base::Quote(text), ": value out of range"));
  }
  return absl::OkStatus();
}

absl::Status ParseFloatText(std::string_view text, double* out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Every from_chars error, out-of-range included, is reported as invalid syntax.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return absl::InvalidArgumentError(
        Cat("strconv.ParseFloat: parsing ", base::Quote(text), ": invalid syntax"));
  }
  return absl::OkStatus();
}

absl::Status ParseBoolHeader(std::string_view text, bool* out) {
  // Headers accept the same twelve spellings as boolean annotations.
  std::optional<bool> b = ParseBoolText(text);
  if (!b) {
    return absl::InvalidArgumentError(
        Cat("strconv.ParseBool: parsing ", base::Quote(text), ": invalid syntax"));
  }
  *out = *b;
  return absl::OkStatus();
}

}  // namespace internal
}  // namespace tolvex::sdk
