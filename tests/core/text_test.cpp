#include "core/text.hpp"

#include <gtest/gtest.h>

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

TEST(Text, ToLowerFoldsBeyondAscii) {
  EXPECT_EQ(to_lower("Die ÄRZTE"), "die ärzte");
  EXPECT_EQ(to_lower("ÉCOLE ΣΟΦΙΑ ПРИВЕТ"), "école σοφια привет");
  EXPECT_EQ(to_lower("ß 123 -_."), "ß 123 -_.");
  EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace telvaro::core
