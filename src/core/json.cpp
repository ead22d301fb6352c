/*
 * Turns values into JSON text appended to a caller's string, and reads JSON text back into a tree
 * within set limits. Strings and doubles get their written form from append_json_string and
 * append_json_number, which JsonWriter calls after before_value has settled the comma.
 * to_wire_json walks a finished nlohmann tree through that same writer, while read_json lets
 * nlohmann's parser send its events to a BoundedBuilder that can stop it early. JsonWriter does
 * not check its call order: begins and ends must pair up, and each object member needs a key
 * followed by one value.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/text.hpp"

namespace telvaro::core {
namespace {

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHexDigits[(code >> 12) & 0xf];
  out += kHexDigits[(code >> 8) & 0xf];
  out += kHexDigits[(code >> 4) & 0xf];
  out += kHexDigits[code & 0xf];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, or bytes from 0x80 up would be negative where char is signed and pass as ASCII.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // <, > and & as escapes too, so that the text can stand in a page's script.
      if (const char letter = short_escape(c); letter != 0 && letter != 'a' && letter != 'v') {
        out += '\\';
        out += letter;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        append_u_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const Rune rune = decode_rune(text.substr(i));
    if (rune.code == kReplacementChar && rune.size == 1) {  // not valid UTF-8
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next one. A genuine U+FFFD in
      // the text is three bytes long, fails the size test and is copied as it stands.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (rune.code == 0x2028 || rune.code == 0x2029) {
      append_u_escape(out, rune.code);
    } else {
      out.append(text.substr(i, rune.size));
    }
    i += rune.size;
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_number(std::string& out, double number) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Room enough for both forms: fixed is used only below 1e21 and from 1e-6 on, so sign, zeros and
  // digits take about 25 characters at most.
  char buf[64];
  double magnitude = std::fabs(number);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, number,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (exponent) {
    // "1e-07" → "1e-7", as the shortest form reads.
    auto e = text.find('e');
    // Drops the padding zero of a one-digit negative exponent: in "1.5e-07" e is 3 and the size 7,
    // giving "1.5e-7". "2e-10" and "1e-100" stay whole, and positive exponents start at 21, so
    // they carry no padding.
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text[e + 1] == '-' &&
        text[e + 2] == '0' && text.size() == e + 4) {
      out.append(text.substr(0, e + 2));
      out += text[e + 3];
      return;
    }
  }
  out.append(text);
}

// Each value and key passes here first. In {"a":1,"b":2} key a finds the flag true and clears it,
// 1 follows its key and so takes no comma, and key b finds the flag false and writes one. Outside
// any container nothing is separated.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must judge the comma by the enclosing container.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // Needs an open container. The enclosing one's flag was cleared at the begin, so a following
  // sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  before_value();
  append_json_number(out_, number);
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

namespace {

// Recurses once per nesting level, so the tree's depth sets the stack use. Kinds without a JSON
// form become null.
void write_any(JsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.null();
      break;
    case T::boolean:
      w.value(v.get<bool>());
      break;
    case T::number_integer:
      w.value(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      // Above 9223372036854775807 the number would not fit the signed overload, so its digits go
      // in directly.
      w.raw(std::to_string(v.get<std::uint64_t>()));
      break;
    case T::number_float:
      w.value(v.get<double>());
      break;
    case T::string:
      w.value(v.get_ref<const std::string&>());
      break;
    case T::array:
      w.begin_array();
      for (const auto& item : v) write_any(w, item);
      w.end_array();
      break;
    case T::object:  // nlohmann keeps object keys in a std::map: sorted
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        write_any(w, item);
      }
      w.end_object();
      break;
    case T::binary:
      w.null();
      break;
  }
}

}  // namespace

std::string to_wire_json(const nlohmann::json& value) {
  std::string out;
  JsonWriter w(out);
  write_any(w, value);
  return out;
}

namespace {

// Builds the tree with nlohmann's own builder and stops it once the value count or the depth
// passes its limit.
class BoundedBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The builder fills `out` by reference, so `out` must outlive it; false keeps nlohmann's builder
  // from throwing on a parse error.
  BoundedBuilder(nlohmann::json& out, JsonLimits limits) : dom_(out, false), limits_(limits) {}

  // Counting comes first in each event: past the limit nothing is added, and the false returned
  // ends the parse.
  bool null() override { return count() && dom_.null(); }
  bool boolean(bool v) override { return count() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return count() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return count() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return count() && dom_.number_float(v, s);
  }
  bool string(string_t& v) override { return count() && dom_.string(v); }
  bool binary(binary_t& v) override { return count() && dom_.binary(v); }
  bool start_object(std::size_t n) override { return open() && dom_.start_object(n); }
  // Keys are not counted, only their values: {"a":1} counts as two, the object and the 1.
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return open() && dom_.start_array(n); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure_ = Error(e.what(), ErrorKind::invalid);
    return false;
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool count() {
    if (++values_ <= limits_.max_values) return true;
    failure_ =
        Error(fmt::format("json: more than {} values", limits_.max_values), ErrorKind::too_large);
    return false;
  }
  // A container counts as a value before its depth is checked. With max_depth 2, the third bracket
  // of [[[ fails.
  bool open() {
    if (!count()) return false;
    if (++depth_ <= limits_.max_depth) return true;
    failure_ = Error(fmt::format("json: nested deeper than {} levels", limits_.max_depth),
                     ErrorKind::too_large);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  JsonLimits limits_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, JsonLimits limits) {
  nlohmann::json out;
  BoundedBuilder builder(out, limits);
  const bool done = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                              nlohmann::json::input_format_t::json, false);
  // Asked before `done`, since it holds the precise reason; a partly built `out` is dropped.
  if (builder.failure()) return fail(*builder.failure());
  if (!done) return fail("json: cannot read the value", ErrorKind::invalid);
  return out;
}

}  // namespace telvaro::core
