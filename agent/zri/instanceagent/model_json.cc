/*
 * Implements the JSON helpers every model shares: the mandatory-member check, table-driven
 * decoding, the wire form of a variant, discriminator reading, and the order-preserving stored
 * form and its printer. DecodeModel checks the type and the mandatory members before the sdk
 * decoder runs. A missing member is therefore reported by name instead of being read as an empty
 * value. StoredRecord lays out members in table order, with the discriminator first and nested
 * values supplied by the caller. MarshalOrdered then writes that order out unchanged, recursing
 * through objects and arrays.
 */
#include "agent/zri/instanceagent/model_json.h"

#include "base/json.h"
#include "sdk/common/strings.h"

namespace tolvex::instanceagent {
namespace {

// A json tag may carry options after a comma, and only the part before it is the member name: a
// tag "a,b" gives "a". With no comma, find returns npos and the whole tag is kept.
std::string_view JsonName(const sdk::FieldDescriptor& f) {
  std::string_view tag = f.tags.json;
  return tag.substr(0, tag.find(','));
}

bool IsMandatory(const sdk::FieldDescriptor& f) {
  // The mandatory tag is text. Only text that parses as true counts, so a missing tag, "false" or
  // unparsable text all mean optional.
  return f.tags.mandatory != nullptr && sdk::ParseBoolText(f.tags.mandatory) == true;
}

const nlohmann::json& EmptyObject() {
  // Built once so that a null body can be searched by reference on every call.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

absl::Status CheckMandatoryMembers(const sdk::FieldTable& table, const nlohmann::json& j,
                                   std::string_view record_name) {
  // Null counts as an empty object, so a null body fails on its first checked mandatory member.
  // For the poll body that is "commands".
  const nlohmann::json& obj = j.is_null() ? EmptyObject() : j;
  for (const sdk::FieldDescriptor& f : table) {
    // Members that may be absent in C++ (optional values, variants) are left to their readers.
    if (f.tags.json == nullptr || !IsMandatory(f) || f.ops->Nullable()) continue;
    std::string_view name = JsonName(f);
    auto it = obj.find(name);
    // Absent and explicit null are treated alike. Either one fails.
    if (it == obj.end() || it->is_null()) {
      return absl::InvalidArgumentError(
          sdk::Cat("json: mandatory member \"", name, "\" of ", record_name, " is missing"));
    }
  }
  return absl::OkStatus();
}

absl::Status DecodeModel(const sdk::FieldTable& table, const nlohmann::json& j, void* record,
                         std::string_view record_name) {
  // Only objects and null get through. An array, string or number fails here before any member is
  // checked.
  if (!j.is_null() && !j.is_object()) {
    return sdk::internal::JsonTypeError(j, std::string(record_name));
  }
  // The mandatory check runs first, so a missing member is reported rather than whatever the sdk
  // decoder would make of it.
  if (absl::Status s = CheckMandatoryMembers(table, j, record_name); !s.ok()) return s;
  return sdk::DecodeJsonRecord(table, j, record, record_name);
}

absl::StatusOr<nlohmann::json> EncodeVariant(std::string_view key, std::string_view value,
                                             const sdk::FieldTable& table, const void* record) {
  absl::StatusOr<nlohmann::json> obj = sdk::EncodeJsonRecord(table, record);
  if (!obj.ok()) return obj.status();
  (*obj)[std::string(key)] = std::string(value);
  return obj;
}

absl::StatusOr<std::string> ReadDiscriminator(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  // Missing and null both give an empty text. It matches no variant's discriminator, so the object
  // is kept as an undecoded record.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return sdk::internal::JsonTypeError(*it, "string");
  return it->get<std::string>();
}

absl::StatusOr<OrderedJson> StoredRecord(
    const sdk::FieldTable& table, const void* record, const StoredMembers& nested,
    std::pair<std::string_view, std::string_view> discriminator) {
  OrderedJson out = OrderedJson::object();
  // An empty key means no discriminator, as for plain nested records, which take the defaulted
  // pair.
  if (!discriminator.first.empty()) {
    out[std::string(discriminator.first)] = std::string(discriminator.second);
  }
  for (const sdk::FieldDescriptor& f : table) {
    if (f.tags.json == nullptr) continue;
    std::string name(JsonName(f));
    // Members named "-" are left out of the stored form, and so are members whose tag has an empty
    // name.
    if (name.empty() || name == "-") continue;
    const OrderedJson* given = nullptr;
    // The loop does not stop at a match, so if nested names a member twice, the last entry wins.
    for (const auto& [key, value] : nested) {
      if (key == name) given = &value;
    }
    if (given != nullptr) {
      out[name] = *given;
      continue;
    }
    // Members not given in nested are encoded through the field's own ops and converted to the
    // ordered type. This is how an absent optional becomes null, e.g. "textSha256":null.
    absl::StatusOr<nlohmann::json> value = f.ops->ToJson(f.Get(record));
    if (!value.ok()) return value.status();
    out[name] = ToOrdered(*value);
  }
  return out;
}

// nlohmann::json keeps object members sorted by key, so the converted value has its members in
// alphabetical insertion order.
OrderedJson ToOrdered(const nlohmann::json& j) { return OrderedJson(j); }

absl::StatusOr<std::string> MarshalOrdered(const OrderedJson& j) {
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : j.items()) {
      if (!first) out += ',';
      first = false;
      // Keys are escaped by the same routine the system uses for every JSON string, so keys and
      // values escape <, > and & the same way.
      base::AppendJSONString(out, key);
      out += ':';
      // An error from any nested value stops the whole encoding and is returned as is.
      absl::StatusOr<std::string> value = MarshalOrdered(item);
      if (!value.ok()) return value.status();
      out += *value;
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const OrderedJson& item : j) {
      if (!first) out += ',';
      first = false;
      absl::StatusOr<std::string> value = MarshalOrdered(item);
      if (!value.ok()) return value.status();
      out += *value;
    }
    return out + "]";
  }
  // Scalars have no member order: the system's one JSON encoder writes them.
  return base::MarshalJSON(nlohmann::json(j));
}

}  // namespace tolvex::instanceagent
