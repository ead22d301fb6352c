#include "core/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace telvaro::core {
namespace {

TEST(Json, WritesCompactObjectsInDeclaredOrder) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.begin_object().field("index", 1).field("Language", "jpn").field("default", true).end_object();
  // A whole double is written without a fraction, so 0.0 becomes 0.
  w.begin_object().field("Start", 0.0).field("End", 25.5).key("List").null().end_object();
  w.begin_array().end_array();
  w.end_array();
  EXPECT_EQ(
      out,
      R"([{"index":1,"Language":"jpn","default":true},{"Start":0,"End":25.5,"List":null},[]])");
}

TEST(Json, EscapesHtmlLineSeparatorsControlsAndBadUtf8) {
  // The explicit length keeps the zero byte inside the string. In the cut sequence each of the two
  // stray bytes gets its own replacement character.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom & Jerry <3>", R"("Tom \u0026 Jerry \u003c3\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"Gr\u00fc\u00dfe \U0001F600", "\"Gr\u00fc\u00dfe \U0001F600\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.want) << c.in;
}

// The escapes the JSON writer shares with the quoted form stay valid JSON: every ASCII character
// reads back as itself, and \a \v (which JSON lacks) are written as \u escapes.
TEST(Json, EveryAsciiCharacterReadsBack) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string in(1, static_cast<char>(c));
    const std::string out = json_string(in);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), in) << out;
  }
  EXPECT_EQ(json_string("\a\v"), R"("\u0007\u000b")");
}

TEST(Json, NumbersUseTheShortestFormThatReadsBack) {
  // Plain digits are used from 0.000001 up to below 1e21; outside that range the exponent form
  // takes over, with a sign for positive exponents.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {25, "25"},
      {-3, "-3"},
      {29.97002997002997, "29.97002997002997"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_number(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, GenericValuesComeOutWithSortedKeys) {
  // Keys are out of order on both levels, so sorting has to reach nested objects too.
  auto v = nlohmann::json::parse(R"({"zeta":1,"alpha":{"b":[1,2.5,"<x>"],"a":null},"mid":true})");
  EXPECT_EQ(to_wire_json(v),
            R"({"alpha":{"a":null,"b":[1,2.5,"\u003cx\u003e"]},"mid":true,"zeta":1})");
}

// A JSON text from outside is built only up to its limits, and refused with a text that names
// the limit as soon as it passes: every value counts, members and items included, and objects
// and arrays nest at most the depth given. Only the first value is read.
TEST(ReadJson, BuildsTheFirstValueWithinItsLimits) {
  auto values = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i + 1 < n; ++i) out += i == 0 ? "0" : ",0";
    return out + "]";
  };
  struct Case {
    std::string_view name;
    std::string text;
    JsonLimits limits;
    std::string want;  // the value in wire form, or the start of the failure text
    bool fails = false;
  };
  const Case cases[] = {
      {"values at the limit", values(1000), {.max_values = 1000}, "", false},
      {"one value more", values(1001), {.max_values = 1000}, "json: more than 1000 values", true},
      {"members count",
       R"({"a":1,"b":{"c":[true,null]}})",
       {.max_values = 6},
       R"({"a":1,"b":{"c":[true,null]}})"},
      {"members count, one too many",
       R"({"a":1,"b":{"c":[true,null]}})",
       {.max_values = 5},
       "json: more than 5 values",
       true},
      {"depth at the limit",
       std::string(64, '[') + std::string(64, ']'),
       {.max_values = 100},
       std::string(64, '[') + std::string(64, ']')},
      {"one level deeper",
       std::string(65, '[') + std::string(65, ']'),
       {.max_values = 100},
       "json: nested deeper than 64 levels",
       true},
      {"a million levels",
       std::string(1'000'000, '['),
       {.max_values = 10'000'000},
       "json: nested deeper than 64 levels",
       true},
      {"what follows is not read", R"({"a":1} kein JSON)", {.max_values = 2}, R"({"a":1})"},
      {"a later key replaces", R"({"a":1,"a":2})", {.max_values = 3}, R"({"a":2})"},
      {"not JSON",
       "<html>",
       {.max_values = 10},
       "[json.exception.parse_error.101] parse error",
       true},
      {"nothing", "", {.max_values = 10}, "[json.exception.parse_error.101] parse error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json(c.text, c.limits);
    if (c.fails) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message().substr(0, c.want.size()), c.want);
      EXPECT_TRUE(
          read.error().is(c.want.starts_with("[json") ? ErrorKind::invalid : ErrorKind::too_large));
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(to_wire_json(*read), c.want);
    }
  }
}

}  // namespace
}  // namespace telvaro::core
