// The names the pages show for videos: file names as a scan reads and stores them, and what the
// library page and the series page make of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filenameparser/filenameparser.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"

namespace telvaro::library {
namespace {

// A video as a scan stores the file at `path` (below the library folder).
Video scanned(const std::string& path) {
  Video v;
  v.path = "/media/" + path;
  v.filename = path.substr(path.rfind('/') + 1);
  v.title = title_of_name(v.filename);
  const auto parsed = filenameparser::parse(path);
  v.parsed_series = parsed.parsed_series;
  v.parsed_season = parsed.parsed_season;
  v.parsed_episode = parsed.parsed_episode;
  v.episode_title = parsed.episode_title;
  v.parsed_title = parsed.parsed_title;
  v.parsed_year = parsed.parsed_year;
  return v;
}

struct NameCase {
  std::string path;
  std::string library;  // the card of the library page
  std::string series;   // beside the label on the series page
};

TEST(DisplayName, ReadableFileNamesShowWhatTheyName) {
  const std::vector<NameCase> cases = {
      // Episodes: the series, the label and the episode's own title when the name gives one.
      {"Northern.Lights.S02E01.1080p.WEB-DL.x264-GRP.mkv", "Northern Lights · S02E01", ""},
      {"Northern.Lights.S01E05.Tiger.and.Dragon.1080p.WEB-DL.x264-GRP.mkv",
       "Northern Lights · S01E05 · Tiger and Dragon", "Tiger and Dragon"},
      {"Show Name - 1x02-03-04 - My Ep Name.mkv", "Show Name · S01E02 · My Ep Name", "My Ep Name"},
      {"Dark/Season 1/01 - Secrets.mkv", "Dark · S01E01 · Secrets", "Secrets"},
      {"Beyond.S01E02.Tempus.Fugit.720p.WEBRip.x264-BTW/gNWDXow11s7E0X7GTDrZ.mkv",
       "Beyond · S01E02 · Tempus Fugit", "Tempus Fugit"},
      // Numbered by episode alone.
      {"[SubsPlease] Sousou no Frieren - 12 (1080p) [0A1B2C3D].mkv", "Sousou no Frieren · E12", ""},
      {"[Grp] Oreshura #01v2 - The Start Of High School Life [BD, 720p] [211375E6].mkv",
       "Oreshura · E01 · The Start Of High School Life", "The Start Of High School Life"},
      // Films: the title and the year when there is one.
      {"Paper.Moons.2008.1080p.BluRay.x264-GRP.mkv", "Paper Moons (2008)",
       "Paper.Moons.2008.1080p.BluRay.x264-GRP"},
      {"Movies/Heat (1995)/Heat.1995.1080p.BluRay.x264-GRP.mkv", "Heat (1995)",
       "Heat.1995.1080p.BluRay.x264-GRP"},
      {"Some.Movie.720p.BluRay.x264-GRP.mkv", "Some Movie", "Some.Movie.720p.BluRay.x264-GRP"},
      {"Paper.Moons.2008.1080p.BluRay.x264-GRP/abc123.mkv", "Paper Moons (2008)", "abc123"},
      // What the reader cannot read, or what a person named, stays the title.
      {"Omas 80. Geburtstag.mkv", "Omas 80. Geburtstag", "Omas 80. Geburtstag"},
      {"Show.S02.1080p.BluRay.x264-GRP.mkv", "Show.S02.1080p.BluRay.x264-GRP",
       "Show.S02.1080p.BluRay.x264-GRP"},
      {"The.Daily.Show.2014.10.31.720p.HDTV.x264-GRP.mkv",
       "The.Daily.Show.2014.10.31.720p.HDTV.x264-GRP",
       "The.Daily.Show.2014.10.31.720p.HDTV.x264-GRP"},
      {"Show.S03E00.720p.HDTV.x264-GRP.mkv", "Show.S03E00.720p.HDTV.x264-GRP",
       "Show.S03E00.720p.HDTV.x264-GRP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Video v = scanned(c.path);
    EXPECT_TRUE(title_from_file_name(v));
    EXPECT_EQ(display_name(v), c.library);
    EXPECT_EQ(title_in_series(v), c.series);
  }
}

TEST(DisplayName, ATitleSomeoneSetIsShownAsItIs) {
  for (const char* path : {"Northern.Lights.S01E05.Tiger.and.Dragon.1080p.WEB-DL.x264-GRP.mkv",
                           "Paper.Moons.2008.1080p.BluRay.x264-GRP.mkv"}) {
    SCOPED_TRACE(path);
    Video v = scanned(path);
    v.title = "Chosen";  // edited, or set by TMDB, AniDB or an NFO file
    EXPECT_FALSE(title_from_file_name(v));
    EXPECT_EQ(display_name(v), "Chosen");
    EXPECT_EQ(title_in_series(v), "Chosen");
  }
  // A title equal to the file name with its extension is no longer the scan's.
  Video v = scanned("Paper.Moons.2008.1080p.BluRay.x264-GRP.mkv");
  v.title = v.filename;
  EXPECT_EQ(display_name(v), v.filename);
}

}  // namespace
}  // namespace telvaro::library
