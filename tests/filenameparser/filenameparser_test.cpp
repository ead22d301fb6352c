#include "filenameparser/filenameparser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_names.hpp"

namespace telvaro::filenameparser {

namespace {

TEST(Parse, ReadsTheUsualNamingSchemes) {
  expect_all({
      // A scene release's group follows the last hyphen after its marks.
      {"Show.Name.S01E02.1080p.WEB-DL.x264-GROUP.mkv", {"Show Name", 1, 2, "GROUP", "1080p"}},
      {"The.Office.S2E3 [Group].mp4", {"The Office", 2, 3, "Group", ""}},
      {"Show_Name_1x05.avi", {"Show Name", 1, 5, "", ""}},
      {"My Show Episode 12.mp4", {"My Show", 0, 12, "", ""}},
      {"Show.Name.Ep.05.4K.mkv", {"Show Name", 0, 5, "", "4k"}},
      // The leading pair names the group; the trailing one only repeats the quality.
      {"[SubGroup] Show Title - 07 [720p].mkv", {"Show Title", 0, 7, "SubGroup", "720p"}},
      // "_-_" separates like " - ".
      {"Anime_-_03_[1080p]_[Fansub].mkv", {"Anime", 0, 3, "Fansub", "1080p"}},
      // A pair of marks is no group.
      {"Movie (2019) 2160p [HDR].mkv", {"", 0, 0, "", "2160p"}},
      {"Show.S01E01E02.mkv", {"Show", 1, 1, "", ""}},
      // The S needs a separator in front of it.
      {"ShowS01E02.mkv", {"", 0, 0, "", ""}},
      // More than four episode digits is no episode.
      {"Show.S01E01234.mkv", {"", 0, 0, "", ""}},
      // A quality mark is never an episode number.
      {"Show - 1080p.mkv", {"", 0, 0, "", "1080p"}},
      // A year is no episode number.
      {"Series - 2019 - 03.mkv", {"Series", 0, 3, "", ""}},
  });
}

TEST(Parse, FanReleasesKeepTheirGroupOutOfTheSeries) {
  expect_all({
      {"[SubGroup] Show Title - 07 [1080p].mkv", {"Show Title", 0, 7, "SubGroup", "1080p"}},
      {"[SubGroup] Show Title - 07 [ 4K ].mkv", {"Show Title", 0, 7, "SubGroup", "4k"}},
      {"[Group]_Show_Title_S01E05_[720p].mkv", {"Show Title", 1, 5, "Group", "720p"}},
      {"  [Group] Show 2x03 [480P]", {"Show", 2, 3, "Group", "480p"}},
      // A trailing pair of marks only is no group either; a trailing pair with anything else is.
      {"[SubGroup] Show Title - 07 [1080p HEVC].mkv", {"Show Title", 0, 7, "SubGroup", "1080p"}},
      {"[SubGroup] Show Title - 07 [Other].mkv", {"Show Title", 0, 7, "Other", ""}},
      // Only a quality mark in both pairs: no group at all.
      {"[720p] Show - 03 [720p].mkv", {"Show", 0, 3, "", "720p"}},
      {"Show Title - 07 [720p].mkv", {"Show Title", 0, 7, "", "720p"}},
      // Without a trailing pair the leading one names the group.
      {"[SubGroup] Show Title - 07.mkv", {"Show Title", 0, 7, "SubGroup", ""}},
      // Nothing but the pair before the episode: the series is unknown.
      {"[SubGroup] - 07.mkv", {"", 0, 7, "SubGroup", ""}},
      // Brackets further in belong to the title.
      {"Show [US] - 02.mkv", {"Show [US]", 0, 2, "", ""}},
  });
}

TEST(Parse, QualityMarksAreNeverEpisodeNumbers) {
  expect_all({
      {"Show - 4K.mkv", {"", 0, 0, "", "4k"}},
      {"Show - 720P [Group].mkv", {"", 0, 0, "Group", "720p"}},
      {"Show Ep 480p.mkv", {"", 0, 0, "", "480p"}},
      {"Show 2x1080p.mkv", {"", 0, 0, "", "1080p"}},
      // The search goes on past the quality mark to a real episode number; the title ends
      // at the mark.
      {"Show - 1080p - 05.mkv", {"Show", 0, 5, "", "1080p"}},
      {"Show.Ep.2160p.Ep.3.mkv", {"Show", 0, 3, "", "2160p"}},
      // Numbers that only look alike stay episodes.
      {"Show - 1080.mkv", {"Show", 0, 1080, "", ""}},
      {"Show - 1080i.mkv", {"", 0, 0, "", "1080i"}},
      {"Show - 0720p.mkv", {"", 0, 0, "", "720p"}},
      {"Show - 4 K.mkv", {"Show", 0, 4, "", ""}},
      // A line feed is white space like any other.
      {"Show\n - 1080p - 05.mkv", {"Show", 0, 5, "", "1080p"}},
  });
}

TEST(Parse, TakesTheLastPathElementAndCleansTheSeries) {
  expect_all({
      {"/media/tv/Show.Name.S03E10.mkv", {"Show Name", 3, 10, "", ""}},
      // A dot in a folder is no extension; a name without a dot stays whole.
      {"/media/tv.shows/Show - 03", {"Show", 0, 3, "", ""}},
      {"Show.S01E02.part.mkv", {"Show", 1, 2, "", ""}},
      {"__The__Show__ - (01).mkv", {"The Show", 0, 1, "", ""}},
      {"(The) Show_-_S01E01.mkv", {"(The) Show", 1, 1, "", ""}},
      {"Show\u3000Name\u00a0 - 01 [\u3000Group\u00a0].mkv", {"Show Name", 0, 1, "Group", ""}},
      // Bytes that are not UTF-8 are part of the name like any other.
      {"Caf\xe9.S01E02.mkv", {"Caf\xe9", 1, 2, "", ""}},
      {"show.s01e02.1080P.mkv", {"show", 1, 2, "", "1080p"}},
      {"Show.1x05x1080p.mkv", {"Show", 1, 5, "", "1080p"}},
      // An article after a comma goes in front, without the blank before the comma.
      {"Simpsons, The - S01E02.mkv", {"The Simpsons", 1, 2, "", ""}},
      {"Simpsons , The - S01E02.mkv", {"The Simpsons", 1, 2, "", ""}},
  });
}

TEST(Parse, SurvivesNamesOfOnlyDotsAndBrackets) {
  expect_all({
      {"", {}},
      {".", {}},
      {"..", {}},
      {"....", {}},
      {".mkv", {}},
      {"/", {}},
      {"[", {}},
      {"]", {}},
      {"[]", {}},
      {"[[]]", {}},
      {"[[x]]", {}},
      {"]]..[[", {}},
      {"[.]", {}},
      {"[x.y]", {"", 0, 0, "", ""}},
      {"[x.y].mkv", {"", 0, 0, "x.y", ""}},
      {"[ ].mkv", {}},
      {"[.] - 01.mkv", {"", 0, 1, "", ""}},
      {" - 01.mkv", {"", 0, 1, "", ""}},
      {"- _ [ ] ( ) - 01", {"", 0, 1, "", ""}},
  });
}

TEST(Parse, HandlesVeryLongNames) {
  const std::string title(100'000, 'a');
  expect_all({
      {title + ".S01E02.mkv", {title, 1, 2, "", ""}},
      {std::string(1'000'000, '.'), {}},
      {std::string(500'000, '[') + std::string(500'000, ']'), {}},
      {"[" + title + "]", {"", 0, 0, title, ""}},
  });
  // Every episode candidate is a quality mark: each one is passed over, in linear time.
  std::string name = "Show";
  for (int i = 0; i < 20'000; ++i) name += " - 1080p";
  EXPECT_EQ(five_values(parse(name)), (Expected{"", 0, 0, "", "1080p"}));
  EXPECT_EQ(five_values(parse(name + " - 12")), (Expected{"Show", 0, 12, "", "1080p"}));
}

}  // namespace
}  // namespace telvaro::filenameparser
