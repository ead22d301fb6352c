// The series pages of the real program over a scanned library laid out like a real one: three
// series in folders (one with specials, one spelt two ways, one numbered by episode alone) and
// a film in a folder of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "main/server.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using telvaro::testing::RunningServer;
using telvaro::testing::TempDir;
using telvaro::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace fixtures = telvaro::testing::fixtures;
namespace database = telvaro::database;

// The counts expected below follow from these names: Dark has four episodes and one special, shown
// as 5 episodes but only 2 seasons, since the specials are not counted as one. The episodes stand
// out of order here, while the pages must list them in order.
constexpr const char* kLayout[] = {
    "TV/Dark/Season 1/Dark.S01E02.Lies.720p.WEB.x264-GRP.mp4",
    "TV/Dark/Season 1/Dark.S01E01.Secrets.720p.WEB.x264-GRP.mp4",
    "TV/Dark/Season 1/Dark.S01E03.Past.and.Present.720p.WEB.x264-GRP.mp4",
    "TV/Dark/Season 2/Dark.S02E01.Beginnings.and.Endings.720p.WEB.x264-GRP.mp4",
    "TV/Dark/Specials/Dark.S00E01.Making.Of.mp4",
    "TV/The Expanse/The.Expanse.S01E02.720p.HDTV.x264-KILLERS.mp4",
    "TV/The Expanse/the.expanse.s01e01.720p.web.h264-other.mp4",
    "Anime/[Grp] Sousou no Frieren - 10 [1080p].mp4",
    "Anime/[Grp] Sousou no Frieren - 02 [1080p].mp4",
    "Anime/[Grp] Sousou no Frieren - 01 [1080p].mp4",
    "Movies/Heat (1995)/Heat.1995.1080p.BluRay.x264-GRP.mp4",
};

// Every match of the first group of `pattern` in `text`, in order.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  // The iterator keeps a pointer to the regex and positions in the text, so both must outlive the
  // loop; a temporary regex would not do. The pattern needs at least one group, as group 1 is what
  // is collected.
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// One library, scanned once for all tests of the suite; only the test of the playback state
// changes it.
class SeriesPages : public ::testing::Test {
 protected:
  // Runs once before the first test. A failing step returns early and leaves library_scanned
  // false, on which SetUp then fails every test with the server's log as the message.
  static void SetUpTestSuite() {
    shared_dir = new TempDir;
    for (const char* name : kLayout) {
      const std::string path = shared_dir->file(std::string("lib/") + name);
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(fixtures::h264_aac_mp4(), path);
    }
    // The language is set because the tests look for the German labels.
    shared_server =
        new RunningServer(*shared_dir, "libraries = [\"" + shared_dir->file("lib") +
                                           "\"]\nscan_interval = \"0s\"\nthumbnail_count = 1\n"
                                           "scan_workers = 2\nwatch_libraries = false\n"
                                           "language = \"de\"\n");
    if (!shared_server->start()) return;
    auto started = shared_server->request("POST", "/api/scan");
    if (!started || started->status != 202) return;
    // Status 202 only says that the scan was accepted. It goes on in the background, so the pages
    // may be read only after the log reports its end.
    library_scanned = wait_until([&] {
      return shared_server->stderr_text().find("msg=\"scan complete\"") != std::string::npos;
    });
    shared_server->scan_status_when_idle();
  }

  static void TearDownTestSuite() {
    // The server goes first, because it works in the folder that the next line gives up.
    delete shared_server;
    delete shared_dir;
  }

