// Declarative field tables of request and response records.
//
// A service operation is described by two plain records. Each record lists its fields, in
// declaration order, in a static table that says where every value goes in the HTTP request
// (or comes from in the response) with the SDK's annotation texts:
//
//   struct GetThingRequest {
//     std::string ThingId;
//     std::optional<int64_t> Limit;
//     std::optional<std::string> ZvkRequestId;
//     RequestMetadata RequestMetadata;  // not in the table: the per-request retry policy
//     static const sdk::FieldTable& Fields();
//   };
//   const sdk::FieldTable& GetThingRequest::Fields() {
//     static const sdk::FieldTable table = {
//         ZFIELD(GetThingRequest, ThingId, .contributesTo = "path", .name = "thingId",
//                .mandatory = "true"),
//         ZFIELD(GetThingRequest, Limit, .contributesTo = "query", .name = "limit"),
//         ZFIELD(GetThingRequest, ZvkRequestId, .contributesTo = "header",
//                .name = "zvk-request-id"),
//     };
//     return table;
//   }
//
// JSON body records use the same tables with `json` (and optionally `mandatory`) tags. A value
// that may be absent is a std::optional (or a std::shared_ptr for polymorphic records and byte
// streams); lists are std::vector, text maps std::map<std::string, ...>, times SDKTime and
// SDKDate, byte streams std::shared_ptr<BodyReader>, free-form JSON nlohmann::json.
//
// Types with their own JSON form provide `absl::StatusOr<nlohmann::json> ToJson() const` and
// `static absl::Status FromJson(const nlohmann::json&, T&)`; a polymorphic base class provides
// `static absl::Status FromJson(const nlohmann::json&, std::shared_ptr<T>&)` to pick the variant.
// EncodeJsonRecord/DecodeJsonRecord give such types the table-driven behaviour for their own
// members.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/http.h"
#include "sdk/common/sdk_time.h"

namespace tolvex::sdk {

// The annotation texts of one field; nullptr means the annotation is not present. Designated
// initializers must follow this order: contributesTo or presentIn, name, prefix, json,
// mandatory, omitEmpty, collectionFormat, encoding.
struct Tags {
  const char* contributesTo = nullptr;     // request: "header", "header-collection", "query",
                                           //          "path", "body"
  const char* presentIn = nullptr;         // response: "header", "header-collection", "body"
  const char* name = nullptr;              // header, query or path placeholder name
  const char* prefix = nullptr;            // header-collection prefix
  const char* json = nullptr;              // JSON member name[,options]
  const char* mandatory = nullptr;         // boolean text
  const char* omitEmpty = nullptr;         // boolean text (query)
  const char* collectionFormat = nullptr;  // "csv" or "multi" (query lists)
  const char* encoding = nullptr;          // "binary"; responses also "plain-text"
};

// Boolean annotation texts: "1", "t", "T", "true", "TRUE", "True" / "0", "f", "F", "false",
// "FALSE", "False". nullopt for any other text.
std::optional<bool> ParseBoolText(std::string_view text);

// Operations on a value of one C++ type, used by the table walks. All operations exist for all
// types; kinds that a type does not support answer with an error (or false/nullptr) that the
// walk turns into the SDK's error text.
class ValueOps {
 public:
  virtual ~ValueOps() = default;
  // A Go-like type name for error texts: "string", "*int64", "[]string", "SDKTime".
  virtual std::string TypeName() const = 0;
  // The kind name for "value for kind: %s not supported": "int32", "slice", "map", "struct".
  virtual std::string KindName() const = 0;
  // Whether values can be absent (optional, shared_ptr, stream, free-form JSON).
  virtual bool Nullable() const = 0;
  virtual bool IsAbsent(const void* v) const = 0;
  // Whether the value is a time or date (directly or optional).
  virtual bool IsTimeOrDate() const = 0;

