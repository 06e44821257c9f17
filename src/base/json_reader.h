// Reads the first JSON value of a text, with the error messages a Go-based
// parent application knows ("unexpected EOF", "invalid character 'x' ...").
// Whatever follows the first complete value is not looked at.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded text, or a number's literal
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in document order
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// "EOF" for empty input, "unexpected EOF" for a value cut short.
Result<JsonValue> ReadJson(std::string_view in);

// Go's name for a value's kind in type errors: "string", "number", "bool",
// "array", "object".
const char* JsonKindName(JsonValue::Kind k);

}  // namespace base
