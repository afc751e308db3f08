// Polymorphic models: a discriminator member (such as "sourceType") names the concrete variant
// an object holds. What every such model shares lives here, so that a model only declares its
// base class (the virtual interface plus kDiscriminatorKey), its variants (each a ModelVariant
// with kDiscriminator and a field table), one UndecodedVariant, and a FromJson on the base that
// calls DecodeVariant with that list.
//
// Decoding takes two passes (the discriminator, then the whole object as the variant it names);
// a discriminator no variant claims is not an error: the object is kept as received, so a newer
// service's kinds pass through the agent unchanged.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/model_json.h"
#include "sdk/common/fields.h"

namespace tolvex::instanceagent {

// A known variant of the polymorphic model Base. Derived gives its discriminator value
// (kDiscriminator) and its field table (Fields()); this gives the wire form (the members plus
// the discriminator), the stored form (the discriminator first, then the members in order),
// decoding and the "{ Name=value }" text, which Derived may override to hide a member.
template <typename Derived, typename Base>
class ModelVariant : public Base {
 public:
  absl::StatusOr<nlohmann::json> ToJson() const override {
    return EncodeVariant(Base::kDiscriminatorKey, Derived::kDiscriminator, Derived::Fields(),
                         self());
  }
  absl::StatusOr<OrderedJson> ToStoredJson() const override {
    return StoredRecord(Derived::Fields(), self(), {},
                        {Base::kDiscriminatorKey, Derived::kDiscriminator});
  }
  std::string String() const override { return sdk::PointerString(*self()); }
  static absl::Status FromJson(const nlohmann::json& j, Derived& out) {
    return DecodeModel(j, out);
  }

 private:
  const Derived* self() const { return static_cast<const Derived*>(this); }
};

// A variant of Base whose discriminator no known variant claims (or that has none). It keeps
// the discriminator and the whole object as received and encodes back to that object in both
// forms. When Derived has a field table, those members (common to every variant) are decoded
// too, and a failure there fails the decoding.
template <typename Derived, typename Base>
class UndecodedVariant : public Base {
 public:
  std::string Discriminator;  // the discriminator received (empty when there was none)
  nlohmann::json RawJson;     // the whole object as received

  absl::StatusOr<nlohmann::json> ToJson() const override { return RawJson; }
  absl::StatusOr<OrderedJson> ToStoredJson() const override { return ToOrdered(RawJson); }

  static absl::Status Decode(std::string discriminator, const nlohmann::json& j,
                             std::shared_ptr<Base>& out) {
    auto v = std::make_shared<Derived>();
    if constexpr (sdk::TaggedRecord<Derived>) {
      if (absl::Status s = DecodeModel(j, *v); !s.ok()) return s;
    }
    v->Discriminator = std::move(discriminator);
    v->RawJson = j;
    out = std::move(v);
    return absl::OkStatus();
  }
};

// Two-pass decoding of the polymorphic model Base: reads the discriminator
// Base::kDiscriminatorKey, then decodes the whole object as the one of Variants whose
// kDiscriminator it names; any other value (or none) gives Undecoded::Decode. `out` is set only
// on success.
template <typename Base, typename Undecoded, typename... Variants>
absl::Status DecodeVariant(const nlohmann::json& j, std::shared_ptr<Base>& out) {
  if (!j.is_object()) {
    return sdk::internal::JsonTypeError(j, sdk::ShortTypeName(typeid(Base)));
  }
  absl::StatusOr<std::string> kind = ReadDiscriminator(j, Base::kDiscriminatorKey);
  if (!kind.ok()) return kind.status();
  absl::Status status = absl::OkStatus();
  auto decode_as = [&]<typename V>(V*) {
    auto v = std::make_shared<V>();
    status = V::FromJson(j, *v);
    if (status.ok()) out = std::move(v);
  };
  bool matched =
      ((*kind == Variants::kDiscriminator ? (decode_as((Variants*)nullptr), true) : false) || ...);
  if (!matched) return Undecoded::Decode(*std::move(kind), j, out);
  return status;
}

}  // namespace tolvex::instanceagent