  // Request side.
  // The value as text (header, query, path). kUnimplemented for kinds without a text form;
  // "can not marshal a nil pointer" for an absent value.
  virtual absl::StatusOr<std::string> ToText(const void* v) const = 0;
  // For lists (vector, array, or an optional of one): each element as text. kUnimplemented
  // for other kinds.
  virtual absl::StatusOr<std::vector<std::string>> ListTexts(const void* v) const = 0;
  // The text-to-text map, or nullptr for other kinds (and for an absent optional map).
  virtual const std::map<std::string, std::string>* StringMap(const void* v) const = 0;
  // Whether the type is a byte stream; `*stream` receives it (null when absent).
  virtual bool Stream(const void* v, std::shared_ptr<BodyReader>* stream) const = 0;
  // The value as JSON, with absent members removed as the body rules say.
  virtual absl::StatusOr<nlohmann::json> ToJson(const void* v) const = 0;
  // Empty in the sense of the JSON "omitempty" option.
  virtual bool IsEmpty(const void* v) const = 0;

  // Response side.
  // Reads header text into the value (through an optional, which is created). `date_field`
  // selects the lenient time forms of Date and Last-Modified.
  virtual absl::Status SetHeaderText(void* v, std::string_view text, bool date_field) const = 0;
  virtual bool SetStringMap(void* v, std::map<std::string, std::string> map) const = 0;
  virtual bool SetStream(void* v, std::shared_ptr<BodyReader> stream) const = 0;
  virtual bool SetPlainText(void* v, std::string text) const = 0;
  virtual absl::Status FromJson(void* v, const nlohmann::json& j) const = 0;

  // %v-like rendering for PointerString.
  virtual std::string Debug(const void* v) const = 0;
};

template <typename T>
const ValueOps& ValueOpsFor();

class MemberAccess {
 public:
  virtual ~MemberAccess() = default;
  virtual const void* Get(const void* record) const = 0;
  virtual void* GetMut(void* record) const = 0;
};

// One field of a record: its name in the record, its annotations and how to reach its value.
struct FieldDescriptor {
  std::string name;
  Tags tags;
  const ValueOps* ops = nullptr;
  std::shared_ptr<const MemberAccess> access;

  const void* Get(const void* record) const { return access->Get(record); }
  void* GetMut(void* record) const { return access->GetMut(record); }
};

// A record's fields in declaration order.
using FieldTable = std::vector<FieldDescriptor>;

template <typename R, typename T>
class MemberAccessImpl final : public MemberAccess {
 public:
  explicit MemberAccessImpl(T R::*member) : member_(member) {}
  const void* Get(const void* record) const override {
    return &(static_cast<const R*>(record)->*member_);
  }
  void* GetMut(void* record) const override { return &(static_cast<R*>(record)->*member_); }

