// The series list, a series' episodes in order and the episode to go on with, over a catalogue
// laid out like a real one and read by the real file-name parser.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "filenameparser/filenameparser.hpp"
#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::ElementsAre;

// The files are inserted in this order, which is not the episode order: Dark's S02E01 comes first.
// A list sorted by id would therefore fail the order checks.
constexpr const char* kLayout[] = {
    // A series in season folders with its specials.
    "/tv/Dark/Season 2/Dark.S02E01.Sic.Mundus.1080p.WEB.x264-GRP.mkv",
    "/tv/Dark/Season 1/Dark.S01E03.Past.and.Present.1080p.WEB.x264-GRP.mkv",
    "/tv/Dark/Season 1/Dark.S01E01.Secrets.1080p.WEB.x264-GRP.mkv",
    "/tv/Dark/Specials/Dark.S00E01.Making.Of.720p.WEB.x264-GRP.mkv",
    "/tv/Dark/Season 1/Dark.S01E02.Lies.1080p.WEB.x264-GRP.mkv",
    // Spelt two ways by two release groups.
    "/tv/The Expanse/The.Expanse.S01E02.720p.HDTV.x264-KILLERS.mkv",
    "/tv/The Expanse/the.expanse.s01e01.720p.web.h264-other.mkv",
    // A fan release numbered by episode alone: 2 before 10.
    "/anime/Frieren/[SubsPlease] Sousou no Frieren - 10 (1080p) [0A1B2C3D].mkv",
    "/anime/Frieren/[SubsPlease] Sousou no Frieren - 02 (1080p) [1A1B2C3D].mkv",
    "/anime/Frieren/[SubsPlease] Sousou no Frieren - 01 (1080p) [2A1B2C3D].mkv",
    // Films in their folders belong to no series.
    "/movies/Heat (1995)/Heat.1995.1080p.BluRay.x264-GRP.mkv",
    "/movies/Film Name (2019)/Film Name (2019).mkv",
};

// Fills the catalogue with the layout and lets the tests name an episode by series key and label,
// such as "dark" and "S01E02", instead of by row id.
class SeriesTest : public CatalogueTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so the layout is inserted again each
  // time and a test may change its rows freely.
  SeriesTest() {
    for (const char* path : kLayout) {
      Video v = video(path);
      v.path = path;
      // Takes what follows the last slash, so "/movies/Film Name (2019)/Film Name (2019).mkv"
      // gives "Film Name (2019).mkv". This relies on each layout path having a slash.
      v.filename = path + std::string_view(path).rfind('/') + 1;
      v.title = v.filename;
      // The parser is given the whole path, so the folders are there for it to use as well as the
      // file name.
      auto parsed = filenameparser::parse(path);
      v.parsed_series = parsed.parsed_series;
      v.parsed_season = parsed.parsed_season;
      v.parsed_episode = parsed.parsed_episode;
      v.release_group = parsed.release_group;
      v.detected_quality = parsed.detected_quality;
      const std::int64_t id = insert(v);
      ids_[id] = v.filename;
    }
  }

  // Labels keep the order of the episodes, so one comparison checks both which episodes there are
  // and how they are sorted. An episode without a season number has no S part: Dark's S00E01 is
  // "E01".
  std::vector<std::string> labels(const Series& s) {
    std::vector<std::string> out;
    for (const auto& v : s.episodes) out.push_back(episode_label(v));
    return out;
  }

  // A failed lookup is recorded and gives an empty Series, so helpers that loop over the episodes
  // find none instead of reading an error as a value.
  Series series(std::string_view key) {
    auto got = service_->series(ctx_, key);
    EXPECT_TRUE(got) << key << ": " << got.error().message();
    return got.value_or(Series{});
  }

  // Reads the series afresh on each call, so it finds episodes by their current numbers. Where two
  // files share a label, the first in series order wins. An unknown label records a failure and
  // returns 0.
  std::int64_t id_of(std::string_view key, std::string_view label) {
    for (const auto& v : series(key).episodes) {
      if (episode_label(v) == label) return v.id;
    }
    ADD_FAILURE() << "no episode " << label << " in " << key;
    return 0;
  }

  // The state of one episode as the player leaves it, at a given time.
  void played(std::int64_t id, double position, bool watched, std::int64_t at) {
    // An ASSERT in a helper leaves just the helper: the calling test goes on, though it is marked
    // as failed.
    ASSERT_TRUE(service_->update_progress(ctx_, id, position, watched));
    // Progress reports carry the clock's seconds; the test sets them apart.
    ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET last_played=? WHERE id=?", {at, id}));
  }

  // Maps row ids back to file names for rows that mix series and films, where labels would not
  // tell them apart. A test that inserts more rows and wants their names has to add them here.
  std::map<std::int64_t, std::string> ids_;
};

