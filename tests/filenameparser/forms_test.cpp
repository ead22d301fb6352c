// The name forms the reader knows, one table per form: each line a name (or a path below the
// library folder) and what it must read as.

#include <gtest/gtest.h>

#include <string>

#include "expect_names.hpp"

namespace telvaro::filenameparser {

namespace {

TEST(Forms, WordsJoinedByUnderscores) {
  expect_all({
      {"[Grp]_Title_Words_10_v2_[DVD][h264][C83D206B].mkv", {"Title Words", 0, 10, "Grp", ""}},
      {"[Grp]_Title_Words_-_10_[720p].mkv", {"Title Words", 0, 10, "Grp", "720p"}},
      {"Title_Words_[01_of_24]_[ru_jp]_[some_tags].mkv", {"Title Words", 0, 1, "some_tags", ""}},
      {"[Grp]_Title_Words_Ep07_[1080p,BluRay,x264].mkv", {"Title Words", 0, 7, "Grp", "1080p"}},
      {"Title_Words_Ep07_[1080p,BluRay,x264]_-_GRP.mkv", {"Title Words", 0, 7, "GRP", "1080p"}},
      {"Title_Words_S02E03_720p.mkv", {"Title Words", 2, 3, "", "720p"}},
      // Underscores around an ampersand stand for blanks in a group.
      {"[One_&_Two]_Title_-_03.mkv", {"Title", 0, 3, "One & Two", ""}},
  });
}

TEST(Forms, EpisodeNumbersInBrackets) {
  expect_all({
      {"[Grp] Title [Ep.24] [720p].mkv", {"Title", 0, 24, "Grp", "720p"}},
      {"Title [01].mkv", {"Title", 0, 1, "", ""}},
      {"[Grp] Title (9).mkv", {"Title", 0, 9, "Grp", ""}},
      {"[Grp][Title][11][x264][ABCD1234].mkv", {"Title", 0, 11, "Grp", ""}},
      {"\xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab [11].mkv",
       {"\xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab", 0, 11, "", ""}},
      // 【】 and （） bracket like [] and ().
      {"\xe3\x80\x90Grp\xe3\x80\x91Title [24\xef\xbc\x88"
       "END\xef\xbc\x89][720P].mkv",
       {"Title", 0, 24, "Grp", "720p"}},
      {"[Grp] Title - (05) [1080p].mkv", {"Title", 0, 5, "Grp", "1080p"}},
      // A bracketed year is no episode.
      {"[Grp] Title (2019) - 04 [720p].mkv", {"Title", 0, 4, "Grp", "720p"}},
  });
}

TEST(Forms, RangesReadTheirFirstEpisode) {
  expect_all({
      {"[Grp] Title 13-15 [1080p].mkv", {"Title", 0, 13, "Grp", "1080p"}},
      {"[Grp] Title - (01-04) [1080p].mkv", {"Title", 0, 1, "Grp", "1080p"}},
      {"[Grp]_Title_1-13_(1280x720_FLAC).mkv", {"Title", 0, 1, "Grp", "720p"}},
      {"[Grp] Title - 01v2-04 [BD].mkv", {"Title", 0, 1, "Grp", ""}},
      {"[Grp] Title - 01+02 [720p].mkv", {"Title", 0, 1, "Grp", "720p"}},
      {"[Grp] Title #1-4 (x264 AAC).mkv", {"Title", 0, 1, "Grp", ""}},
      {"Title.S03E01-02.720p.HDTV.x264-GRP.mkv", {"Title", 3, 1, "GRP", "720p"}},
      {"Title - 1x02-03-04 - Name.mkv", {"Title", 1, 2, "", ""}},
  });
}

TEST(Forms, SpecialsKeepTheirKindInTheSeries) {
  expect_all({
      {"[Grp] Title EX01 [720p].mkv", {"Title EX", 0, 1, "Grp", "720p"}},
      {"[Grp]_Title_OVA_01_[720p].mkv", {"Title OVA", 0, 1, "Grp", "720p"}},
      {"[Grp]_Title_OVA3.5_(1280x720).mkv", {"Title OVA", 0, 3, "Grp", "720p"}},
      {"[Grp] Title OP4a [720p].mkv", {"Title OP", 0, 4, "Grp", "720p"}},
      {"[Grp] Title ED2 (704x480 DVD).mkv", {"Title ED", 0, 2, "Grp", "480p"}},
      {"[Grp] Title - 02.5 [720p].mkv", {"Title", 0, 2, "Grp", "720p"}},
      {"[Grp] Title - OVA 2 [720p].mkv", {"Title - OVA", 0, 2, "Grp", "720p"}},
      {"[Grp] Title - Special 1 [720p].mkv", {"Title - Special", 0, 1, "Grp", "720p"}},
      // A kind word before a dash is part of the series; the number after the dash is the
      // episode.
      {"[Grp] Title OVA - 03 [720p].mkv", {"Title OVA", 0, 3, "Grp", "720p"}},
      // Without a number a trailing kind word goes; the rest names the series.
      {"[Grp] Title 3 - PV [ABCD1234].mkv", {"Title 3", 0, 0, "Grp", ""}},
      {"[Grp] Title ONA v2 [540p].mkv", {"Title", 0, 0, "Grp", "540p"}},
  });
}

TEST(Forms, SeasonWordsAndOrdinals) {
  expect_all({
      {"[Grp] Title 2nd Season - 03 [1080p].mkv", {"Title", 2, 3, "Grp", "1080p"}},
      {"[Grp]_Title_3rd_Season_-_00.mkv", {"Title", 3, 0, "Grp", ""}},
      {"[Grp] Title Second Season - 07.mkv", {"Title", 2, 7, "Grp", ""}},
      {"Title Saison VII Episode 4.mkv", {"Title", 7, 4, "", ""}},
      {"Title saison 2 episode 3.mkv", {"Title", 2, 3, "", ""}},
      {"Title Saison sept FRENCH.DVDRip.XviD-GRP.mkv", {"Title", 7, 0, "GRP", ""}},
      {"Title Staffel 3 Folge 4.mkv", {"Title", 3, 4, "", ""}},
      {"Title.Series.2.Episode.3.mkv", {"Title", 2, 3, "", ""}},
      {"Title.Part.1.of.3.mkv", {"Title", 0, 1, "", ""}},
      {"Title 3. Staffel - 04.mkv", {"Title", 3, 4, "", ""}},
      {"Title.-.Temporada.15.720p.HDTV.x264[Cap.1503]-GRP.mkv", {"Title", 15, 3, "GRP", "720p"}},
      {"Title.-.Temporada1.[HDTV][Cap.105].mkv", {"Title", 1, 5, "", ""}},
      {"[Grp] \xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab \xe7\xac\xac"
       "2\xe6\x9c\x9f \xe7\xac\xac"
       "05\xe8\xa9\xb1 [1080p].mkv",
       {"\xe3\x82\xbf\xe3\x82\xa4\xe3\x83\x88\xe3\x83\xab", 2, 5, "Grp", "1080p"}},
      {"[Grp] Title S2 - 04 [1080p].mkv", {"Title", 2, 4, "Grp", "1080p"}},
      {"[Grp] Title (Season 2) - 01.mkv", {"Title", 2, 1, "Grp", ""}},
      {"Title.S03.1080p.BluRay.x264-GRP.mkv", {"Title", 3, 0, "GRP", "1080p"}},
      {"Title.S01-S04.DVDRip.XviD-GRP.mkv", {"Title", 1, 0, "GRP", ""}},
      {"Title.Season.1.720p.mkv", {"Title", 1, 0, "", "720p"}},
      {"Title.1xAll-GRP.mkv", {"Title", 1, 0, "GRP", ""}},
      // A season word without a number is part of the title.
      {"[Grp] Title - The Last Season - 05 [720p].mkv",
       {"Title - The Last Season", 0, 5, "Grp", "720p"}},
  });
}

TEST(Forms, ThreeAndFourDigitSeasonEpisodes) {
  expect_all({
      {"Title.117.hdtv-grp.avi", {"Title", 1, 17, "grp", ""}},
      {"Title [401] Name.avi", {"Title", 4, 1, "", ""}},
      {"Title - 101 (01) - Name.avi", {"Title", 1, 1, "", ""}},
      {"Title.0307.PDTV-GRP.mkv", {"Title", 3, 7, "GRP", ""}},
      {"Title.S06xE01.avi", {"Title", 6, 1, "", ""}},
      {"Title.s03-x01.avi", {"Title", 3, 1, "", ""}},
      {"Title.S2014E11.720p.HDTV.x264-GRP.mkv", {"Title", 2014, 11, "GRP", "720p"}},
      {"Title 1940x01 Name.mkv", {"Title", 1940, 1, "", ""}},
      {"Title.2019.208.hdtv-grp.mkv", {"Title", 2, 8, "grp", ""}},
      // Large episode parts and fan releases keep the whole number.
      {"Title 445 VOSTFR.mkv", {"Title", 0, 445, "", ""}},
      {"[Grp] Title 225 [720p].mkv", {"Title", 0, 225, "Grp", "720p"}},
      {"[Grp] Title - 1071 (1080p).mkv", {"Title", 0, 1071, "Grp", "1080p"}},
      {"Title - 007 [Grp].mkv", {"Title", 0, 7, "Grp", ""}},
  });
}

TEST(Forms, Groups) {
  expect_all({
      // After a dash, with blanks around it or not, after the release's marks.
      {"Title.S01E02.720p.HDTV.x264 - GROUP.mkv", {"Title", 1, 2, "GROUP", "720p"}},
      {"Title.2015.2160p.UHD.BluRay.HEVC.7.1 -GRP.mkv", {"", 0, 0, "GRP", "2160p"}},
      {"Title_(2004)_[720p,HDTV,x264]-GRP.avi", {"", 0, 0, "GRP", "720p"}},
      {"Title.S01E02.720p.x264.-.Grp.mkv", {"Title", 1, 2, "Grp", "720p"}},
      // Written onto the last pair of marks, it wins over a leading group.
      {"[Grp] Title - 01 [720p]-ank.mkv", {"Title", 0, 1, "ank", "720p"}},
      // Blanks, ampersands, several words.
      {"[Big Group & Co] Title - 01 [720p].mkv", {"Title", 0, 1, "Big Group & Co", "720p"}},
      {"Title S01E02 (Some Fansub) [ABCD1234].mkv", {"Title", 1, 2, "Some Fansub", ""}},
      {"Title S01E10 [1080p - H264] DLMux By Some Group.mkv",
       {"Title", 1, 10, "Some Group", "1080p"}},
      {"Title.S01E02.HDTV.x264-Grp.Name.mkv", {"Title", 1, 2, "Grp.Name", ""}},
      // The last word after the marks, also without a dash.
      {"Title.2016.720p.WEB.GRP.mkv", {"", 0, 0, "GRP", "720p"}},
      {"Title 3x18 Name ITA HDTVMux x264 GrpName.mkv", {"Title", 3, 18, "GrpName", ""}},
      // What follows a group is not part of it.
      {"Title.S01E07.720p.HDTV.x264-GRP-xpost.mkv", {"Title", 1, 7, "GRP", "720p"}},
      {"Title.S01E07.1080p.WEB.H264-GRP-Obfuscated.mkv", {"Title", 1, 7, "GRP", "1080p"}},
      {"Title.S01E07.720p.bluray.x264-grp.sample.mkv", {"Title", 1, 7, "grp", "720p"}},
      {"Title.S01E01.720p.HDTV.x264-GRP.Dubbed.mkv", {"Title", 1, 1, "GRP", "720p"}},
      {"Title.S01E05.HDTV.x264-GRP.[ABC].mp4", {"Title", 1, 5, "GRP", ""}},
      {"Title.2009.DVDRip.XviD-GRP.[Site.com].avi", {"", 0, 0, "GRP", ""}},
      {"Title.FRENCH.DVDRip.XviD-GRP.par-www.site-name.com.avi", {"", 0, 0, "GRP", ""}},
      {"Title.S01E07.HDTV.XviD-GRP-English.[site.org.ru].avi", {"Title", 1, 7, "GRP", ""}},
      {"Title.S05.1080p.BluRay.x264-GRP.-.Dual.Audio.+.Legendas.mkv",
       {"Title", 5, 0, "GRP", "1080p"}},
      // A pair written onto a group is part of it, unless it names a site.
      {"Title (2009) S01E01 720p XviD-GRP[ABC].mkv", {"Title", 1, 1, "GRP[ABC]", "720p"}},
      {"Title.S01E01.720p.HDTV.x264-GRP[eztv.re].mkv", {"Title", 1, 1, "GRP", "720p"}},
      {"Title.S02E03.1080p.WEB.H264-GRP[TGx].mkv", {"Title", 2, 3, "GRP", "1080p"}},
      // A site's address in front is no part of the title.
      {"www.Site.com - Title.S01E01.720p.mkv", {"Title", 1, 1, "", "720p"}},
      {"[ www.Site.com ] Title.S01E01.mkv", {"Title", 1, 1, "", ""}},
      {"[Grp] Title - 01 [Uncensored][720p].mkv", {"Title", 0, 1, "Grp", "720p"}},
      // A renamer's lower-case group in front of a dotted name.
      {"grp-the.title.2016.1080p.bluray.x264.mkv", {"", 0, 0, "grp", "1080p"}},
      // No group: an episode title after a dash, a hyphenated title, release words only.
      {"Title - S05E16 - Name.mkv", {"Title", 5, 16, "", ""}},
      {"Title.-.1x01.-.Name.mkv", {"Title", 1, 1, "", ""}},
      {"Title [1x01] Name.avi", {"Title", 1, 1, "", ""}},
      {"Title-Name (2002).mkv", {"", 0, 0, "", ""}},
      {"Title.S06E12.720p.WEB-DL.Dual.Audio.Dublado.mkv", {"Title", 6, 12, "", "720p"}},
      {"Title.S06E05.1080p.WEBRip.Legenda.PT-BR.mkv", {"Title", 6, 5, "", "1080p"}},
      // A pair of release words with a word of its own is no group either.
      {"[Grp] Title - 01 [BD 1080p H.264 10-bit AAC][ABCD1234].mkv",
       {"Title", 0, 1, "Grp", "1080p"}},
  });
}

TEST(Forms, PictureSizesAndMarks) {
  expect_all({
      {"Title - 01 (1904x1072).mkv", {"Title", 0, 1, "", "1072p"}},
      {"Title - 01 [1280\xc3\x97"
       "720].mkv",
       {"Title", 0, 1, "", "720p"}},
      {"Title - 01 (1280*720).mkv", {"Title", 0, 1, "", "720p"}},
      {"Title - 01 [960x544].mkv", {"Title", 0, 1, "", "544p"}},
      {"Title - 01 (BDRip 1440x1080p x265).mkv", {"Title", 0, 1, "", "1080p"}},
      {"Title - 01 1080i.mkv", {"Title", 0, 1, "", "1080i"}},
      {"Title.S01E02.1440p.WEB.mkv", {"Title", 1, 2, "", "1440p"}},
      {"Title 05 (360p).mkv", {"Title", 0, 5, "", "360p"}},
      // A bare height in a pair of its own, among marks, or after the episode.
      {"[Grp] Title - 02 [720].mkv", {"Title", 0, 2, "Grp", "720p"}},
      {"[Grp] Title - 06 [1080.Hi10p][ABCD1234].mkv", {"Title", 0, 6, "Grp", "1080p"}},
      {"[Grp]Title_05_1080.BD.FLAC_[ABCD1234].mkv", {"Title", 0, 5, "Grp", "1080p"}},
      // Before the episode a bare height is the episode.
      {"Title - 1080 (720p).mkv", {"Title", 0, 1080, "", "720p"}},
  });
}

TEST(Forms, FoldersFillWhatTheNameLeavesOut) {
  expect_all({
      {"Series/Some Show/Season 6/Some Show - 6x03 - Name.mkv", {"Some Show", 6, 3, "", ""}},
      {"Show/Season 3/E13 - Title.mkv", {"Show", 3, 13, "", ""}},
      {"Show/SEASON-02/Show.S02E09.DVDRip.XviD-GRP/show.s02e09.dvdrip.xvid-grp.avi",
       {"show", 2, 9, "grp", ""}},
      {"Show/Saison 12 Fran\xc3\xa7"
       "ais/Show.12x08.FR.avi",
       {"Show", 12, 8, "", ""}},
      {"Show/Series 3/Show - 05.mkv", {"Show", 3, 5, "", ""}},
      {"Show/Specials/Episode 2.mkv", {"Show", 0, 2, "", ""}},
      // Below a season folder the title after a leading number is the episode's own.
      {"Show/Season 1/01 - Name.avi", {"Show", 1, 1, "", ""}},
      {"01 - Name.avi", {"Name", 0, 1, "", ""}},
      // A release folder around an opaque file name holds the whole reading.
      {"Show.S02E05.1080p.WEB-DL.x264-GRP/1a2b3c4d5e6f.mkv", {"Show", 2, 5, "GRP", "1080p"}},
      {"Show.S01E02.720p.WEB.h264-GRP-postbot/ab12cd34.mkv", {"Show", 1, 2, "GRP", "720p"}},
      {"Show.S02E05.1080p.WEB-DL.DD5.1.H.264.GRP/160725_02.mkv", {"Show", 2, 5, "GRP", "1080p"}},
      // A file that names the same episode with a title in front keeps the release's series.
      {"Show.S02E06.Name.1440p.WEBDL/Name - Show S2 (Ep 6) (English).mkv",
       {"Show", 2, 6, "", "1440p"}},
      // A film's release folder names its group.
      {"Film.2010.DVDRip.XviD-GRP/grp-flm.avi", {"", 0, 0, "GRP", ""}},
      // Numbered folders say nothing.
      {"0001/Show - 05.mkv", {"Show", 0, 5, "", ""}},
      {"0001/Season 2/E05.mkv", {"", 2, 5, "", ""}},
  });
}

// What a camera or phone names its recordings counts them: no series "IMG" with a thousand
// episodes. A name that only begins like one is read as usual.
TEST(Forms, CameraRecordingsAreNoEpisodes) {
  expect_all({
      {"Urlaub/DSC_0001.MOV", {"", 0, 0, "", ""}},
      {"IMG_1234.mp4", {"", 0, 0, "", ""}},
      {"Phone/IMG_20230101_123456.mp4", {"", 0, 0, "", ""}},
      {"MVI_0042.MOV", {"", 0, 0, "", ""}},
      {"DJI_0001.MP4", {"", 0, 0, "", ""}},
      {"DSCF1234.AVI", {"", 0, 0, "", ""}},
      {"GOPR0123.MP4", {"", 0, 0, "", ""}},
      {"PXL_20230101_123456789.mp4", {"", 0, 0, "", ""}},
      {"Imagine Me - 03.mkv", {"Imagine Me", 0, 3, "", ""}},
      {"Clip Show - 12.mkv", {"Clip Show", 0, 12, "", ""}},
  });
}

TEST(Forms, FilmsStayFilms) {
  expect_all({
      // A sequel's digit is part of the title.
      {"Title.2.German.DL.1080p.BluRay.x264-GRP.mkv", {"", 0, 0, "GRP", "1080p"}},
      {"Title.7.PDTV-GRP.mkv", {"", 0, 0, "GRP", ""}},
      {"[h265] title 2 1080p french ac3.mkv", {"", 0, 0, "", "1080p"}},
      // A number before the year is part of the title.
      {"Title 13 (1995).mkv", {"", 0, 0, "", ""}},
      {"Title_Name-(1999)-x02-60_Minutes-1996.mp4", {"", 0, 0, "", ""}},
      {"Film Name 2049 (2017) 4K [HDR].mkv", {"", 0, 0, "", "4k"}},
      // A year after an episode word or a bare number dates a film; an episode names its year
      // first.
      {"Title Episode 4 A Subtitle (1977).mkv", {"", 0, 0, "", ""}},
      {"Title.Name.10.Words.2011.720p.mkv", {"", 0, 0, "", "720p"}},
      {"Title (2011) Episode 4.mkv", {"Title", 0, 4, "", ""}},
      {"Title - 2 - Subtitle (2005).mkv", {"", 0, 0, "", ""}},
      // A fan release keeps its episode after a dash.
      {"Title.2.-.10.(2016).[Grp][WEBRip].mkv", {"Title 2", 0, 10, "Grp", ""}},
      // A number after "Part", "No." or "Movie" belongs to the title.
      {"Title.Part.3.HDTV.XViD-GRP.mkv", {"", 0, 0, "GRP", ""}},
      // In a film folder only an episode form makes an episode.
      {"Movies/Title 21 Name.mkv", {"", 0, 0, "", ""}},
      {"Movies/Title (2007)/[Grp] Title [H264].mkv", {"", 0, 0, "Grp", ""}},
      {"Movies/Some Show S01E02.mkv", {"Some Show", 1, 2, "", ""}},
      // A fan release without an episode names its series, unless a year says it is a film.
      {"[Grp] Title [BD][720p].mkv", {"Title", 0, 0, "Grp", "720p"}},
      {"[Grp] Title (2016) [BD 1080p].mkv", {"", 0, 0, "Grp", "1080p"}},
      {"Title (2010)/[Grp] Title [1080p].mkv", {"", 0, 0, "Grp", "1080p"}},
      // A dated show names its series and no episode.
      {"Title.Name.2014.10.31.HDTV.XviD-GRP.avi", {"Title Name", 0, 0, "GRP", ""}},
      {"Title - 2010-11-23 - Name.mkv", {"Title", 0, 0, "", ""}},
      {"Title.Name.31.10.2014.HDTV.mkv", {"Title Name", 0, 0, "", ""}},
  });
}

}  // namespace
}  // namespace telvaro::filenameparser