 private:
  T R::*member_;
};

template <typename R, typename T>
FieldDescriptor Field(std::string name, T R::*member, Tags tags = {}) {
  return FieldDescriptor{std::move(name), tags, &ValueOpsFor<T>(),
                         std::make_shared<MemberAccessImpl<R, T>>(member)};
}

// ZFIELD(Record, Member, .contributesTo = "query", .name = "limit")
#define ZFIELD(Record, member, ...) \
  ::tolvex::sdk::Field(#member, &Record::member, ::tolvex::sdk::Tags{__VA_ARGS__})

// A record with a field table.
template <typename T>
concept TaggedRecord = requires {
  { T::Fields() } -> std::convertible_to<const FieldTable&>;
};

// The unqualified C++ name of a type ("PollInstanceAgentCommandsResponse").
std::string ShortTypeName(const std::type_info& type);

// Table-driven JSON of a record: members by their `json` names, absent members removed where
// `mandatory` is "false", absent members written as null otherwise.
absl::StatusOr<nlohmann::json> EncodeJsonRecord(const FieldTable& table, const void* record);
absl::Status DecodeJsonRecord(const FieldTable& table, const nlohmann::json& j, void* record,
                              std::string_view record_name);
template <TaggedRecord T>
absl::StatusOr<nlohmann::json> EncodeJsonRecord(const T& record) {
  return EncodeJsonRecord(T::Fields(), &record);
}
template <TaggedRecord T>
absl::Status DecodeJsonRecord(const nlohmann::json& j, T& record) {
  return DecodeJsonRecord(T::Fields(), j, &record, ShortTypeName(typeid(T)));
}

// "{ Name=value Other=<nil> }" over the record's table.
std::string PointerString(const FieldTable& table, const void* record);
template <TaggedRecord T>
std::string PointerString(const T& record) {
  return PointerString(T::Fields(), &record);
}

// Parses JSON text. The error gives the parser's message and position but never the input:
// documents parsed here hold keys and tokens.
absl::StatusOr<nlohmann::json> ParseJson(std::string_view text);
// A JSON parser error without its exception tag and without the excerpt of the input it quotes
// ("; last read: '...'" and anything after it).
std::string JsonErrorText(const nlohmann::json::exception& e);
// JSON text with sorted members and <, >, & escaped (base::MarshalJSON).
absl::StatusOr<std::string> MarshalJson(const nlohmann::json& j);

// ---------------------------------------------------------------------------------------------
// Implementation details of the typed operations.

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsStringKeyMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringKeyMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsStream = std::is_same_v<T, std::shared_ptr<BodyReader>>;
template <typename T>
inline constexpr bool kIsJsonValue = std::is_same_v<T, nlohmann::json>;
template <typename T>
inline constexpr bool kIsTime = std::is_same_v<T, SDKTime> || std::is_same_v<T, SDKDate>;
template <typename T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <typename T>
inline constexpr bool kIsScalarText = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                      kIsInteger<T> || std::is_floating_point_v<T> || kIsTime<T>;

template <typename T>
concept HasToJson = requires(const T& v) {
  { v.ToJson() } -> std::convertible_to<absl::StatusOr<nlohmann::json>>;
};
template <typename T>
concept HasFromJson = requires(const nlohmann::json& j, T& v) {
  { T::FromJson(j, v) } -> std::convertible_to<absl::Status>;
};
template <typename T>
concept HasFromJsonShared = requires(const nlohmann::json& j, std::shared_ptr<T>& p) {
  { T::FromJson(j, p) } -> std::convertible_to<absl::Status>;
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

std::string FloatText(double v, bool single);
absl::Status NilPointerError();
absl::Status NoTextFormError();
absl::Status JsonTypeError(const nlohmann::json& j, const std::string& type_name);
std::string DebugText(std::string_view s);
std::string DemangledName(const std::type_info& type);
absl::Status ParseIntText(std::string_view text, int64_t* out);
absl::Status ParseUintText(std::string_view text, uint64_t* out);
absl::Status ParseFloatText(std::string_view text, double* out);
absl::Status ParseBoolHeader(std::string_view text, bool* out);

template <typename T>
std::string TypeNameOf() {
  if constexpr (IsOptional<T>::value) {
    return "*" + TypeNameOf<typename T::value_type>();
  } else if constexpr (kIsStream<T>) {
    return "io.ReadCloser";
  } else if constexpr (IsSharedPtr<T>::value) {
    return "*" + TypeNameOf<typename T::element_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsStringKeyMap<T>::value) {
    return "map[string]" + TypeNameOf<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (kIsJsonValue<T>) {
    return "interface {}";
  } else {
    return ShortTypeName(typeid(T));
  }
}

template <typename T>
std::string KindNameOf() {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return "ptr";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else if constexpr (IsArray<T>::value) {
    return "array";
  } else if constexpr (IsStringKeyMap<T>::value) {
    return "map";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsJsonValue<T>) {
    return "interface";
  } else if constexpr (std::is_class_v<T>) {
    return "struct";
  } else {
    return TypeNameOf<T>();
  }
}

// ----------------------------------------------------------------------------------- JSON

template <typename T>
absl::StatusOr<nlohmann::json> JsonEncode(const T& v);
template <typename T>
absl::Status JsonDecode(const nlohmann::json& j, T& v);

template <typename T>
absl::StatusOr<nlohmann::json> JsonEncode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return nlohmann::json(nullptr);
    return JsonEncode(*v);
  } else if constexpr (kIsStream<T>) {
    return absl::InvalidArgumentError("json: unsupported type: io.ReadCloser");
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!v) return nlohmann::json(nullptr);
    return JsonEncode(*v);
  } else if constexpr (HasToJson<T>) {
    return v.ToJson();
  } else if constexpr (TaggedRecord<T>) {
    return EncodeJsonRecord(T::Fields(), &v);
  } else if constexpr (kIsJsonValue<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, SDKTime> || std::is_same_v<T, SDKDate>) {
    return nlohmann::json(v.Format());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || kIsInteger<T> ||
                       std::is_floating_point_v<T>) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(v)) {
        return absl::InvalidArgumentError("json: unsupported value: " +
                                          FloatText(v, std::is_same_v<T, float>));
      }
    }
    return nlohmann::json(v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : v) {
      absl::StatusOr<nlohmann::json> e = JsonEncode(item);
      if (!e.ok()) return e.status();
      arr.push_back(*std::move(e));
    }
    return arr;
  } else if constexpr (IsStringKeyMap<T>::value) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [key, item] : v) {
      absl::StatusOr<nlohmann::json> e = JsonEncode(item);
      if (!e.ok()) return e.status();
      obj[key] = *std::move(e);
    }
    return obj;
  } else {
    return absl::InvalidArgumentError("json: unsupported type: " + TypeNameOf<T>());
  }
}

