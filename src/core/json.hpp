#pragma once
// The one writer of JSON that the program stores or serves. Its form is fixed: compact,
// object members in the order they are written, "<", ">", "&", U+2028 and U+2029 as \u
// escapes, invalid UTF-8 as U+FFFD, integer-valued floats without a fraction, other floats in
// the shortest form that reads back to the same value (exponent form below 1e-6 and from
// 1e21 on).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace telvaro::core {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(double number);
  JsonWriter& null();
  // A value that is already JSON in wire form (the program's own, never outside text).
  JsonWriter& raw(std::string_view json);

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // An array of `items`, each written by `write(*this, item)`.
  template <class Range, class Write>
  JsonWriter& array(const Range& items, Write&& write) {
    begin_array();
    for (const auto& item : items) write(*this, item);
    return end_array();
  }

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// `items` as a JSON array, each written by `write(w, item)`, or by the `write_json(w, item)`
// of the item's own namespace.
template <class Range, class Write>
std::string json_array(const Range& items, Write&& write) {
  std::string out;
  JsonWriter w(out);
  w.array(items, write);
  return out;
}
template <class Range>
std::string json_array(const Range& items) {
  return json_array(items, [](JsonWriter& w, const auto& item) { write_json(w, item); });
}

void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double number);
std::string json_string(std::string_view text);

// Any nlohmann value in wire form; object keys come out sorted.
std::string to_wire_json(const nlohmann::json& value);

// How much of a JSON text from outside is built into a tree: every value counts (the members
// and items inside objects and arrays too), and objects and arrays nest at most `max_depth`.
struct JsonLimits {
  std::size_t max_values;
  std::size_t max_depth = 64;
};

// The first JSON value at the front of `text` (what follows it is not looked at), read without
// a copy of the text. A syntax failure carries nlohmann's text (kind invalid); a value past the
// limits fails as soon as the count passes, before the rest is built, with "json: more than N
// values" or "json: nested deeper than N levels" (kind too_large).
Result<nlohmann::json> read_json(std::string_view text, JsonLimits limits);

}  // namespace telvaro::core
