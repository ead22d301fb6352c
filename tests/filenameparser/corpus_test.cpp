// Release names as they are found in real libraries, with what a user expects to read from
// them: western scene and web releases, anime fan releases, names that only make sense with
// their folders, and films that must never read as episodes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "expect_names.hpp"

namespace telvaro::filenameparser {

namespace {

// Each case is a name followed by what must be read from it: series, season, episode, release
// group and resolution. A number that the name does not give is 0, and a missing group or
// resolution is an empty text, so "Show.Name.E23.720p.WEB.x264-GRP.mkv" has season 0 and episode
// 23.
TEST(Corpus, SceneAndWebReleases) {
  // The cases fix some choices that are easy to upset. Of several episodes the first counts:
  // S01E02E03 gives 2 and S10E17-E18 gives 17. A year behind the title is dropped, as in
  // "Doctor.Who.2005", but S2023E15 has 2023 as its season. A bracketed tag after the group is not
  // part of it, so "GROUP[rarbg]" gives "GROUP". The series keeps its own capitals, while 4K is
  // reported as "4k".
  expect_all({
      {"Show.Name.S01E02.720p.HDTV.x264-GROUP.mkv", {"Show Name", 1, 2, "GROUP", "720p"}},
      {"Show.S01E02.720p.HDTV-GROUP.mkv", {"Show", 1, 2, "GROUP", "720p"}},
      {"The.Expanse.S05E10.1080p.AMZN.WEB-DL.DDP5.1.H.264-NTb.mkv",
       {"The Expanse", 5, 10, "NTb", "1080p"}},
      {"Better.Call.Saul.S06E13.Saul.Gone.2160p.NF.WEB-DL.DDP5.1.HDR.HEVC-CMRG.mkv",
       {"Better Call Saul", 6, 13, "CMRG", "2160p"}},
      {"Severance.S02E01.Hello.Ms.Cobel.1080p.ATVP.WEB-DL.DDP5.1.Atmos.H.264-FLUX.mkv",
       {"Severance", 2, 1, "FLUX", "1080p"}},
      {"the.bear.s03e04.720p.web.h264-successfulcrab.mkv",
       {"the bear", 3, 4, "successfulcrab", "720p"}},
      {"Doctor.Who.2005.S13E01.1080p.BluRay.x264-SHORTBREHD.mkv",
       {"Doctor Who", 13, 1, "SHORTBREHD", "1080p"}},
      {"The.Office.US.S04E10.480p.DVDRip.XviD-SAiNTS.avi",
       {"The Office US", 4, 10, "SAiNTS", "480p"}},
      {"House.of.the.Dragon.S02E08.2160p.WEB.H265-GROUP[rarbg].mkv",
       {"House of the Dragon", 2, 8, "GROUP", "2160p"}},
      {"Fargo.S05E03.PROPER.720p.WEB.h264-KOGi.mkv", {"Fargo", 5, 3, "KOGi", "720p"}},
      {"Succession.S04E10.With.Open.Eyes.REPACK.1080p.HMAX.WEB-DL.DD5.1.x264-NTb.mkv",
       {"Succession", 4, 10, "NTb", "1080p"}},
      {"Chernobyl.S01E05.Vichnaya.Pamyat.2160p.AMZN.WEB-DL.DDP5.1.HDR.HEVC-TEPES.mkv",
       {"Chernobyl", 1, 5, "TEPES", "2160p"}},
      {"Stranger.Things.S04E09.Chapter.Nine.1080p.NF.WEB-DL.DDP5.1.Atmos.x264-TEPES.mkv",
       {"Stranger Things", 4, 9, "TEPES", "1080p"}},
      {"Dark.S03E08.German.DL.1080p.WEB.x264-WvF.mkv", {"Dark", 3, 8, "WvF", "1080p"}},
      {"Babylon.Berlin.S04E12.German.720p.WEBRiP.x264-LAW.mkv",
       {"Babylon Berlin", 4, 12, "LAW", "720p"}},
      {"Tatort.S2023E15.Der.Fluch.des.Geldes.GERMAN.1080p.WEB.h264-WAYNE.mkv",
       {"Tatort", 2023, 15, "WAYNE", "1080p"}},
      {"Twin.Peaks.S03E08.1080p.BluRay.x265-RARBG.mp4", {"Twin Peaks", 3, 8, "RARBG", "1080p"}},
      {"Mad.Men.S07E14.Person.to.Person.480p.WEB-DL.x264-mSD.mkv",
       {"Mad Men", 7, 14, "mSD", "480p"}},
      {"Show.Name.S01E02E03.720p.HDTV.x264-DIMENSION.mkv",
       {"Show Name", 1, 2, "DIMENSION", "720p"}},
      {"Show.Name.S01.E05.720p.WEB.x264-GRP.mkv", {"Show Name", 1, 5, "GRP", "720p"}},
      {"Show Name S01 E05 1080p WEB x264-GRP.mkv", {"Show Name", 1, 5, "GRP", "1080p"}},
      {"Show.Name.S013E18.720p.HDTV.x264-GRP.mkv", {"Show Name", 13, 18, "GRP", "720p"}},
      {"Show.Name.1x05.HDTV.XviD-LOL.avi", {"Show Name", 1, 5, "LOL", ""}},
      {"Show.Name.01x05.720p.HDTV.x264-LOL.mkv", {"Show Name", 1, 5, "LOL", "720p"}},
      // Three digits after a scene title are season and episode.
      {"show.name.105.hdtv-lol.avi", {"show name", 1, 5, "lol", ""}},
      {"The.Mandalorian.S03E01.Chapter.17.1080p.DSNP.WEB-DL.DDP5.1.Atmos.H.264-FLUX.mkv",
       {"The Mandalorian", 3, 1, "FLUX", "1080p"}},
      {"Game of Thrones S08E06 The Iron Throne 1080p AMZN WEB-DL DDP5.1 H.264-GoT.mkv",
       {"Game of Thrones", 8, 6, "GoT", "1080p"}},
      {"Breaking Bad - S05E16 - Felina.mkv", {"Breaking Bad", 5, 16, "", ""}},
      {"Breaking Bad - 5x16 - Felina.mkv", {"Breaking Bad", 5, 16, "", ""}},
      {"Breaking Bad (2008) - S05E16 - Felina [Bluray-1080p].mkv",
       {"Breaking Bad", 5, 16, "", "1080p"}},
      {"Breaking Bad (2008) - S05E16 - Felina [WEBDL-720p][AAC 2.0][x264]-GROUP.mkv",
       {"Breaking Bad", 5, 16, "GROUP", "720p"}},
      {"The Wire S01E01 The Target.avi", {"The Wire", 1, 1, "", ""}},
      {"the_wire_s01e01.avi", {"the wire", 1, 1, "", ""}},
      {"Friends.S10E17-E18.The.Last.One.DVDRip.XviD-SAiNTS.avi", {"Friends", 10, 17, "SAiNTS", ""}},
      {"Firefly.1x14.Objects.In.Space.avi", {"Firefly", 1, 14, "", ""}},
      {"Star.Trek.Discovery.S04E13.1080p.WEBRip.x265-RARBG[eztv.re].mkv",
       {"Star Trek Discovery", 4, 13, "RARBG", "1080p"}},
      {"Westworld.S02E10.2160p.UHD.BluRay.x265-SCOTLUHD.mkv",
       {"Westworld", 2, 10, "SCOTLUHD", "2160p"}},
      {"Show.Name.S01E02.HDTV.x264-GROUP.mkv", {"Show Name", 1, 2, "GROUP", ""}},
      {"Show.Name.S02E05.4K.HDR.WEB.x265-GROUP.mkv", {"Show Name", 2, 5, "GROUP", "4k"}},
      {"Show Name Season 1 Episode 50.mkv", {"Show Name", 1, 50, "", ""}},
      {"Show.Name.Season.2.Episode.7.720p.mkv", {"Show Name", 2, 7, "", "720p"}},
      {"Show Name Staffel 3 Folge 4.mkv", {"Show Name", 3, 4, "", ""}},
      {"Show Name E23.mkv", {"Show Name", 0, 23, "", ""}},
      {"Show.Name.E23.720p.WEB.x264-GRP.mkv", {"Show Name", 0, 23, "GRP", "720p"}},
      {"Show.Name.Ep.05.4K.mkv", {"Show Name", 0, 5, "", "4k"}},
      {"Show.Name.EP05.1080p.mkv", {"Show Name", 0, 5, "", "1080p"}},
      {"Show Name - Episode 12.mp4", {"Show Name", 0, 12, "", ""}},
      {"Planet.Earth.II.S01E01.Islands.2160p.UHD.BluRay.HDR.DTS-HD.MA.5.1.x265-GROUP.mkv",
       {"Planet Earth II", 1, 1, "GROUP", "2160p"}},
      {"Top.Gear.S22E01.720p.HDTV.x264-FTP.mkv", {"Top Gear", 22, 1, "FTP", "720p"}},
      {"The.Daily.Show.2023.S28E101.720p.WEB.h264-EDITH.mkv",
       {"The Daily Show", 28, 101, "EDITH", "720p"}},
      {"Ted.Lasso.S03E12.So.Long.Farewell.1080p.ATVP.WEB-DL.DDP5.1.Atmos.H.264-CMRG.mkv",
       {"Ted Lasso", 3, 12, "CMRG", "1080p"}},
      {"Shogun.2024.S01E10.A.Dream.of.a.Dream.2160p.DSNP.WEB-DL.DDP5.1.DV.HDR.H.265-FLUX.mkv",
       {"Shogun", 1, 10, "FLUX", "2160p"}},
  });
}

// A leading bracket names the group, and a bare number is the episode with no season. "[Grp] Show
// 225" is episode 225, whereas the scene name "show.name.105.hdtv-lol" is season 1, episode 5, so
// the rule for three digits must depend on the kind of name. A later bracket can take the group
// over, as "[Sub Group Name]" does, but "[Multi-Subs]", "[Batch]" or eight characters such as
// "[29EA865B]" must not.
TEST(Corpus, AnimeFanReleases) {
  // Pixel sizes become resolutions: 1280x720 gives 720p, and 1920x800 gives 1080p although its
  // height is 800. Such a pair must not be taken for the season and episode of a form like 1x05,
  // nor the x in "Spy x Family". A numbered season leaves the series name, whether written S2, 2nd
  // Season or Second Season, but "The Final Season" has no number and stays in it. The suffix in
  // 05v2 is ignored.
  expect_all({
      {"[HorribleSubs] Boku no Hero Academia - 88 [1080p].mkv",
       {"Boku no Hero Academia", 0, 88, "HorribleSubs", "1080p"}},
      {"[SubsPlease] Jujutsu Kaisen - 24 (1080p) [7A3F1C2B].mkv",
       {"Jujutsu Kaisen", 0, 24, "SubsPlease", "1080p"}},
      {"[Grp] Show - 10 [29EA865B].mkv", {"Show", 0, 10, "Grp", ""}},
      {"[Erai-raws] Spy x Family - 12 [1080p][Multiple Subtitle][ABCD1234].mkv",
       {"Spy x Family", 0, 12, "Erai-raws", "1080p"}},
      {"[Grp] Show 225 [720p].mkv", {"Show", 0, 225, "Grp", "720p"}},
      {"[Grp] One Piece 1071 [1080p][HEVC].mkv", {"One Piece", 0, 1071, "Grp", "1080p"}},
      {"[Grp]_Show_Name_-_05_[720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp].Show.Name.-.05.[720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Show Name - 05v2 [720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Show Name 05v2 [720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Show Name S2 - 05 [1080p].mkv", {"Show Name", 2, 5, "Grp", "1080p"}},
      {"[Grp] Show Name 2nd Season - 05 [1080p].mkv", {"Show Name", 2, 5, "Grp", "1080p"}},
      {"[Grp] Show Name - 2nd Season - 05 [1080p].mkv", {"Show Name", 2, 5, "Grp", "1080p"}},
      {"[Grp] Show Name Season 3 - 12 [1080p].mkv", {"Show Name", 3, 12, "Grp", "1080p"}},
      {"[Grp] Show Name Second Season - 07 [720p].mkv", {"Show Name", 2, 7, "Grp", "720p"}},
      {"[Grp] Show Name 3rd Season - 01 [1080p].mkv", {"Show Name", 3, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 (1280x720 x264 AAC).mkv", {"Show Name", 0, 1, "Grp", "720p"}},
      {"[Grp] Show Name - 01 (1920x1080 HEVC 10bit FLAC) [ABCDEF12].mkv",
       {"Show Name", 0, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 [BD 1920x1080 x264 FLAC].mkv", {"Show Name", 0, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 (848x480).mkv", {"Show Name", 0, 1, "Grp", "480p"}},
      {"[Grp] Show Name - 01 [3840x2160].mkv", {"Show Name", 0, 1, "Grp", "2160p"}},
      {"[Grp] Show Name - 01 [1920x800].mkv", {"Show Name", 0, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 [BD 1080p HEVC FLAC] [Dual Audio].mkv",
       {"Show Name", 0, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 [WEB 1080p] [Multi-Subs].mkv", {"Show Name", 0, 1, "Grp", "1080p"}},
      {"[Grp] Show Name - 01 [Hi10P][BD 720p][AAC].mkv", {"Show Name", 0, 1, "Grp", "720p"}},
      {"[Grp] Show Name - 01 [Sub Group Name].mkv", {"Show Name", 0, 1, "Sub Group Name", ""}},
      {"[Judas] Vinland Saga (Season 2) - 01.mkv", {"Vinland Saga", 2, 1, "Judas", ""}},
      {"[ASW] Show Name - 01 [1080p HEVC][Multi Subs].mkv", {"Show Name", 0, 1, "ASW", "1080p"}},
      {"[Grp]Show Name - 13[1080p].mkv", {"Show Name", 0, 13, "Grp", "1080p"}},
      {"[Grp] Show Name - 13 END [1080p].mkv", {"Show Name", 0, 13, "Grp", "1080p"}},
      {"[Grp] Show Name - 100 [480p].mp4", {"Show Name", 0, 100, "Grp", "480p"}},
      {"[Grp] Show Name Ep 05 [720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Show Name Episode 5 [720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Show Name S01E05 [720p].mkv", {"Show Name", 1, 5, "Grp", "720p"}},
      {"[Grp] Show Name - S01E05 - Title [720p].mkv", {"Show Name", 1, 5, "Grp", "720p"}},
      {"[Grp] Show Name 2019 - 05 [1080p].mkv", {"Show Name", 0, 5, "Grp", "1080p"}},
      {"[Grp] Show Name (2019) - 05 [1080p].mkv", {"Show Name", 0, 5, "Grp", "1080p"}},
      {"[Grp] Show Name - 05 [1080p][Batch].mkv", {"Show Name", 0, 5, "Grp", "1080p"}},
      {"[Grp] Show Name - 05 [ENG SUB].mkv", {"Show Name", 0, 5, "Grp", ""}},
      {"[Grp] Show.Name.-.05.[720p].mkv", {"Show Name", 0, 5, "Grp", "720p"}},
      {"[Grp] Shingeki no Kyojin - The Final Season - 28 [1080p].mkv",
       {"Shingeki no Kyojin - The Final Season", 0, 28, "Grp", "1080p"}},
  });
}

// The parts are filled in one by one. "E13 - Title" under "Show Name/Season 06" takes both series
// and season from its folders, while "Show - 05" under "Other/Season 3" keeps its own series and
// borrows the season alone.
TEST(Corpus, FoldersFillWhatTheNameLeavesOut) {
  // A year in the series folder is dropped just as in a file name. Specials gives season 0, the
  // same value as no season at all, and a file directly in the series folder still finds its
  // series there.
  expect_all({
      {"/tv/Show Name/Season 06/E13 - Title.mkv", {"Show Name", 6, 13, "", ""}},
      {"/tv/Show Name/Season 1/Show Name - 05.mkv", {"Show Name", 1, 5, "", ""}},
      {"/tv/Show Name/Staffel 2/Folge 03.mkv", {"Show Name", 2, 3, "", ""}},
      {"/tv/Show Name/S02/Episode 03.mkv", {"Show Name", 2, 3, "", ""}},
      {"/tv/Show Name (2010)/Season 02/Episode 03.mkv", {"Show Name", 2, 3, "", ""}},
      {"/tv/Show Name/Specials/Episode 03.mkv", {"Show Name", 0, 3, "", ""}},
      {"/tv/Show Name/E05.mkv", {"Show Name", 0, 5, "", ""}},
      // The name's own season wins over its folder's.
      {"/tv/Show/Season 1/Show.S02E05.mkv", {"Show", 2, 5, "", ""}},
      // The name's own series wins over its folder's.
      {"/tv/Other/Season 3/Show - 05.mkv", {"Show", 3, 5, "", ""}},
      // Films borrow nothing from their folders.
      {"/movies/Season 2/Heat.1995.1080p.BluRay.x264-GRP.mkv", {"", 0, 0, "GRP", "1080p"}},
      {"/movies/Film Name (2019)/Film Name (2019).mkv", {"", 0, 0, "", ""}},
  });
}

// For a film the series stays empty and both numbers stay 0, but the group and the resolution are
// still read.
TEST(Corpus, FilmsAreNeverEpisodes) {
  // Most of these names carry digits that an episode rule could pick up: 2049 next to the year
  // 2017, the 13 in "Apollo 13 (1995)", the 7 inside "Se7en" and the long runs in
  // "VID_20230715_184522". A leading group does not make an episode either, as "[Grp] Kimi no Na
  // wa (2016)" shows. The bracketed "-[YTS.MX]" is not reported as a group.
  expect_all({
      {"Heat.1995.1080p.BluRay.x264-GRP.mkv", {"", 0, 0, "GRP", "1080p"}},
      {"Blade.Runner.2049.2017.2160p.UHD.BluRay.x265-TERMiNAL.mkv",
       {"", 0, 0, "TERMiNAL", "2160p"}},
      {"Spider-Man.No.Way.Home.2021.1080p.WEB-DL.DDP5.1.H.264-EVO.mkv", {"", 0, 0, "EVO", "1080p"}},
      {"Spider-Man (2002).mkv", {"", 0, 0, "", ""}},
      {"X-Men.2000.720p.BluRay.x264-SiNNERS.mkv", {"", 0, 0, "SiNNERS", "720p"}},
      {"Apollo 13 (1995).mkv", {"", 0, 0, "", ""}},
      {"2001 A Space Odyssey (1968) [1080p].mkv", {"", 0, 0, "", "1080p"}},
      {"Ocean's Eleven (2001) 720p.mkv", {"", 0, 0, "", "720p"}},
      {"The Matrix (1999) [BluRay 1080p x264].mkv", {"", 0, 0, "", "1080p"}},
      {"Movie.Name.2019.720p.WEBRip.x264.AAC-[YTS.MX].mp4", {"", 0, 0, "", "720p"}},
      {"Das.Boot.1981.German.DL.1080p.BluRay.x264-DETAiLS.mkv", {"", 0, 0, "DETAiLS", "1080p"}},
      {"Inception.2010.2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos-EPSiLON.mkv",
       {"", 0, 0, "EPSiLON", "2160p"}},
      {"Movie (2019) 2160p [HDR].mkv", {"", 0, 0, "", "2160p"}},
      {"Se7en.1995.REMASTERED.1080p.BluRay.x264-GRP.mkv", {"", 0, 0, "GRP", "1080p"}},
      {"Rocky.IV.1985.720p.BluRay.x264-GRP.mkv", {"", 0, 0, "GRP", "720p"}},
      {"[Grp] Kimi no Na wa (2016) [BD 1080p].mkv", {"", 0, 0, "Grp", "1080p"}},
      {"[Grp] Movie Title (2019) [1080p HEVC].mkv", {"", 0, 0, "Grp", "1080p"}},
      {"Holiday Video 2019.mp4", {"", 0, 0, "", ""}},
      {"VID_20230715_184522.mp4", {"", 0, 0, "", ""}},
      {"clip.mp4", {"", 0, 0, "", ""}},
  });
}

// The same show in the naming schemes of the common release kinds, for several titles: each
// scheme names what it carries and nothing else.
TEST(Corpus, SchemesAcrossTitles) {
  // Two spellings of one title. The spaced one is also the series expected from the dotted names,
  // so the two must differ in nothing but dots for spaces.
  struct Title {
    std::string dotted;  // as a scene release writes it
    std::string spaced;  // as a fan release or a person writes it
  };
  // None of the titles has a digit, so the numbers in a generated name are the ones its scheme
  // adds. "Mr Robot" is written without its full stop because a dot between words is read as a
  // space. "Hunter x Hunter" tests the x that also stands between season and episode in one of the
  // schemes.
  const Title titles[] = {
      {"Show.Name", "Show Name"},
      {"The.Long.Title.Of.A.Show", "The Long Title Of A Show"},
      {"Kimetsu.no.Yaiba", "Kimetsu no Yaiba"},
      {"Mr.Robot", "Mr Robot"},
      {"Die.Kinder.vom.Bahnhof", "Die Kinder vom Bahnhof"},
      {"Rick.and.Morty", "Rick and Morty"},
      {"Attack.on.Titan", "Attack on Titan"},
      {"Only.Murders.in.the.Building", "Only Murders in the Building"},
      {"Star.Wars.Andor", "Star Wars Andor"},
      {"Tokyo.Vice", "Tokyo Vice"},
      {"Bluey", "Bluey"},
      {"Fullmetal.Alchemist.Brotherhood", "Fullmetal Alchemist Brotherhood"},
      {"Der.Tatortreiniger", "Der Tatortreiniger"},
      {"Slow.Horses", "Slow Horses"},
      {"Frieren", "Frieren"},
      {"Hunter.x.Hunter", "Hunter x Hunter"},
      {"The.Last.of.Us", "The Last of Us"},
      {"Detektiv.Conan", "Detektiv Conan"},
  };
  std::vector<NameCase> cases;
  int n = 0;
  for (const auto& t : titles) {
    // Runs from 1 to 9 and starts over, so the season is a single digit where it is written
    // without a leading zero, as in "S5" or "5x06".
    const int season = 1 + n % 9;
    // Stays between 1 and 23. As 7 and 23 share no factor, the 18 titles get 18 different
    // episodes: 1, 8, 15, 22, 6 and so on, some with a leading zero and some without.
    const int episode = 1 + (n * 7) % 23;
    // Raised before the film name below uses it, so the years begin at 2001 and not at 2000.
    ++n;
    char se[16];
    // Pads both numbers to two digits: the fifth title, with season 5 and episode 6, gets
    // "S05E06". That is six characters and the terminator, well within the buffer.
    std::snprintf(se, sizeof se, "S%02dE%02d", season, episode);
    char ep[8];
    std::snprintf(ep, sizeof ep, "%02d", episode);
    const std::string s = std::to_string(season);
    const std::string e = std::to_string(episode);
    cases.push_back({t.dotted + "." + se + ".1080p.WEB.h264-GRP.mkv",
                     {t.spaced, season, episode, "GRP", "1080p"}});
    cases.push_back({t.dotted + "." + se + ".720p.HDTV.x264-LOL.mkv",
                     {t.spaced, season, episode, "LOL", "720p"}});
    // Nothing but the title and the marker, so the group and the resolution must come out empty
    // and not be guessed from the title's words.
    cases.push_back({t.spaced + " " + se + ".mkv", {t.spaced, season, episode, "", ""}});
    // The text behind the marker must not get into the series, and its word "Episode" has no
    // number after it and must not disturb the one already read.
    cases.push_back(
        {t.spaced + " - " + se + " - Episode Title.mkv", {t.spaced, season, episode, "", ""}});
    // For the fifth title this is "5x06": the season has no leading zero and the episode has one.
    cases.push_back({t.spaced + " " + s + "x" + ep + ".avi", {t.spaced, season, episode, "", ""}});
    // The name gives no season, so 0 is expected here although `season` has a value. The same goes
    // for the other bracketed names without an S.
    cases.push_back({"[Grp] " + t.spaced + " - " + ep + " [1080p].mkv",
                     {t.spaced, 0, episode, "Grp", "1080p"}});
    // The last bracket holds letters and digits mixed. It must be read neither as a resolution nor
    // as a group that replaces Grp.
    cases.push_back(
        {"[Grp] " + t.spaced + " - " + ep + " [ABCD1234].mkv", {t.spaced, 0, episode, "Grp", ""}});
    // Season and episode stand apart, as in "S5 - 06", and the resolution has to come from the
    // pixel size, since 1080p is not written out.
    cases.push_back({"[Grp] " + t.spaced + " S" + s + " - " + ep + " (1920x1080 HEVC).mkv",
                     {t.spaced, season, episode, "Grp", "1080p"}});
    // Without a dash the number follows the title directly, and still must not end up in the
    // series.
    cases.push_back(
        {"[Grp] " + t.spaced + " " + ep + " [720p].mkv", {t.spaced, 0, episode, "Grp", "720p"}});
    // The folder and the name give the same series and season, so reading both must not double or
    // change either.
    cases.push_back({"/tv/" + t.spaced + "/Season " + s + "/" + t.spaced + " - " + se + ".mkv",
                     {t.spaced, season, episode, "", ""}});
    // The name holds the episode alone. The season has to come from the folder it is in and the
    // series from the one above that.
    cases.push_back({"/tv/" + t.spaced + "/Season " + s + "/E" + ep + ".mkv",
                     {t.spaced, season, episode, "", ""}});
    // The same titles as films, with a year where the episode was: 2001 for the first title, 2018
    // for the last. The series must be empty here, so a title that was read as a series in the
    // other names is not enough to make an episode.
    cases.push_back({t.dotted + "." + std::to_string(2000 + n) + ".1080p.BluRay.x264-GRP.mkv",
                     {"", 0, 0, "GRP", "1080p"}});
  }
  // One call checks the whole list, twelve names for each title, 216 in all.
  expect_all(cases);
}

}  // namespace
}  // namespace telvaro::filenameparser
