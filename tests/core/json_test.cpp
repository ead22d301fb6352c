/*
 * Fixes the exact bytes of the JSON output: the streaming writer, string escaping, number
 * formatting and the conversion of parsed nlohmann values. The writer keeps the order of the
 * calls, whereas converted values come out with sorted keys.
 */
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

}  // namespace
}  // namespace telvaro::core
