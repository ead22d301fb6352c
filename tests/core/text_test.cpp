/*
 * Pins down the text helpers at their edges: trimming, lower-casing, zero padding, cutting UTF-8
 * within a byte limit, quoting, validating, and parsing integers. Most tests walk a table of
 * inputs with the wanted results and print the input when a case fails. Others compare a helper
 * with a second source of truth: fmt for padding, keep_ends for EndsText, a search in a digit
 * string for hex_value. No test shares state with another, so they may run in any order.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace telvaro::core {
namespace {

// White space beyond ASCII takes several bytes in UTF-8, so trimming at the end has to recognise a
// whole character there and not just the last byte. U+00A0 is the bytes c2 a0 and goes; a lone a0
// byte is no character and stays.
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

// The second argument is a set of bytes, not a sequence to match: with " \t" the text "\t
// bytes=0-1 \t" loses tabs and spaces in whatever order they come. Trimming stops at the first
// byte outside the set, so inner white space stays, and an empty set removes nothing.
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
  // A byte that is not valid UTF-8 passes through unchanged, and the letters on both sides of it
  // are still folded.
  EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

TEST(Text, ZeroPaddedNumbersWriteAsFmtDoes) {
  // The width counts the sign: -5 at width 4 becomes "-005". It is a minimum, so 12345 at width 2
  // is written whole. INT64_MIN is here because its magnitude does not fit in an int64_t, so
  // simply negating it would overflow.
  const std::pair<std::int64_t, int> cases[] = {{5, 2},     {1994, 4},   {0, 3},        {-5, 4},
                                                {12345, 2}, {-12345, 3}, {INT64_MIN, 2}};
  for (const auto& [value, width] : cases) {
    // Starting from "x" shows that the digits are added after what the string already holds.
    std::string out = "x";
    append_zero_padded(out, value, width);
    EXPECT_EQ(out, fmt::format("x{:0{}}", value, width));
  }
}

// The limit is in bytes, and a cut inside a character moves back to that character's start: "日本"
// has three bytes per character, so a limit of 5 leaves only the first. Moving back must not
// swallow a run of stray continuation bytes, which is why "a" and four 80 bytes at limit 3 keep
// two of them.
TEST(Text, Utf8PrefixNeverEndsInHalfACharacter) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {"Film", 10, "Film"},
      {"Film", 4, "Film"},
      {"Film", 2, "Fi"},
      {"Film", 0, ""},
      {"Bär", 2, "B"},   // ä is two bytes: cut inside it
      {"Bär", 3, "Bä"},  // cut right after it
      {"日本", 5, "日"},
      {"日本", 4, "日"},
      {"日本", 3, "日"},
      {"日本", 2, ""},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      // Bytes that start no character stay bytes of one.
      {"ab\xff\xfe", 3, "ab\xff"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"a\xe6\x97", 2, "a"},
      {"a\xe6\x97", 3, "a\xe6\x97"},  // broken in the text itself, which fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.in << " " << c.max;
  }
}

TEST(Text, KeepEndsHoldsTheStartAndTheEndWithinTheLimit) {
  EXPECT_EQ(keep_ends("short", 100), "short");
  EXPECT_EQ(keep_ends(std::string(100, 'x'), 100), std::string(100, 'x'));

  // 1 MB of lines: the first and the last survive, with how much went between them.
  std::string lines = "first: cannot open the file\n";
  while (lines.size() < 1'000'000) lines += "Error while decoding stream #0:0\n";
  lines += "last: conversion failed";
  const std::string kept = keep_ends(lines, 4096);
  EXPECT_LE(kept.size(), 4096u);
  EXPECT_TRUE(kept.starts_with("first: cannot open the file\n")) << kept.substr(0, 60);
  EXPECT_TRUE(kept.ends_with("\nlast: conversion failed")) << kept.substr(kept.size() - 60);
  // The marker's opening, "\n[… ", is six bytes because the ellipsis alone takes three. Its
  // position equals the number of bytes kept from the start, and the count begins six bytes after
  // it.
  const auto marker = kept.find("\n[\u2026 ");
  ASSERT_NE(marker, std::string::npos);
  const auto tail_at = kept.find(" bytes left out \u2026]\n", marker);
  ASSERT_NE(tail_at, std::string::npos);
  const std::size_t left_out = std::stoul(kept.substr(marker + 6, tail_at - marker - 6));
  // Bytes kept from the start plus those after the marker's closing line. Together with the stated
  // count they must add up to the whole input, so the marker's own bytes are not counted as text.
  const std::size_t shown =
      marker + (kept.size() - tail_at - std::string_view(" bytes left out \u2026]\n").size());
  EXPECT_EQ(left_out + shown, lines.size());

  // Cut at whole characters on both sides, whatever the limit.
  std::string umlauts;
  for (int i = 0; i < 2000; ++i) umlauts += "äöü€";
  // The repeated group is 9 bytes long (2+2+2+3), so neighbouring limits move the cuts to
  // different places within the characters.
  for (std::size_t max : {100u, 101u, 102u, 103u, 257u}) {
    const std::string cut = keep_ends(umlauts, max);
    EXPECT_LE(cut.size(), max);
    for (std::size_t i = 0; i < cut.size();) {
      const Rune r = decode_rune(std::string_view(cut).substr(i));
      // A replacement character of size 1 means a byte that could not be decoded, here half a
      // character left by a cut. A real U+FFFD in the text would take three bytes.
      ASSERT_FALSE(r.size == 1 && r.code == kReplacementChar) << max << " at " << i;
      i += r.size;
    }
  }
}

TEST(Text, EndsTextKeepsWhatItWouldKeepOfTheTextInOnePiece) {
  // A complaint arriving in pieces of every size, as a pipe delivers it: the same start, end
  // and count as the whole text at once, within the limit all along.
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {} of the complaint\n", i);
  // Pieces of 1 and 7 bytes fill the limit of 3000 gradually, while those from 4096 up exceed it
  // in a single append.
  for (std::size_t piece : {1u, 7u, 4096u, 65536u, 300'000u}) {
    EndsText kept(3000);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      kept.append(std::string_view(text).substr(at, piece));
    }
    // The total counts what was appended, including the bytes dropped from the middle.
    EXPECT_EQ(kept.total(), text.size());
    EXPECT_EQ(kept.take(), keep_ends(text, 3000)) << piece;
  }
  EndsText fits(3000);
  fits.append("all ");
  fits.append("of it");
  EXPECT_EQ(fits.take(), "all of it");
}

TEST(Text, QuoteEscapesControlsQuotesAndBadBytes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u00e9\u200b\U000e0001", "\"\u00e9\\u200b\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, ValidUtf8LengthStopsAtTheFirstBadOrCutCharacter) {
  struct Case {
    std::string_view text;
    std::size_t valid;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"Gr\u00fc\u00dfe \u20ac \U0001F600", 16},
      {"ab\xff", 2},
      {"ab\xc3", 2},            // cut after its first byte
      {"\xe2\x82", 0},          // cut after two of three
      {"\xc0\xaf", 0},          // an overlong slash
      {"\xed\xa0\x80", 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xef\xbf\xbd!", 4},     // U+FFFD itself is valid
      {"a\x80"
       "b",
       1},  // a continuation byte alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_length(c.text), c.valid) << c.text;
    // Text is UTF-8 exactly when its valid part is all of it, so the empty text counts as valid
    // with length 0.
    EXPECT_EQ(is_utf8(c.text), c.valid == c.text.size()) << c.text;
  }
}

TEST(Text, HexValueReadsBothCasesAndNothingElse) {
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const auto at = std::string_view("0123456789abcdef").find(ascii_lower(ch));
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(hex_value(ch), want) << c;
  }
}

// One rule for every decimal integer the program reads: an optional sign and digits.
TEST(Text, ParseIntegerTakesASignAndDigitsOnly) {
  struct Case {
    std::string_view text;
    // Comparing two expected values also compares their errors, so a case fails if the text is
    // refused for the wrong reason.
    std::expected<std::int64_t, IntegerError> want;
  };
  // Bad syntax wins over range: a number far too large with an "x" at its end is invalid, so the
  // digits must be checked to the end even after an overflow. Leading zeros do not mean octal, and
  // INT64_MIN must parse although its digits without the sign exceed INT64_MAX.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"+0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(IntegerError::out_of_range)},
      {"-9223372036854775809", std::unexpected(IntegerError::out_of_range)},
      {"99999999999999999999999", std::unexpected(IntegerError::out_of_range)},
      {"", std::unexpected(IntegerError::invalid)},
      {"+", std::unexpected(IntegerError::invalid)},
      {"-", std::unexpected(IntegerError::invalid)},
      {"+-1", std::unexpected(IntegerError::invalid)},
      {"-+1", std::unexpected(IntegerError::invalid)},
      {"++1", std::unexpected(IntegerError::invalid)},
      {" 1", std::unexpected(IntegerError::invalid)},
      {"1 ", std::unexpected(IntegerError::invalid)},
      {"0x10", std::unexpected(IntegerError::invalid)},
      {"1.0", std::unexpected(IntegerError::invalid)},
      {"1e3", std::unexpected(IntegerError::invalid)},
      {"\xd9\xa3", std::unexpected(IntegerError::invalid)},  // an Arabic-Indic three
      {"99999999999999999999999x", std::unexpected(IntegerError::invalid)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer<std::int64_t>(c.text), c.want) << '"' << c.text << '"';
  }
}

// A minus sign is valid syntax for unsigned types too: "-0" gives 0, and "-1" is out of range
// rather than invalid.
TEST(Text, ParseIntegerChecksTheRangeOfEachType) {
  constexpr auto kOut = IntegerError::out_of_range;
  EXPECT_EQ(parse_integer<std::int32_t>("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_integer<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_integer<std::int32_t>("2147483648").error(), kOut);
  EXPECT_EQ(parse_integer<std::int32_t>("-2147483649").error(), kOut);
  EXPECT_EQ(parse_integer<std::uint8_t>("+255"), 255);
  EXPECT_EQ(parse_integer<std::uint8_t>("256").error(), kOut);
  EXPECT_EQ(parse_integer<std::uint8_t>("-0"), 0);
  EXPECT_EQ(parse_integer<std::uint8_t>("-1").error(), kOut);
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551616").error(), kOut);
  EXPECT_EQ(parse_integer<std::int8_t>("-128"), -128);
  EXPECT_EQ(parse_integer<std::int8_t>("128").error(), kOut);
  EXPECT_EQ(describe(IntegerError::invalid), "invalid syntax");
  EXPECT_EQ(describe(kOut), "value out of range");
}

}  // namespace
}  // namespace telvaro::core
