// The titles a name gives besides its series: an episode's own title and a film's title and
// year, each line a name (or a path below the library folder) and what it must read as.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filenameparser/filenameparser.hpp"

namespace telvaro::filenameparser {
namespace {

struct EpisodeCase {
  std::string name;
  std::string episode_title;
};

struct FilmCase {
  std::string name;
  std::string title;
  std::int32_t year;
};

void expect_episode_titles(const std::vector<EpisodeCase>& cases) {
  for (const auto& c : cases) {
    const ParsedName p = parse(c.name);
    EXPECT_EQ(p.episode_title, c.episode_title) << "name: " << c.name;
    EXPECT_EQ(p.parsed_title, "") << "name: " << c.name;
  }
}

void expect_films(const std::vector<FilmCase>& cases) {
  for (const auto& c : cases) {
    const ParsedName p = parse(c.name);
    EXPECT_EQ(p.parsed_title, c.title) << "name: " << c.name;
    EXPECT_EQ(p.parsed_year, c.year) << "name: " << c.name;
    EXPECT_EQ(p.episode_title, "") << "name: " << c.name;
  }
}

TEST(Titles, EpisodeTitleStandsBetweenTheEpisodeAndTheReleaseWords) {
  expect_episode_titles({
      {"Northern.Lights.S01E05.Tiger.and.Dragon.1080p.WEB-DL.x264-GRP.mkv", "Tiger and Dragon"},
      {"Better.Call.Saul.S06E13.Saul.Gone.2160p.NF.WEB-DL.DDP5.1.HDR.HEVC-CMRG.mkv", "Saul Gone"},
      {"Show - S05E16 - Felina.mkv", "Felina"},
      {"Show - 2x05 - Episode Name [HDTV].avi", "Episode Name"},
      {"Show.Name.S01.E05.Title.720p.mkv", "Title"},
      {"Attack on Titan - Episode 3 - A Dim Light Amid Despair / Humanity's Comeback.mkv",
       "A Dim Light Amid Despair"},
      {"Treme.1x03.Right.Place,.Wrong.Time.HDTV.XviD-NoTV.avi", "Right Place, Wrong Time"},
      {"Shows/Kaamelott - Livre V - Ep 23 - Le Forfait.avi", "Le Forfait"},
      {"BBC The Story of China 1 of 6 - Ancestors CC HDTV x264 AC3 2.0 720p.mkv", "Ancestors"},
      // Fan releases: after a bare number, and after a number with a point.
      {"[Grp] Oreshura #01v2 - The Start Of High School Life [BD, 720p] [211375E6].mkv",
       "The Start Of High School Life"},
      {"[Grp] Sora no Woto - 07.5 - Drinking Party (BD 1080p AAC) [F7DF16F7].mkv",
       "Drinking Party"},
      {"The.Animatrix.08.A.Detective.Story.720p.BluRay.DTS.x264-ESiR.mkv", "A Detective Story"},
      // Past the further numbers of a double episode or a range.
      {"Show.S01E01E02.Two.Parts.720p.mkv", "Two Parts"},
      {"Show.S01E01-E02.Two.Parts.720p.mkv", "Two Parts"},
      {"Show Name - 1x02-03-04 - My Ep Name.mkv", "My Ep Name"},
      {"Show Name - S01E02 - S01E03 - Ep Name.mkv", "Ep Name"},
      // Below a season folder the words after a leading number are the episode's own.
      {"Show/Season 1/01 - Pilot.mkv", "Pilot"},
      {"Show/Season 06/E13 - The Title.mkv", "The Title"},
      // A release folder's reading names the episode of an opaque file.
      {"Beyond.S01E02.Tempus.Fugit.720p.WEBRip.x264-BTW/gNWDXow11s7E0X7GTDrZ.mkv", "Tempus Fugit"},
      // No title: release words, a group, a bracket pair or a year follow at once.
      {"Northern.Lights.S02E01.1080p.WEB-DL.x264-GRP.mkv", ""},
      {"Show.S01E02-GRP.mkv", ""},
      {"Show.S01E02.REPACK.720p.mkv", ""},
      {"Dark.S03E08.German.DL.1080p.WEB.x264-WvF.mkv", ""},
      {"Dexter.S08E12.FINAL.MULTi.1080p.BluRay.x264-MiND.mkv", ""},
      {"[Grp] Title - 05 [720p].mkv", ""},
      {"Show.S01E02.2019.mkv", ""},
      {"Show.S01E02.mkv", ""},
  });
}

TEST(Titles, FilmsGiveTheirTitleAndYear) {
  expect_films({
      {"Paper.Moons.2008.1080p.BluRay.x264-GRP.mkv", "Paper Moons", 2008},
      {"Paper Moons (2008).mkv", "Paper Moons", 2008},
      {"FROZEN [2010] LiMiTED DVDRip H262 AAC[ ENG SUBS]-MANTESH.mkv", "FROZEN", 2010},
      {"Suicide Squad EXTENDED (2016) 2160p 4K UltraHD Blu-Ray x265.mkv", "Suicide Squad", 2016},
      {"Some.Movie.720p.BluRay.x264-GRP.mkv", "Some Movie", 0},
      {"Evangelion_1.11_You_Are_(Not)_Alone_(2009)_[1080p,BluRay,x264]_-_THORA.mkv",
       "Evangelion 1.11 You Are (Not) Alone", 2009},
      {"[Grp] Title [720p].mkv", "Title", 0},
      // The first of two years is the title's own.
      {"Blade.Runner.2049.2017.1080p.BluRay.x264-GRP.mkv", "Blade Runner 2049", 2017},
      {"2001.A.Space.Odyssey.1968.1080p.mkv", "2001 A Space Odyssey", 1968},
      {"Film Name , A (2001).mkv", "A Film Name", 2001},
      // A colour space is no year; a renamer's group in front is no part of the title.
      {"Captain.America.HDR.1080p.HEVC.10bit.BT.2020.DTS-HD-GRP.mkv", "Captain America", 0},
      {"ulshd-the.right.stuff.1983.multi.1080p.bluray.x264.mkv", "the right stuff", 1983},
      // An opaque file takes its release folder's title.
      {"Paper.Moons.2008.1080p.BluRay.x264-GRP/abc123.mkv", "Paper Moons", 2008},
      {"Movies/Alice in Wonderland DVDRip.XviD-DiAMOND/dmd-aw.avi", "Alice in Wonderland", 0},
      // A name a person wrote, without year or release words, gives nothing; nor does an
      // episode or a season.
      {"Omas Geburtstag.mkv", "", 0},
      {"holiday_video.mp4", "", 0},
      {"Urlaub/Strand.mkv", "", 0},
      {"Show.S02.1080p.BluRay.x264-GRP.mkv", "", 0},
  });
}

}  // namespace
}  // namespace telvaro::filenameparser