  void SetUp() override { ASSERT_TRUE(library_scanned) << shared_server->stderr_text(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without an
  // answer it returns an empty text, so the caller's searches for content fail instead of reading
  // a missing reply.
  std::string page(const std::string& target, int status = 200) {
    auto reply = shared_server->request("GET", target);
    EXPECT_TRUE(reply) << target;
    if (!reply) return "";
    EXPECT_EQ(reply->status, status) << target << "\n" << reply->body;
    return reply->body;
  }

  // The id of the video whose file name starts with `name`.
  std::string id_of(const std::string& name) {
    auto db = database::open(shared_dir->file("data/library.db"), 0);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return "";
    std::string id;
    const std::string pattern = name + "%";
    (void)(*db)->query(telvaro::core::Context::background(),
                       "SELECT id FROM videos WHERE filename LIKE ?", {std::string_view(pattern)},
                       [&](const database::Row& r) { id = std::to_string(r.int64(0)); });
    EXPECT_FALSE(id.empty()) << name;
    return id;
  }

  void progress(const std::string& id, double position, bool watched) {
    // Doubled braces stand for single ones in fmt: 2.5 and true become
    // {"position":2.5,"watched":true}. Any 2xx status is accepted. A failed ASSERT here leaves
    // only this helper, and the test itself goes on.
    auto reply = shared_server->request(
        "PUT", "/api/videos/" + id + "/progress", {{"Content-Type", "application/json"}},
        fmt::format(R"({{"position":{},"watched":{}}})", position, watched ? "true" : "false"));
    ASSERT_TRUE(reply && reply->status / 100 == 2) << (reply ? reply->body : "no answer");
  }

  static inline TempDir* shared_dir = nullptr;
  static inline RunningServer* shared_server = nullptr;
  static inline bool library_scanned = false;
};

TEST_F(SeriesPages, ListShowsEachSeriesOnceAndLeavesTheFilmOut) {
  const std::string list = page("/series");
  EXPECT_THAT(list, HasSubstr(R"(<a href="/series">Serien</a>)"));
  // The raw string needs the delimiter re, because the pattern itself contains a closing
  // parenthesis followed by a quote. The key in the link is the name in lower case without dots or
  // spaces, so "The.Expanse" and "the.expanse" meet in one series.
  EXPECT_THAT(all(list, R"re(<a class="card" href="/series/([^"]+)")re"),
              ElementsAre("dark", "sousounofrieren", "theexpanse"));
  EXPECT_THAT(all(list, R"(<span class="card-title">([^<]+)<)"),
              ElementsAre("Dark", "Sousou no Frieren", "The Expanse"));
  EXPECT_THAT(all(list, R"(<span class="card-meta">([^<]+)<)"),
              ElementsAre("5 Folgen · 2 Staffeln", "3 Folgen · 1 Staffel", "2 Folgen · 1 Staffel"));
  EXPECT_THAT(list, Not(HasSubstr("Heat")));
  EXPECT_THAT(list, HasSubstr("<title>Serien · Telvaro</title>"));

  // An unknown series is the ordinary 404; so is a page number beyond the last a redirect.
  EXPECT_EQ(page("/series/nosuchshow", 404), "404 page not found\n");
  // The film is in the library, but it has no series page either.
  EXPECT_EQ(page("/series/heat", 404), "404 page not found\n");
  auto beyond = shared_server->request("GET", "/series?page=9");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 303);
  EXPECT_EQ(beyond->header("Location"), "/series");
}

TEST_F(SeriesPages, SeriesPageOrdersSeasonsAndEpisodesAndGoesOnAfterTheLastWatched) {
  std::string dark = page("/series/dark");
  // The specials, numbered as season 0, come before the first season.
  EXPECT_THAT(all(dark, R"(<h2 id="season-\d+">([^<]+)<)"),
              ElementsAre("Specials", "Staffel 1", "Staffel 2"));
  EXPECT_THAT(all(dark, R"(<span class="episode-label">([^<]+)<)"),
              ElementsAre("E01", "S01E01", "S01E02", "S01E03", "S02E01"));
  const auto ids = all(dark, R"re(<a class="episode-play" href="/watch/(\d+)")re");
  // The ids are in page order: 0 is the special, 1 to 3 are season 1 and 4 is S02E01. A shorter
  // list has to stop the test here, as the lines below index into it.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[1], id_of("Dark.S01E01"));
  // With nothing watched yet, the button leads to S01E01 and not to the special, although that
  // stands first on the page.
  EXPECT_THAT(dark, HasSubstr(R"(href="/watch/)" + ids[1] + R"(">▶ Weiter mit S01E01</a>)"));
  EXPECT_THAT(page("/series/sousounofrieren"), HasSubstr("<h2 id=\"season-0\">Folgen</h2>"));

  // Episodes 1 and 2 watched: on with 3; two marks.
  progress(ids[1], 2.5, true);
  progress(ids[2], 2.5, true);
  dark = page("/series/dark");
  EXPECT_THAT(dark, HasSubstr(R"(href="/watch/)" + ids[3] + R"(">▶ Weiter mit S01E03</a>)"));
  EXPECT_EQ(all(dark, R"re(<span class="episode-mark" title="(Gesehen)">)re").size(), 2u);
  EXPECT_THAT(dark, HasSubstr("2/5 gesehen"));

  // Episode 3 started: the resume position shows, and 3 is still the one to go on with.
  progress(ids[3], 1.5, false);
  dark = page("/series/dark");
  // The position of 1.5 seconds is shown cut to whole seconds, as 0:01.
  EXPECT_THAT(dark, HasSubstr("Fortsetzen bei 0:01"));
  EXPECT_THAT(dark, HasSubstr("Weiter mit S01E03"));

  // The same at the series' own spelling and in the list's counts.
  EXPECT_THAT(page("/series"), HasSubstr("2/5 gesehen"));
}

TEST_F(SeriesPages, PlayerOffersTheNextEpisodeOnlyWhereThereIsOne) {
  const std::string third = page("/watch/" + id_of("Dark.S01E03"));
  EXPECT_THAT(
      third, HasSubstr(R"(data-href="/watch/)" + id_of("Dark.S02E01") + R"(" aria-live="polite")"));
  EXPECT_THAT(third,
              HasSubstr(R"(<p class="next-title">Dark · S02E01 · Beginnings and Endings</p>)"));
  EXPECT_THAT(third, HasSubstr("Nächste Folge"));
  for (const char* last : {"Dark.S02E01", "Heat.1995", "[Grp] Sousou no Frieren - 10"}) {
    EXPECT_THAT(page("/watch/" + id_of(last)), Not(HasSubstr("next-episode"))) << last;
  }
}

// The cards name what the file names read as, the series page the episodes' own titles beside
// their labels, and the detail page keeps the title, which is still the file name.
TEST_F(SeriesPages, PagesNameVideosByWhatTheirFileNamesRead) {
  const std::string home = page("/");
  // The library's grid, after the rows to go on with that earlier tests of the suite may fill.
  const std::size_t grid = home.find(R"(<p class="count">)");
  ASSERT_NE(grid, std::string::npos);
  EXPECT_THAT(
      all(home.substr(grid), R"(<span class="card-title">([^<]+)<)"),
      ::testing::UnorderedElementsAre(
          "Dark · S01E01 · Secrets", "Dark · S01E02 · Lies", "Dark · S01E03 · Past and Present",
          "Dark · S02E01 · Beginnings and Endings", "Dark · E01 · Making Of",
          "The Expanse · S01E02", "the expanse · S01E01", "Sousou no Frieren · E01",
          "Sousou no Frieren · E02", "Sousou no Frieren · E10", "Heat (1995)"));
  // The image's text is the card's name.
  EXPECT_THAT(home, HasSubstr(R"(alt="Dark · S01E02 · Lies")"));
  // A search finds a video by the name on its card and by its file name.
  for (const char* search : {"/?q=Past+and+Present", "/?q=Dark.S01E03"}) {
    EXPECT_THAT(all(page(search), R"(<span class="card-title">([^<]+)<)"),
                ElementsAre("Dark · S01E03 · Past and Present"))
        << search;
  }

  const std::string dark = page("/series/dark");
  EXPECT_THAT(
      all(dark, R"(<span class="episode-title">([^<]*)<)"),
      ElementsAre("Making Of", "Secrets", "Lies", "Past and Present", "Beginnings and Endings"));
  EXPECT_THAT(all(page("/series/theexpanse"), R"(<span class="episode-title">([^<]*)<)"),
              ElementsAre("", ""));

  const std::string detail = page("/video/" + id_of("Dark.S01E02"));
  EXPECT_THAT(detail, HasSubstr("<h1>Dark.S01E02.Lies.720p.WEB.x264-GRP</h1>"));
}

}  // namespace
