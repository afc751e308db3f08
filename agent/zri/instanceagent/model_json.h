// JSON helpers shared by the command service's models.
//
// Two JSON forms exist for every model:
//  - the wire form, built from the record's field table (sdk/common/fields.h): members named by
//    their `json` tags, absent optional members left out; the request layer sorts the members;
//  - the stored form (ToStoredJson), which the local store keeps: members in declaration order,
//    a polymorphic record's discriminator first, absent values written as null.
// Decoding checks that every mandatory member whose C++ type cannot be absent is present and
// not null, so that a reply missing, say, a command's identifier is refused instead of being
// read as an empty text.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

// JSON with members kept in insertion order (the stored form).
using OrderedJson = nlohmann::ordered_json;

// The discriminator values shared by every polymorphic record of the service.
inline constexpr std::string_view kDiscriminatorText = "TEXT";
inline constexpr std::string_view kDiscriminatorObjectStorageUri = "OBJECT_STORAGE_URI";
inline constexpr std::string_view kDiscriminatorObjectStorageTuple = "OBJECT_STORAGE_TUPLE";

// Which variant a polymorphic record holds. kUndecoded: a discriminator outside the three known
// values; the record keeps the discriminator and the raw JSON and matches no known kind.
enum class VariantKind { kText, kObjectStorageUri, kObjectStorageTuple, kUndecoded };

// Fails when a mandatory member (tag mandatory "true") of a type that cannot be absent is
// missing or null in `j` (an object, or null, which counts as an empty object).
absl::Status CheckMandatoryMembers(const sdk::FieldTable& table, const nlohmann::json& j,
                                   std::string_view record_name);

// The table-driven decoding of a model: `j` must be an object (null counts as an empty one),
// the mandatory members must be there, then every known member is decoded.
absl::Status DecodeModel(const sdk::FieldTable& table, const nlohmann::json& j, void* record,
                         std::string_view record_name);
template <sdk::TaggedRecord T>
absl::Status DecodeModel(const nlohmann::json& j, T& record) {
  return DecodeModel(T::Fields(), j, &record, sdk::ShortTypeName(typeid(T)));
}

// The wire form of a polymorphic variant: its own members plus the discriminator.
absl::StatusOr<nlohmann::json> EncodeVariant(std::string_view key, std::string_view value,
                                             const sdk::FieldTable& table, const void* record);

// The discriminator of a polymorphic record: empty when missing or null; an error when it is
// not a text.
absl::StatusOr<std::string> ReadDiscriminator(const nlohmann::json& j, std::string_view key);

// A stored member value supplied by the record itself (nested records and variants, whose
// members keep their own order).
using StoredMembers = std::vector<std::pair<std::string_view, OrderedJson>>;

// The stored form of a record: every `json` member of `table` in declaration order, absent
// values as null; members named in `nested` take the value given there. With `discriminator`
// (key, value), that member comes first.
absl::StatusOr<OrderedJson> StoredRecord(
    const sdk::FieldTable& table, const void* record, const StoredMembers& nested = {},
    std::pair<std::string_view, std::string_view> discriminator = {});

// Converts wire-form JSON (members sorted) to the stored form's type.
OrderedJson ToOrdered(const nlohmann::json& j);

// Encodes stored-form JSON without white space, members in their order, strings escaped as in
// every JSON text the system writes (<, > and & as \u003c, \u003e, \u0026).
absl::StatusOr<std::string> MarshalOrdered(const OrderedJson& j);

// The stored form of a nested value: null when absent, else the value's own stored form.
template <typename T>
absl::StatusOr<OrderedJson> StoredValue(const std::shared_ptr<T>& v) {
  if (!v) return OrderedJson(nullptr);
  return v->ToStoredJson();
}
template <typename T>
absl::StatusOr<OrderedJson> StoredValue(const std::optional<T>& v) {
  if (!v) return OrderedJson(nullptr);
  return v->ToStoredJson();
}
template <typename T>
requires requires(const T& v) { v.ToStoredJson(); }
absl::StatusOr<OrderedJson> StoredValue(const T& v) { return v.ToStoredJson(); }
template <typename T>
absl::StatusOr<OrderedJson> StoredValue(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : list) {
    absl::StatusOr<OrderedJson> e = StoredValue(item);
    if (!e.ok()) return e.status();
    out.push_back(*std::move(e));
  }
  return out;
}

}  // namespace tolvex::instanceagent
