// JSON text as the cloud services expect it: object members in ascending byte order of their
// names, no white space, and inside strings <, > and & written as \u003c, \u003e and \u0026
// (as are U+2028 and U+2029), so a body can be embedded in HTML or a script without change.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "absl/status/statusor.h"

namespace tolvex::base {

// Encodes `value`. Strings: " and \ backslashed, \b \f \n \r \t, other control characters as
// \u00XX, each byte that is not valid UTF-8 as \ufffd; everything else as is. Numbers:
// integers in decimal; floating-point numbers in their shortest form that reads back exactly,
// in exponent form below 1e-6 and from 1e21 on ("0.5", "100", "1e-7", "1e+21"). Binary values
// become base64 strings. NaN, infinities and discarded values cannot be encoded: the error
// reads like "json: unsupported value: NaN".
absl::StatusOr<std::string> MarshalJSON(const nlohmann::json& value);

// MarshalJSON's text, or an empty text when the value cannot be encoded (the rule for
// execution messages).
std::string EncodeJSON(const nlohmann::json& value);

// Writes one JSON string (with its quotes) by the rules above.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace tolvex::base