template <typename T>
absl::Status JsonDecode(const nlohmann::json& j, T& v) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return absl::OkStatus();
    }
    typename T::value_type inner{};
    absl::Status s = JsonDecode(j, inner);
    if (s.ok()) v = std::move(inner);
    return s;
  } else if constexpr (kIsStream<T>) {
    return JsonTypeError(j, TypeNameOf<T>());
  } else if constexpr (IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    if (j.is_null()) {
      v.reset();
      return absl::OkStatus();
    }
    if constexpr (HasFromJsonShared<E>) {
      return E::FromJson(j, v);
    } else if constexpr (std::is_abstract_v<E>) {
      return JsonTypeError(j, TypeNameOf<T>());
    } else {
      auto p = std::make_shared<E>();
      absl::Status s = JsonDecode(j, *p);
      if (s.ok()) v = std::move(p);
      return s;
    }
  } else if constexpr (HasFromJson<T>) {
    return T::FromJson(j, v);
  } else if constexpr (TaggedRecord<T>) {
    if (j.is_null()) return absl::OkStatus();
    return DecodeJsonRecord(T::Fields(), j, &v, ShortTypeName(typeid(T)));
  } else if constexpr (kIsJsonValue<T>) {
    v = j;
    return absl::OkStatus();
  } else if constexpr (std::is_same_v<T, SDKTime>) {
    if (j.is_null()) {
      v = SDKTime();
      return absl::OkStatus();
    }
    if (!j.is_string()) return JsonTypeError(j, TypeNameOf<T>());
    absl::StatusOr<SDKTime> t = SDKTime::Parse(j.get_ref<const std::string&>());
    if (!t.ok()) return t.status();
    v = *t;
    return absl::OkStatus();
  } else if constexpr (std::is_same_v<T, SDKDate>) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_string()) return JsonTypeError(j, TypeNameOf<T>());
    const std::string& text = j.get_ref<const std::string&>();
    if (text == "null") {
      v = SDKDate();
      return absl::OkStatus();
    }
    absl::StatusOr<SDKDate> d = SDKDate::Parse(text);
    if (!d.ok()) return d.status();
    v = *d;
    return absl::OkStatus();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_string()) return JsonTypeError(j, TypeNameOf<T>());
    v = j.get<std::string>();
    return absl::OkStatus();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_boolean()) return JsonTypeError(j, TypeNameOf<T>());
    v = j.get<bool>();
    return absl::OkStatus();
  } else if constexpr (kIsInteger<T>) {
    if (j.is_null()) return absl::OkStatus();
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return JsonTypeError(j, TypeNameOf<T>());
      }
      v = static_cast<T>(u);
      return absl::OkStatus();
    }
    if (j.is_number_integer()) {
      int64_t i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return JsonTypeError(j, TypeNameOf<T>());
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return JsonTypeError(j, TypeNameOf<T>());
        }
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return JsonTypeError(j, TypeNameOf<T>());
        }
      }
      v = static_cast<T>(i);
      return absl::OkStatus();
    }
    return JsonTypeError(j, TypeNameOf<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_number()) return JsonTypeError(j, TypeNameOf<T>());
    v = static_cast<T>(j.get<double>());
    return absl::OkStatus();
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return absl::OkStatus();
    }
    if (!j.is_array()) return JsonTypeError(j, TypeNameOf<T>());
    T out;
    out.reserve(j.size());
    for (const auto& item : j) {
      typename T::value_type e{};
      absl::Status s = JsonDecode(item, e);
      if (!s.ok()) return s;
      out.push_back(std::move(e));
    }
    v = std::move(out);
    return absl::OkStatus();
  } else if constexpr (IsArray<T>::value) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_array()) return JsonTypeError(j, TypeNameOf<T>());
    size_t i = 0;
    for (const auto& item : j) {
      if (i >= v.size()) break;
      absl::Status s = JsonDecode(item, v[i++]);
      if (!s.ok()) return s;
    }
    return absl::OkStatus();
  } else if constexpr (IsStringKeyMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return absl::OkStatus();
    }
    if (!j.is_object()) return JsonTypeError(j, TypeNameOf<T>());
    T out;
    for (const auto& [key, item] : j.items()) {
      typename T::mapped_type e{};
      absl::Status s = JsonDecode(item, e);
      if (!s.ok()) return s;
      out.emplace(key, std::move(e));
    }
    v = std::move(out);
    return absl::OkStatus();
  } else {
    return JsonTypeError(j, TypeNameOf<T>());
  }
}

