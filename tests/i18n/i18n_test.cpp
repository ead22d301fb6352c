#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

namespace telvaro::i18n {
namespace {

TEST(Texts, EveryKeyHasBothLanguages) {
  auto all = keys();
  // 96 texts of the pages, the settings page's warning for a missing library folder, its
  // sentence for a save that failed, two for a library folder that cannot be read, the
  // three of the detail page's subtitle tracks that a browser cannot show, and 24 of the
  // series pages and the player's next episode; the names and descriptions of the seven smart
  // collections, the eleven texts of the media check's findings, the three of a library page
  // on which nothing matched, the names and descriptions of the eight features, seven
  // failures of the AniDB lookup, and the five of videos on a drive that is not connected;
  // the three of the watched mark's buttons, the TMDB search without a token, the six of a
  // refused theme upload, the three of the page for an unknown address and the two of the
  // FFmpeg tab's programs; six of what the detail page and the cards tell of a video (year,
  // rating, genres, its about section, the watched mark and the progress bar); the library
  // page's one video and collection heading (2), the detail page's panels and script (30), the
  // word before a failure, the settings page's panels and script (36), its scan progress (13)
  // and its duration units (3).
  // Besides: the detail page's download link, the language choice "as in the browser", the
  // start page's two rows to go on with, the nine of the player's keyboard shortcuts, and the
  // four of the scan's second phase (the preview images), the four answers of the HLS routes
  // (busy, picture conversion off, no picture, failed), and the player's six of converted
  // playback (its audio track menu, a stop, trying again, no HLS, no facts, a track it cannot
  // play), and the four of the FFmpeg tab's media tools (the helper, its being unusable, the
  // programs and their choice).
  EXPECT_EQ(all.size(), 334u);
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), 334u);
  for (auto key : all) {
    EXPECT_NE(t("de", key), key) << key;
    EXPECT_NE(t("en", key), key) << key;
  }
}

TEST(Texts, LookupFallsBackToGermanThenToTheKey) {
  struct Case {
    std::string_view language, key, want;
  };
  const Case cases[] = {
      {"en", "home.title", "Just press play."},
      {"de", "home.title", "Einfach ansehen."},
      {"fr", "home.title", "Einfach ansehen."},
      {"", "nav.settings", "Einstellungen"},
      {"EN", "nav.settings", "Einstellungen"},
      {"en", "home.previous", "← Previous"},
      {"de", "home.next", "Nächste →"},
      {"de", "footer", "Lokal. Schnell. Privat."},
      {"en", "settings.language_auto", "Automatic"},
      {"de", "nav.series", "Serien"},
      {"en", "nav.series", "Series"},
      {"de", "player.next", "Nächste Folge"},
      {"en", "player.next", "Next episode"},
      {"en", "home.titel", "home.titel"},
      {"de", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.language, c.key), c.want) << c.language << " " << c.key;
}

TEST(Language, FromAcceptLanguage) {
  struct Case {
    std::string_view header, language;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "de"},
           {"en", "en"},
           {"EN-gb", "en"},
           {"en-US,en;q=0.9,de;q=0.8", "en"},
           {"de-AT, en;q=0.9", "de"},
           {"fr-FR,fr;q=0.9,en;q=0.6,de;q=0.7", "de"},  // by weight, not by order
           {"en;q=0.5, de;q=0.5", "en"},                // a tie: the first
           {"de;q=0, en;q=0.1", "en"},                  // 0: not wanted at all
           {"en;q=0", "de"},
           {"fr, *", "de"},
           {"english, deutsch", "de"},  // neither is a language tag of the two
           {"en;q=abc, de;q=0.2", "de"},
           {"en;q=2", "de"},
           {"en ; Q=0.3 , de;q=0.2", "en"},
           {"en;level=1;q=0.8,de;q=0.9", "de"},
           {",,;q=,en", "en"},
       }) {
    EXPECT_EQ(language_for(c.header), c.language) << c.header;
  }
}

TEST(Format, Bytes) {
  struct Case {
    std::int64_t n;
    std::string_view want;
  };
  // The unit is chosen before rounding: 1048575 is still below one MiB and prints as 1024.0 KiB.
  // TiB is the last unit, and negative sizes stay in bytes.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5000, "-5000 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627776, "1.0 TiB"},
      {2048LL * 1099511627776, "2048.0 TiB"},
      {INT64_MAX, "8388608.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.want) << c.n;
}

TEST(Format, Durations) {
  struct Case {
    double seconds;
    std::string_view language, want;
  };
  const Case cases[] = {
      // Under a minute in seconds, so that a short clip does not read as nothing.
      {0, "de", "0 Sek."},       {45, "de", "45 Sek."},     {59.9, "en", "59 sec"},
      {60, "de", "1 Min."},      {60, "en", "1 min"},       {3599.9, "de", "59 Min."},
      {3600, "de", "1:00 Std."}, {3900, "en", "1:05 hrs"},  {5400, "de", "1:30 Std."},
      {5400, "en", "1:30 hrs"},  {5400, "EN", "1:30 Std."}, {90061, "de", "25:01 Std."},
      {-59, "de", "-59 Sek."},   {-120, "en", "-2 min"},    {1e300, "en", "2562047:47 hrs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration_language(c.seconds, c.language), c.want) << c.seconds;
  }
}

TEST(Format, DatesInLocalTime) {
  EXPECT_EQ(format_date(0), "\u2013");
  // The same instant is a different day east and west of Greenwich. (The zone is set while no
  // other thread runs.)
  // NOLINTBEGIN(concurrency-mt-unsafe)
  const char* old = std::getenv("TZ");
  // Copied because setenv() may invalidate the pointer that getenv() returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // 20:00 UTC is 05:00 on the next day in Tokyo, but 15:00 on the same day in New York.
  EXPECT_EQ(format_date(1709596800 + 20 * 3600), "06.03.2024");  // 2024-03-05 20:00 UTC
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(format_date(1709596800 + 20 * 3600), "05.03.2024");
  EXPECT_EQ(format_date(-86400 * 365).size(), 10u);
  // An unset TZ has to be removed again, since an empty one would select UTC.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // NOLINTEND(concurrency-mt-unsafe)
}

TEST(Format, Compatibility) {
  struct Case {
    std::string_view codec, container, language, want;
  };
  // Case is ignored, but the whole string must match: a list containing mp4 is not "mp4", and
  // "h264 " with a trailing space is an unknown codec.
  const Case cases[] = {
      {"H264", "MP4", "de", "Direct Play wahrscheinlich"},
      {"av1", "webm", "en", "Direct Play likely"},
      {"vp9", "mov", "en", "Direct Play likely"},
      {"h264", "matroska", "en", "Remux may be required"},
      {"h264", "mov,mp4,m4a,3gp,3g2,mj2", "de", "Remux könnte erforderlich sein"},
      {"hevc", "mp4", "de", "Remux könnte erforderlich sein"},
      {"vp9", "matroska", "en", "Browser compatibility uncertain"},
      {"", "", "de", "Browser-Kompatibilität unsicher"},
      {"h264 ", "mp4", "en", "Browser compatibility uncertain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatibility_language(c.codec, c.container, c.language), c.want)
        << c.codec << "/" << c.container;
  }
}

}  // namespace
}  // namespace telvaro::i18n
