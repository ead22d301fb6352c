/*
 * Checks form escaping and percent decoding against tables of exact bytes, and then against each
 * other, since decoding an escaped string has to return the original.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telvaro::core {
namespace {

TEST(Url, FormEscapeKeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string in, want;
  };
  // A blank becomes a plus sign, so a literal plus has to become %2B to stay distinct. The zero
  // byte needs the explicit length 2, because a string built from the bare literal would end
  // before it.
  const Case cases[] = {
      {"Das Boot & mehr", "Das+Boot+%26+mehr"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"Amélie/?#+=%", "Am%C3%A9lie%2F%3F%23%2B%3D%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_escape(c.in), c.want) << c.in;
  std::string out = "q=";
  append_form_escaped(out, "a b");
  EXPECT_EQ(out, "q=a+b");
}

TEST(Url, PercentDecodeRefusesMalformedEscapes) {
  struct Case {
    std::string in;
    bool plus_is_blank;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a+b%2Fc", false, "a+b/c"},
      {"a+b%2Fc", true, "a b/c"},
      {"%2b%2B", true, "++"},
      {"%C3%A4", false, "\xC3\xA4"},
      {"%00", false, std::string(1, '\0')},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"a%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"100%", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_blank), c.want) << c.in;
  // What escaping gives back decodes to the same bytes.
  const std::string bytes("a b+c/\xff\x00~", 8);
  // Blanks were written as plus signs, so the round trip holds only with plus_is_blank set; with
  // false the blank would come back as a plus.
  EXPECT_EQ(percent_decode(form_escape(bytes), true), bytes);
}

}  // namespace
}  // namespace telvaro::core