// --------------------------------------------------------------------------- text and debug

template <typename T>
absl::StatusOr<std::string> ToText(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return NilPointerError();
    return ToText(*v);
  } else if constexpr (IsSharedPtr<T>::value && !kIsStream<T>) {
    if (!v) return NilPointerError();
    return ToText(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (kIsInteger<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FloatText(v, std::is_same_v<T, float>);
  } else if constexpr (kIsTime<T>) {
    return v.Format();
  } else {
    return NoTextFormError();
  }
}

template <typename T>
std::string Debug(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return "<nil>";
    return Debug(*v);
  } else if constexpr (kIsStream<T>) {
    return v ? "<stream>" : "<nil>";
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!v) return "<nil>";
    return Debug(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DebugText(v);
  } else if constexpr (kIsScalarText<T>) {
    return *ToText(v);
  } else if constexpr (TaggedRecord<T>) {
    return PointerString(T::Fields(), &v);
  } else if constexpr (HasString<T>) {
    return v.String();
  } else if constexpr (kIsJsonValue<T>) {
    return v.dump();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      out += Debug(item);
    }
    return out + "]";
  } else if constexpr (IsStringKeyMap<T>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ' ';
      first = false;
      out += DebugText(key) + ":" + Debug(item);
    }
    return out + "]";
  } else {
    return "{" + TypeNameOf<T>() + "}";
  }
}

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringKeyMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (kIsJsonValue<T>) {
    return v.is_null();
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else {
    return false;
  }
}

template <typename T>
absl::Status SetHeader(T& v, std::string_view text, bool date_field) {
  if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    absl::Status s = SetHeader(inner, text, date_field);
    if (s.ok()) v = std::move(inner);
    return s;
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = std::string(text);
    return absl::OkStatus();
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBoolHeader(text, &v);
  } else if constexpr (kIsInteger<T> && sizeof(T) == 8 && std::is_signed_v<T>) {
    int64_t out = 0;
    absl::Status s = ParseIntText(text, &out);
    if (s.ok()) v = out;
    return s;
  } else if constexpr (kIsInteger<T> && sizeof(T) == 8 && std::is_unsigned_v<T>) {
    uint64_t out = 0;
    absl::Status s = ParseUintText(text, &out);
    if (s.ok()) v = out;
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    double out = 0;
    absl::Status s = ParseFloatText(text, &out);
    if (s.ok()) v = static_cast<T>(out);
    return s;
  } else if constexpr (std::is_same_v<T, SDKTime>) {
    absl::StatusOr<SDKTime> t = date_field ? ParseHeaderTime(text) : SDKTime::Parse(text);
    if (!t.ok()) return t.status();
    v = *t;
    return absl::OkStatus();
  } else {
    return absl::InvalidArgumentError("value for kind: " + KindNameOf<T>() + " not supported");
  }
}

