/*
 * Runs tables of inputs and expected outputs through the text helpers: trimming by Unicode white
 * space or by a given set of bytes, lower-casing, and zero-padded number output. The loops use
 * EXPECT, so one failing row does not hide the rows after it. The padding test takes its expected
 * text from fmt rather than from literals, which makes fmt the definition of the format.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace telvaro::core {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" \t\r\n", ""},
                                         {"  a b  ", "a b"},
                                         {"\u00a0\u3000Film\u2003", "Film"},
                                         {"x\u00a0", "x"},
                                         // An invalid byte is never white space.
                                         {"\xa0 x \xa0", "\xa0 x \xa0"},
                                         {" \xff ", "\xff"}}) {
    EXPECT_EQ(trim_space(c.in), c.out) << c.in;
  }
}

TEST(Text, TrimRemovesTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view in, chars, out;
  };
  for (const auto& c : std::vector<Case>{{" \t\n\v\f\r", kAsciiSpace, ""},
                                         {"\r\n title \t", kAsciiSpace, "title"},
                                         {"a \n b", kAsciiSpace, "a \n b"},
                                         // Only ASCII: a no-break space stays.
                                         {"\u00a0x\u00a0", kAsciiSpace, "\u00a0x\u00a0"},
                                         // HTTP's optional white space keeps line ends.
                                         {"\t bytes=0-1 \t", " \t", "bytes=0-1"},
                                         {"\nx\n", " \t", "\nx\n"},
                                         {"x", "", "x"}}) {
    EXPECT_EQ(trim(c.in, c.chars), c.out) << c.in;
  }
  // What is left of nothing is "" with data: the database binds a view without data as NULL.
  EXPECT_NE(trim(std::string_view()).data(), nullptr);
  EXPECT_NE(trim("   ").data(), nullptr);
}

TEST(Text, ToLowerFoldsBeyondAscii) {
  EXPECT_EQ(to_lower("Die ÄRZTE"), "die ärzte");
  EXPECT_EQ(to_lower("ÉCOLE ΣΟΦΙΑ ПРИВЕТ"), "école σοφια привет");
  EXPECT_EQ(to_lower("ß 123 -_."), "ß 123 -_.");
  // Folding has to carry on past a byte that is not valid UTF-8: 0xff is kept as it is and the Z
  // after it still becomes z.
  EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

TEST(Text, ZeroPaddedNumbersWriteAsFmtDoes) {
  // The sign counts towards the width, so -5 at width 4 gives -005, while 12345 at width 2 is
  // written whole. INT64_MIN has no positive counterpart in int64_t, so getting its digits by
  // negating it would overflow.
  const std::pair<std::int64_t, int> cases[] = {{5, 2},     {1994, 4},   {0, 3},        {-5, 4},
                                                {12345, 2}, {-12345, 3}, {INT64_MIN, 2}};
  for (const auto& [value, width] : cases) {
    std::string out = "x";
    append_zero_padded(out, value, width);
    EXPECT_EQ(out, fmt::format("x{:0{}}", value, width));
  }
}

}  // namespace
}  // namespace telvaro::core
