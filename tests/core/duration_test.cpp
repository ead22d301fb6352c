/*
 * Checks the conversion between duration texts and nanosecond counts in both directions. Parsing
 * accepts more forms than formatting produces, so 90s and 1m30s mean the same, and the last test
 * joins the two by reading formatted text back.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telvaro::core {
namespace {

using namespace std::chrono_literals;

// The last case is the largest signed 64-bit count, 2^63 - 1 nanoseconds, and must parse without
// overflow.
TEST(Duration, ParsesEveryUnitSignAndFraction) {
  struct Case {
    const char* text;
    Nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"30m", 30min},
      {"30m0s", 30min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"500ms", 500ms},
      {"1.5s", 1500ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"7ns", 7ns},
      {"-1m", -1min},
      {"+2s", 2s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h47m16.854775807s", Nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, RejectsMalformedTextsQuotingThem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"\"30m\"", "time: invalid duration \"\"30m\"\""},
  };
  // A value too large for the type, such as 3000000h, gets the same "invalid duration" text as
  // malformed input.
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().is(ErrorKind::invalid));
  }
}

TEST(Duration, FormatsLikeTheConfigurationFileAndLogsShowThem) {
  // Zero units are kept below the largest one, as in 1h0m0.5s, while spans under a second switch
  // to ms, µs or ns. The minimum is a case of its own because its magnitude does not fit the
  // signed type once negated.
  struct Case {
    Nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {30min, "30m0s"},
      {90min, "1h30m0s"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {1234us, "1.234ms"},
      {1500ns, "1.5\u00b5s"},
      {7ns, "7ns"},
      {-1min, "-1m0s"},
      {2h, "2h0m0s"},
      {123s, "2m3s"},
      {Nanoseconds::min(), "-2562047h47m16.854775808s"},
      {1'000'001ns, "1.000001ms"},
      {1h + 500ms, "1h0m0.5s"},
      {999'999'999ns, "999.999999ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.want);
    // The prefix shows that append_duration adds to the text and does not replace it.
    std::string line = "duration=";
    append_duration(line, c.d);
    EXPECT_EQ(line, std::string("duration=") + c.want);
  }
}

TEST(Duration, FormattedTextReadsBack) {
  for (Nanoseconds d : {Nanoseconds(30min), Nanoseconds(90min), Nanoseconds(1'500'000'001),
                        Nanoseconds(999), Nanoseconds(-42'000)}) {
    EXPECT_EQ(parse_duration(format_duration(d)).value(), d) << format_duration(d);
  }
}

}  // namespace
}  // namespace telvaro::core