template <typename T>
class TypedValueOps final : public ValueOps {
 public:
  static const T& Ref(const void* v) { return *static_cast<const T*>(v); }
  static T& Mut(void* v) { return *static_cast<T*>(v); }

  std::string TypeName() const override { return TypeNameOf<T>(); }
  std::string KindName() const override { return KindNameOf<T>(); }
  bool Nullable() const override {
    return IsOptional<T>::value || IsSharedPtr<T>::value || kIsJsonValue<T>;
  }
  bool IsAbsent(const void* v) const override {
    if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
      return !Ref(v);
    } else if constexpr (kIsJsonValue<T>) {
      return Ref(v).is_null();
    } else {
      return false;
    }
  }
  bool IsTimeOrDate() const override {
    if constexpr (IsOptional<T>::value) {
      return kIsTime<typename T::value_type>;
    } else {
      return kIsTime<T>;
    }
  }
  absl::StatusOr<std::string> ToText(const void* v) const override {
    return internal::ToText(Ref(v));
  }
  absl::StatusOr<std::vector<std::string>> ListTexts(const void* v) const override {
    return Texts(Ref(v));
  }
  const std::map<std::string, std::string>* StringMap(const void* v) const override {
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      return &Ref(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::map<std::string, std::string>>>) {
      return Ref(v) ? &*Ref(v) : nullptr;
    } else {
      return nullptr;
    }
  }
  bool Stream(const void* v, std::shared_ptr<BodyReader>* stream) const override {
    if constexpr (kIsStream<T>) {
      *stream = Ref(v);
      return true;
    } else {
      return false;
    }
  }
  absl::StatusOr<nlohmann::json> ToJson(const void* v) const override { return JsonEncode(Ref(v)); }
  bool IsEmpty(const void* v) const override { return IsEmptyValue(Ref(v)); }

  absl::Status SetHeaderText(void* v, std::string_view text, bool date_field) const override {
    return SetHeader(Mut(v), text, date_field);
  }
  bool SetStringMap(void* v, std::map<std::string, std::string> map) const override {
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                  std::is_same_v<T, std::optional<std::map<std::string, std::string>>>) {
      Mut(v) = std::move(map);
      return true;
    } else {
      return false;
    }
  }
  bool SetStream(void* v, std::shared_ptr<BodyReader> stream) const override {
    if constexpr (kIsStream<T>) {
      Mut(v) = std::move(stream);
      return true;
    } else {
      return false;
    }
  }
  bool SetPlainText(void* v, std::string text) const override {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
      Mut(v) = std::move(text);
      return true;
    } else {
      return false;
    }
  }
  absl::Status FromJson(void* v, const nlohmann::json& j) const override {
    return JsonDecode(j, Mut(v));
  }
  std::string Debug(const void* v) const override { return internal::Debug(Ref(v)); }

 private:
  template <typename U>
  static absl::StatusOr<std::vector<std::string>> Texts(const U& v) {
    if constexpr (IsOptional<U>::value) {
      if (!v) return NilPointerError();
      return Texts(*v);
    } else if constexpr (IsVector<U>::value || IsArray<U>::value) {
      std::vector<std::string> out;
      out.reserve(std::size(v));
      for (const auto& item : v) {
        absl::StatusOr<std::string> t = internal::ToText(item);
        if (!t.ok()) return t.status();
        out.push_back(*std::move(t));
      }
      return out;
    } else {
      return NoTextFormError();
    }
  }
};

}  // namespace internal

template <typename T>
const ValueOps& ValueOpsFor() {
  static const internal::TypedValueOps<T> ops;
  return ops;
}

}  // namespace tolvex::sdk