TEST_F(SeriesTest, ListGroupsSpellingsCountsAndLeavesFilmsOut) {
  // A poster on a later episode wins over the first episode's preview; Frieren has no images
  // but on its second episode.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET thumbnail='' WHERE path LIKE '/anime/%'"));
  // The key is the series name in lower case without its spaces, so "The Expanse" and "the
  // expanse" both become "theexpanse" and form one series.
  const std::int64_t second = id_of("sousounofrieren", "E02");
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET thumbnail='/t/2.jpg' WHERE id=?", {second}));
  ASSERT_TRUE(service_->set_poster(ctx_, id_of("dark", "S01E02"), "/p/dark.jpg"));
  // Dark gets two watched episodes, one of them the special, so specials count as watched. The
  // Expanse has one that is only begun, which leaves its count at 0.
  ASSERT_TRUE(service_->update_progress(ctx_, id_of("dark", "S01E01"), 60, true));
  ASSERT_TRUE(service_->update_progress(ctx_, id_of("dark", "E01"), 60, true));
  ASSERT_TRUE(service_->update_progress(ctx_, id_of("theexpanse", "S01E01"), 30, false));

  auto list = service_->series_list(ctx_, 60, 0);
  ASSERT_TRUE(list) << list.error().message();
  struct Want {
    std::string key, name;
    std::int32_t episodes, seasons, watched;
    std::int64_t cover_id;
    bool cover_is_poster;
  };
  // Dark has five episodes, the special included, but two seasons, since the special adds none.
  // Frieren's files name no season, yet its list entry says 1. The cover is the first poster if
  // there is one, otherwise the first episode that has a preview. The entries are sorted by key.
  const Want want[] = {
      {"dark", "Dark", 5, 2, 2, id_of("dark", "S01E02"), true},
      {"sousounofrieren", "Sousou no Frieren", 3, 1, 0, second, false},
      {"theexpanse", "The Expanse", 2, 1, 0, id_of("theexpanse", "S01E01"), false},
  };
  // This has to be an ASSERT, since the loop below reads the list by the indexes of want.
  ASSERT_EQ(list->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = (*list)[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(got.key, w.key);
    EXPECT_EQ(got.name, w.name);
    EXPECT_EQ(got.episodes, w.episodes);
    EXPECT_EQ(got.seasons, w.seasons);
    EXPECT_EQ(got.watched, w.watched);
    EXPECT_EQ(got.cover_id, w.cover_id);
    EXPECT_EQ(got.cover_is_poster, w.cover_is_poster);
  }
  auto count = service_->series_count(ctx_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
  Video another = video("New.Show.S01E01.mkv");
  another.parsed_series = "New Show";
  another.parsed_season = 1;
  another.parsed_episode = 1;
  insert(another);
  count = service_->series_count(ctx_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);

  // Pages of the list.
  auto page = service_->series_list(ctx_, 2, 2);  // newshow sorts second
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->front().key, "sousounofrieren");
  EXPECT_EQ(page->back().key, "theexpanse");
}

TEST_F(SeriesTest, EpisodesComeBySeasonEpisodeThenName) {
  // Specials have season 0 and so come before S01E01. Episodes are sorted as numbers, which puts
  // E10 after E02.
  EXPECT_THAT(labels(series("dark")), ElementsAre("E01", "S01E01", "S01E02", "S01E03", "S02E01"));
  EXPECT_THAT(labels(series("sousounofrieren")), ElementsAre("E01", "E02", "E10"));
  EXPECT_THAT(labels(series("theexpanse")), ElementsAre("S01E01", "S01E02"));
  EXPECT_EQ(series("theexpanse").name, "The Expanse");

  // Two files of one episode keep the name order.
  Video twin = video("Dark.S01E02.Lies.2160p.mkv");
  twin.parsed_series = "dark";
  twin.parsed_season = 1;
  twin.parsed_episode = 2;
  const std::int64_t id = insert(twin);
  auto dark = series("dark");
  ASSERT_EQ(dark.episodes.size(), 6u);
  // Index 0 is the special and 1 is S01E01, so the two files of S01E02 are at 2 and 3; "1080p"
  // sorts before "2160p".
  EXPECT_EQ(dark.episodes[2].filename, "Dark.S01E02.Lies.1080p.WEB.x264-GRP.mkv");
  EXPECT_EQ(dark.episodes[3].id, id);
  EXPECT_EQ(dark.name, "Dark");

  // Films belong to no series, so neither the empty key nor a film's name may bring them up.
  for (std::string_view unknown : {"nosuchshow", "", "heat"}) {
    auto got = service_->series(ctx_, unknown);
    ASSERT_FALSE(got) << unknown;
    EXPECT_TRUE(got.error().is(core::ErrorKind::not_found));
  }
}

TEST_F(SeriesTest, NextUpFollowsTheEpisodePlayedLast) {
  struct Play {
    std::string_view label;
    double position;
    bool watched;
  };
  struct Case {
    std::string_view name, key;
    std::vector<Play> plays;  // in this order, one second apart
    std::string_view want;    // empty: nothing to go on with
  };
  // The last played episode that is not a special decides. If it is not marked as watched, it is
  // the one to go on with; otherwise it is the one after it, even when that was watched before.
  // After the last episode it is the first unwatched one, again without specials: "all watched"
  // expects nothing although Dark's special was never played. Frieren's episodes have no season
  // either, but they are not skipped.
  const Case cases[] = {
      {"nothing played: the first episode, not a special", "dark", {}, "S01E01"},
      {"after episodes 1 and 2", "dark", {{"S01E01", 60, true}, {"S01E02", 60, true}}, "S01E03"},
      {"after a rewatch of 1",
       "dark",
       {{"S01E01", 60, true}, {"S01E02", 60, true}, {"S01E01", 60, true}},
       "S01E02"},
      {"an unfinished episode is the one to go on with",
       "dark",
       {{"S01E01", 60, true}, {"S01E02", 20, false}},
       "S01E02"},
      {"a rewatch stopped halfway keeps the mark: the one after it",
       "dark",
       {{"S01E01", 60, true}, {"S01E02", 60, true}, {"S01E01", 20, false}},
       "S01E02"},
      {"a special watched meanwhile changes nothing",
       "dark",
       {{"S01E01", 60, true}, {"S01E02", 60, true}, {"E01", 60, true}},
       "S01E03"},
      {"over the end of a season", "dark", {{"S01E03", 60, true}}, "S02E01"},
      {"after the last one: the first left unwatched",
       "dark",
       {{"S01E01", 60, true}, {"S02E01", 60, true}},
       "S01E02"},
      {"all watched",
       "dark",
       {{"S01E01", 60, true}, {"S01E02", 60, true}, {"S01E03", 60, true}, {"S02E01", 60, true}},
       ""},
      {"numbered by episode alone", "sousounofrieren", {{"E02", 60, true}}, "E10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one catalogue, so marks, positions and times from the case before must be
    // cleared, or they would decide this one too.
    ASSERT_TRUE(
        db_->execute(ctx_, "UPDATE videos SET watched=0,playback_position=0,last_played=NULL"));
    std::int64_t at = 1000;
    // The times run 1001, 1002 and so on. Playing an episode again replaces its time: in the
    // rewatch case S01E01 goes from 1001 to 1003 and is then later than S01E02 at 1002.
    for (const auto& p : c.plays) played(id_of(c.key, p.label), p.position, p.watched, ++at);
    const Series s = series(c.key);
    if (c.want.empty()) {
      // next_up is an optional index into the episodes. The message reads it only when the check
      // fails, and then it has a value.
      EXPECT_FALSE(s.next_up) << episode_label(s.episodes[*s.next_up]);
    } else {
      ASSERT_TRUE(s.next_up);
      EXPECT_EQ(episode_label(s.episodes[*s.next_up]), c.want);
    }
  }
}

// The start page's rows: what was begun and not finished, and each series being watched with its
// next episode, latest activity first; series and films not played are in neither.
TEST_F(SeriesTest, HomeRowsGoOnWhereTheUserLeftOff) {
  // Turns both rows into file names, with continue_watching first and next_up second, so they can
  // be compared as plain lists.
  auto rows = [&] {
    auto got = service_->home_rows(ctx_);
    EXPECT_TRUE(got) << got.error().message();
    std::pair<std::vector<std::string>, std::vector<std::string>> names;
    for (const auto& v : got->continue_watching) names.first.push_back(ids_[v.id]);
    for (const auto& v : got->next_up) names.second.push_back(ids_[v.id]);
    return names;
  };
  EXPECT_EQ(rows(), decltype(rows()){});

  // A film has no series key, so id_of cannot find it; its row is looked up by file name instead.
  const std::int64_t heat = [&] {
    for (const auto& [id, name] : ids_) {
      if (name.starts_with("Heat")) return id;
    }
    return std::int64_t{0};
  }();
  played(heat, 30, false, 100);                            // a film begun
  played(id_of("dark", "S01E01"), 60, true, 200);          // go on with S01E02
  played(id_of("theexpanse", "S01E01"), 20, false, 300);   // begun: first row only
  played(id_of("sousounofrieren", "E01"), 60, true, 150);  // go on with E02
  played(id_of("sousounofrieren", "E02"), 60, true, 250);  // then E10
  // Latest first: The Expanse at 300, then the film at 100. The episodes of Dark and Frieren
  // played so far are finished and do not appear.
  EXPECT_EQ(rows().first, (std::vector<std::string>{"the.expanse.s01e01.720p.web.h264-other.mkv",
                                                    "Heat.1995.1080p.BluRay.x264-GRP.mkv"}));
  // A series is placed by its latest play: Frieren at 250 comes before Dark at 200, although its
  // first episode was played at 150.
  EXPECT_EQ(rows().second,
            (std::vector<std::string>{"[SubsPlease] Sousou no Frieren - 10 (1080p) [0A1B2C3D].mkv",
                                      "Dark.S01E02.Lies.1080p.WEB.x264-GRP.mkv"}));

  // Finished: the film leaves the first row; a series with nothing left leaves the second.
  played(heat, 60, true, 400);
  // E01 and E02 are already watched, so this leaves Frieren with no next episode. Its time of 500
  // would otherwise put it first.
  played(id_of("sousounofrieren", "E10"), 60, true, 500);
  EXPECT_EQ(rows().first, (std::vector<std::string>{"the.expanse.s01e01.720p.web.h264-other.mkv"}));
  EXPECT_EQ(rows().second, (std::vector<std::string>{"Dark.S01E02.Lies.1080p.WEB.x264-GRP.mkv"}));

  // A handful at most, the latest first.
  for (int i = 0; i < 12; ++i) {
    Video v = video(fmt::format("begun {:02}.mkv", i));
    const std::int64_t id = insert(v);
    // Without this entry the lookup in rows() would give an empty name for the new film.
    ids_[id] = v.filename;
    played(id, 20, false, 1000 + i);
  }
  const auto first = rows().first;
  ASSERT_EQ(first.size(), kHomeRowSize);
  EXPECT_EQ(first.front(), "begun 11.mkv");
  // The films were begun at 1000 to 1011, so the row runs from 11 down to 04, which is eight
  // entries. The older four films and The Expanse at 300 no longer fit.
  EXPECT_EQ(first.back(), "begun 04.mkv");
}

// Unlike next_up, this follows the episode order alone and ignores what was played: a special
// leads to S01E01, and after S02E01 there is nothing, without going back to unwatched episodes.
TEST_F(SeriesTest, NextEpisodeOfAVideo) {
  struct Case {
    std::string_view key, label, want;  // want empty: none
  };
  const Case cases[] = {
      {"dark", "E01", "S01E01"},         {"dark", "S01E03", "S02E01"},       {"dark", "S02E01", ""},
      {"sousounofrieren", "E02", "E10"}, {"theexpanse", "S01E01", "S01E02"},
  };
  for (const auto& c : cases) {
    auto next = service_->next_episode(ctx_, id_of(c.key, c.label));
    ASSERT_TRUE(next) << next.error().message();
    if (c.want.empty()) {
      EXPECT_FALSE(*next) << c.label;
    } else {
      ASSERT_TRUE(*next) << c.label;
      EXPECT_EQ(episode_label(**next), c.want) << c.label;
    }
  }
  // For a film the call succeeds with an empty result. Only an id without a row, tried below, is
  // an error.
  for (const auto& [id, filename] : ids_) {
    if (!filename.starts_with("Heat") && !filename.starts_with("Film")) continue;
    auto next = service_->next_episode(ctx_, id);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << filename;
  }
  auto missing = service_->next_episode(ctx_, 999999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::not_found));
}

// The summary the list reads is kept by the catalogue itself, whoever writes the episodes: after
// every kind of change it equals what counting the episodes gives.
TEST_F(SeriesTest, TheListsSummaryFollowsEveryChangeOfItsEpisodes) {
  // Joins each summary row into one text, so that lists can be compared directly. IFNULL is needed
  // because joining with NULL in SQL makes the whole text NULL, and a series may have no poster or
  // preview.
  auto summary = [&] {
    std::vector<std::string> rows;
    auto read =
        db_->query(ctx_,
                   "SELECT series_key||'|'||name||'|'||episodes||'|'||seasons||'|'||watched||'|'||"
                   "IFNULL(poster_id,'-')||'|'||IFNULL(thumbnail_id,'-') FROM series_summary "
                   "ORDER BY series_key",
                   {}, [&](const database::Row& row) { rows.push_back(row.text(0)); });
    EXPECT_TRUE(read) << read.error().message();
    return rows;
  };
  // The order in which the first poster and the first preview are looked for. The id at the end
  // settles ties, so LIMIT 1 has one possible answer.
  constexpr std::string_view kOrder =
      "c.parsed_season,c.parsed_episode,c.filename COLLATE NOCASE,c.id";
  // Computes the same columns from the episodes alone. NULLIF keeps season 0 out of the season
  // count, and series_key>'' leaves out the films. The name is the smallest spelling, where
  // capitals sort first: "The Expanse" before "the expanse".
  const std::string counted = fmt::format(
      "SELECT v.series_key||'|'||MIN(v.parsed_series)||'|'||COUNT(*)||'|'||"
      "COUNT(DISTINCT NULLIF(v.parsed_season,0))||'|'||SUM(v.watched)||'|'||"
      "IFNULL((SELECT c.id FROM videos c WHERE c.series_key=v.series_key AND c.poster<>'' "
      "ORDER BY {0} LIMIT 1),'-')||'|'||"
      "IFNULL((SELECT c.id FROM videos c WHERE c.series_key=v.series_key AND c.thumbnail<>'' "
      "ORDER BY {0} LIMIT 1),'-') FROM videos v WHERE v.series_key>'' GROUP BY v.series_key "
      "ORDER BY v.series_key",
      kOrder);
  auto truth = [&] {
    std::vector<std::string> rows;
    auto read = db_->query(ctx_, counted, {},
                           [&](const database::Row& row) { rows.push_back(row.text(0)); });
    EXPECT_TRUE(read) << read.error().message();
    return rows;
  };
  // The ids are taken before the changes, because some of these give the episodes other numbers or
  // another series, after which the labels would no longer find them.
  const std::int64_t dark1 = id_of("dark", "S01E01");
  const std::int64_t frieren = id_of("sousounofrieren", "E10");
  // Each statement works on what the ones before it left. The second marks dark1 as watched again,
  // which must not raise the count twice. Frieren's E10 gets a poster and takes it along to The
  // Expanse, but its path stays under /anime, so the later DELETE also takes it from there: The
  // Expanse goes from three episodes to two and loses the poster.
  const std::string changes[] = {
      fmt::format("UPDATE videos SET watched=1 WHERE id={}", dark1),
      fmt::format("UPDATE videos SET playback_position=12, watched=1 WHERE id={}", dark1),
      fmt::format("UPDATE videos SET poster='/p/x.jpg' WHERE id={}", frieren),
      "UPDATE videos SET thumbnail='' WHERE path LIKE '/tv/Dark/%'",
      // An episode read anew into another series, then into none, then back.
      fmt::format("UPDATE videos SET parsed_series='The Expanse' WHERE id={}", frieren),
      fmt::format("UPDATE videos SET parsed_series='', parsed_episode=0 WHERE id={}", dark1),
      fmt::format("UPDATE videos SET parsed_series='Dark', parsed_season=3, parsed_episode=1 "
                  "WHERE id={}",
                  dark1),
      "UPDATE videos SET filename='a '||filename WHERE path LIKE '/tv/The Expanse/%'",
      // The last episodes of a series go: so does its row.
      "DELETE FROM videos WHERE path LIKE '/anime/%'",
      // One statement over three lines.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "INSERT INTO videos(path,filename,title,size,modified_at,added_at,parsed_series,"
      "parsed_season,parsed_episode,thumbnail) VALUES('/n/1','n1','n1',1,1,1,'New "
      "Show',1,1,'/t.jpg')",
      "DELETE FROM videos",
  };
  // Checked once before any change, so that a difference already made by the fixture's inserts is
  // not put down to the first statement.
  EXPECT_EQ(summary(), truth());
  for (const auto& change : changes) {
    SCOPED_TRACE(change);
    // The statement goes straight to the database and not through the service, so the summary has
    // to follow without help from service code.
    ASSERT_TRUE(db_->execute(ctx_, change, {}));
    EXPECT_EQ(summary(), truth());
  }
  // The last change deletes all the videos. This makes sure that the two lists agreed because both
  // were empty, with no series left over.
  EXPECT_THAT(summary(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace telvaro::library
