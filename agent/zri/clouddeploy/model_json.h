// JSON helpers shared by the deployment manifest's models.
//
// Every model is read with the field tables of sdk/common/fields.h (through the command service's
// model helpers, which also resolve polymorphic members in two passes) and written in its
// written form: members in the order the model declares them, a polymorphic record's
// discriminator first, absent members as null. Writing then reading gives the same model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/zri/instanceagent/model_json.h"

namespace tolvex::clouddeploy {

using OrderedJson = instanceagent::OrderedJson;

// The written form of a nested value: null when absent, else the value's own written form, so
// that nested records keep their member order.
using instanceagent::StoredValue;
template <typename T>
absl::StatusOr<OrderedJson> StoredValue(const std::optional<std::vector<T>>& list) {
  if (!list) return OrderedJson(nullptr);
  return instanceagent::StoredValue(*list);
}

// The JSON text of any model of this folder in its written form, without white space; <, > and
// & in strings are escaped as in every JSON text the system writes.
template <typename T>
requires requires(const T& v) { v.ToStoredJson(); }
absl::StatusOr<std::string> ToJson(const T& model) {
  absl::StatusOr<OrderedJson> j = model.ToStoredJson();
  if (!j.ok()) return j.status();
  return instanceagent::MarshalOrdered(*j);
}

}  // namespace tolvex::clouddeploy
