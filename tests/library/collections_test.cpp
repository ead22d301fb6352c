/*
 * Fills a temporary SQLite catalogue with videos, then checks which smart collections select them
 * and which findings the media check reports. Collections are tested through the service, where
 * the listed videos and the reported counts must agree, and directly through apply_collection,
 * which appends SQL conditions and bound values to the caller's two vectors. The diagnostics tests
 * prepare rows and files before they ask, because the missing-file, NFO and subtitle findings
 * depend on what lies on the disk, while sizes, tracks and durations are taken from the row. The
 * fixture opens a new catalogue for each test, so no rows carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <map>
#include <thread>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using CollectionsTest = CatalogueTest;

// Counts days of exactly 86400 seconds and ignores daylight saving: 30 days are 2592000 seconds.
// Tests that compare with a calendar cut-off must leave room for an hour's difference.
std::int64_t days_ago(int days) {
  return static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t{days} * 86400;
}

// The base video is 100 days old, unwatched, Full HD and has a thumbnail, so on its own it belongs
// to "unwatched" alone. Each change below adds or removes one membership.
TEST_F(CollectionsTest, EachCollectionSelectsItsVideos) {
  auto with = [&](const std::string& name, auto change) {
    Video v = video(name, days_ago(100));
    change(v);
    return insert(v);
  };
  auto started = with("started", [](Video& v) { v.playback_position = 12; });
  // The same position as "started", but watched: a saved position is not enough for "continue".
  // This video belongs to no collection at all.
  auto finished = with("finished", [](Video& v) {
    v.playback_position = 12;
    v.watched = true;
  });
  // 29 and 31 days leave a full day on either side of the 30-day limit, so neither a slow run nor
  // a clock change can move a video across it.
  auto fresh = with("fresh", [](Video& v) { v.added_at = days_ago(29); });
  auto month_old = with("month", [](Video& v) { v.added_at = days_ago(31); });
  // Watched as well, so that it stays out of "unwatched" and shows that "favorites" does not ask
  // for the watched mark.
  auto favorite = with("fav", [](Video& v) {
    v.favorite = true;
    v.watched = true;
  });
  auto bare = with("bare", [](Video& v) {
    v.thumbnail = "";
    v.poster = "";
  });
  // One picture of either kind is enough: with a poster and no thumbnail the video must not appear
  // in "no-cover".
  auto poster_only = with("poster", [](Video& v) {
    v.thumbnail = "";
    v.poster = "/p.jpg";
  });
  auto episode = with("episode", [](Video& v) { v.parsed_episode = 3; });
  auto uhd = with("uhd", [](Video& v) { v.width = 3840; });
  std::vector<std::int64_t> unwatched = {started,     fresh,   month_old, bare,
                                         poster_only, episode, uhd};

  std::map<std::string, std::vector<std::int64_t>> expected = {
      {"continue", {started}},
      {"recent", {fresh}},
      {"unwatched", unwatched},
      {"favorites", {favorite}},
      {"no-cover", {bare}},
      {"episodes", {episode}},
      {"4k", {uhd}},
  };
  // The order of a listing is not under test here, so the ids are compared as a set of members.
  for (const auto& [id, members] : expected) {
    Query q;
    q.collection = id;
    EXPECT_THAT(ids(q), UnorderedElementsAreArray(members)) << id;
  }
  (void)finished;

  auto collections = service_->smart_collections(ctx_);
  ASSERT_TRUE(collections) << collections.error().message();
  std::vector<std::string> order;
  for (const auto& c : *collections) {
    order.push_back(c.id);
    // The counts must match the memberships checked above, for example 7 for "unwatched" out of
    // nine videos. An id that the map does not know would be expected to count 0.
    EXPECT_EQ(c.count, static_cast<std::int32_t>(expected[c.id].size())) << c.id;
  }
  // The order is fixed and the text test below depends on it, since it addresses the table by
  // position.
  EXPECT_THAT(order, ElementsAre("continue", "recent", "unwatched", "favorites", "no-cover",
                                 "episodes", "4k"));
}

TEST_F(CollectionsTest, CollectionTextsInBothLanguages) {
  auto table = collection_table();
  // Has to stop the test on a mismatch, because the subscripts up to 6 below would otherwise read
  // past the end.
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table[0].name_de, "Weiterschauen");
  EXPECT_EQ(table[1].name_de, "Neu hinzugefügt");
  EXPECT_EQ(table[1].description_en, "Added during the last 30 days");
  EXPECT_EQ(table[4].name_en, "Missing artwork");
  EXPECT_EQ(table[4].description_de, "Videos ohne Poster und Vorschaubild");
  EXPECT_EQ(table[6].name_de, "4K-Bibliothek");
  EXPECT_EQ(table[6].description_en, "Ultra HD videos");
}

TEST_F(CollectionsTest, RecentCutOffIsThirtyDaysBack) {
  // One condition and one value are there beforehand, so the checks at index 1 prove that
  // apply_collection appends and leaves the caller's earlier entries in place.
  std::vector<std::string> conditions{"1=1"};
  std::vector<database::Value> params{std::string_view("x")};
  // The clock may tick during the call, so the cut-off is held between a reading taken before it
  // and one taken after it.
  const auto before = days_ago(30);
  apply_collection(conditions, params, "recent");
  const auto after = days_ago(30);
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(conditions[1], "added_at>=?");
  ASSERT_EQ(params.size(), 2u);
  // std::get throws on another alternative, so the type is asserted first. The cut-off has to be
  // bound as an integer to be compared with added_at as a number.
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(params[1]));
  auto cutoff = std::get<std::int64_t>(params[1]);
  // Thirty calendar days may be an hour more or less across a daylight-saving change.
  EXPECT_GE(cutoff, before - 3600);
  EXPECT_LE(cutoff, after + 3600);

  // An empty id and an unknown one add nothing, and ids are case-sensitive: "Recent" is not
  // "recent". Both vectors keep the size they had.
  apply_collection(conditions, params, "");
  apply_collection(conditions, params, "Recent");
  EXPECT_EQ(conditions.size(), 2u);
  EXPECT_EQ(params.size(), 2u);
  // The other collections bind nothing.
  apply_collection(conditions, params, "favorites");
  // The condition has no placeholder, so the values must stay at two; an extra one would no longer
  // match the question marks in the statement.
  EXPECT_EQ(conditions.back(), "favorite=1");
  EXPECT_EQ(params.size(), 2u);
}

TEST_F(CollectionsTest, RecentTakesItsCutOffAsAParameter) {
  // With the clock in the statement's text, every second made a new statement, and the cache
  // of prepared statements grew by one a second until it was thrown away whole.
  insert(video("fresh", days_ago(1)));
  Query recent;
  recent.collection = "recent";
  // Each connection keeps its own statements: ask often enough for every one to have them.
  for (int i = 0; i < 2 * (database::kDefaultReaders + 1); ++i) {
    ASSERT_TRUE(service_->list(ctx_, recent));
    ASSERT_TRUE(service_->count(ctx_, recent));
  }
  // Taken after the warm-up, so the statements for list and count are already included and any
  // later growth comes from a changed statement text.
  const std::size_t cached = db_->cached_statements();
  // Wait for the clock to reach the next second, then ask again.
  const std::time_t first = std::time(nullptr);
  // The limit runs on the steady clock, so the loop ends even if the wall clock stands still; the
  // assertion after it then fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::time(nullptr) == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(std::time(nullptr), first);
  // As many rounds as in the warm-up. The video is only a day old, so it is still found with the
  // newer cut-off.
  for (int i = 0; i < 2 * (database::kDefaultReaders + 1); ++i) {
    auto listed = service_->list(ctx_, recent);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(service_->count(ctx_, recent).value_or(-1), 1);
  }
  EXPECT_EQ(db_->cached_statements(), cached);
}

// One video and the findings it must produce. The name doubles as title and as path below the lib
// folder, and the codes are compared in the order in which they are reported.
struct DiagnosticCase {
  std::string name;
  std::function<void(Video&)> change;
  std::vector<std::string> files;  // created beside the video (relative to the folder)
  std::vector<std::string> codes;
};

// Files are created empty, yet "clean.mkv" is not reported as small: the size rule reads the
// stored size. Its limit is exact: 1048576 bytes pass and 1048575 do not.
TEST_F(CollectionsTest, DiagnosticsFireExactlyTheExpectedRules) {
  std::vector<DiagnosticCase> cases = {
      {"clean.mkv", [](Video&) {}, {"clean.mkv", "clean.nfo"}, {}},
      {"gone.mkv",
       [](Video& v) {
         // These values would raise four findings for a file that exists. Without the file only
         // missing-file is reported, so it suppresses the other rules.
         v.size = 1;
         v.duration = 0;
         v.bitrate = 0;
         v.thumbnail = "";
       },
       {},
       {"missing-file"}},
      {"exact.mkv", [](Video& v) { v.size = 1048576; }, {"exact.mkv", "exact.nfo"}, {}},
      {"small.mkv", [](Video& v) { v.size = 1048575; }, {"small.mkv", "small.nfo"}, {"small-file"}},
      {"noduration.mkv",
       [](Video& v) { v.duration = -1; },
       {"noduration.mkv", "noduration.nfo"},
       {"duration"}},
      {"nocodec.mkv",
       [](Video& v) { v.video_codec = ""; },
       {"nocodec.mkv", "nocodec.nfo"},
       {"video-track"}},
      {"noheight.mkv",
       [](Video& v) { v.height = 0; },
       {"noheight.mkv", "noheight.nfo"},
       {"video-track"}},
      {"nobitrate.mkv",
       [](Video& v) { v.bitrate = 0; },
       {"nobitrate.mkv", "nobitrate.nfo"},
       {"bitrate"}},
      {"audioempty.mkv",
       [](Video& v) { v.audio_json = "[]"; },
       {"audioempty.mkv", "audioempty.nfo"},
       {"audio-track"}},
      {"audionull.mkv",
       [](Video& v) { v.audio_json = "null"; },
       {"audionull.mkv", "audionull.nfo"},
       {"audio-track"}},
      {"audioobject.mkv",
       [](Video& v) { v.audio_json = "{}"; },
       {"audioobject.mkv", "audioobject.nfo"},
       {"audio-track"}},
      {"audiobroken.mkv",
       [](Video& v) { v.audio_json = "[{"; },
       {"audiobroken.mkv", "audiobroken.nfo"},
       {"audio-track"}},
      {"audiospaced.mkv",
       [](Video& v) { v.audio_json = " [ \n ] "; },
       {"audiospaced.mkv", "audiospaced.nfo"},
       {"audio-track"}},
      {"audiotrailing.mkv",
       [](Video& v) { v.audio_json = R"([{"codec":"aac"}] x)"; },
       {"audiotrailing.mkv", "audiotrailing.nfo"},
       {"audio-track"}},
      {"audiofine.mkv",
       [](Video& v) { v.audio_json = "\n[ {} ]\n"; },
       {"audiofine.mkv", "audiofine.nfo"},
       {}},
      {"noart.mkv", [](Video& v) { v.thumbnail = ""; }, {"noart.mkv", "noart.nfo"}, {"artwork"}},
      {"posteronly.mkv",
       [](Video& v) {
         // The artwork finding needs both pictures to be absent; "noart.mkv" above differs only in
         // having no poster either.
         v.thumbnail = "";
         v.poster = "/p.jpg";
       },
       {"posteronly.mkv", "posteronly.nfo"},
       {}},
      {"UPPER.MKV", [](Video& v) { v.container = "matroska"; }, {"UPPER.MKV", "UPPER.nfo"}, {}},
      {"quicktime.mp4",
       [](Video& v) { v.container = "mov,mp4,m4a,3gp,3g2,mj2"; },
       {"quicktime.mp4", "quicktime.nfo"},
       {}},
      {"mismatch.mp4",
       [](Video& v) { v.container = "matroska,webm"; },
       {"mismatch.mp4", "mismatch.nfo"},
       {"container"}},
      {"mismatch.mkv",
       [](Video& v) { v.container = "MOV"; },
       {"mismatch.mkv", "mismatch.nfo"},
       {"container"}},
      {"other.avi", [](Video& v) { v.container = "matroska"; }, {"other.avi", "other.nfo"}, {}},
      {"wrongnfo.mkv", [](Video&) {}, {"wrongnfo.mkv", "wrongnfo.mkv.nfo"}, {"nfo"}},
      {"ac3.mkv",
       [](Video& v) { v.audio_json = R"([{"Codec":"ac3","default":false}])"; },
       {"ac3.mkv", "ac3.nfo"},
       {"audio-codec"}},
      {"ac3second.mkv",
       [](Video& v) { v.audio_json = R"([{"Codec":"aac"},{"Codec":"ac3"}])"; },
       {"ac3second.mkv", "ac3second.nfo"},
       {}},
      {"eac3default.mkv",
       [](Video& v) { v.audio_json = R"([{"Codec":"aac"},{"Codec":"eac3","default":true}])"; },
       {"eac3default.mkv", "eac3default.nfo"},
       {"audio-codec"}},
      {"truehdbroken.mkv",
       [](Video& v) { v.audio_json = R"([{"Codec":"truehd")"; },
       {"truehdbroken.mkv", "truehdbroken.nfo"},
       {"audio-track"}},
      {"pgs.mkv",
       [](Video& v) { v.subtitle_json = R"([{"Codec":"hdmv_pgs_subtitle"}])"; },
       {"pgs.mkv", "pgs.nfo"},
       {"subtitles"}},
      {"pgsandsrt.mkv",
       [](Video& v) { v.subtitle_json = R"([{"Codec":"hdmv_pgs_subtitle"},{"Codec":"subrip"}])"; },
       {"pgsandsrt.mkv", "pgsandsrt.nfo"},
       {}},
      {"pgsbeside.mkv",
       [](Video& v) { v.subtitle_json = R"([{"Codec":"dvd_subtitle"}])"; },
       {"pgsbeside.mkv", "pgsbeside.nfo", "pgsbeside.de.srt"},
       {}},
      {"noext", [](Video&) {}, {"noext", "noext.nfo"}, {}},
      {"dotted.dir/noext", [](Video&) {}, {"dotted.dir/noext", "dotted.dir/noext.nfo"}, {}},
      {"everything.mkv",
       [](Video& v) {
         // Breaks eight rules at once to show that findings add up and keep a fixed order. Audio
         // without a readable track gives audio-track but not audio-codec.
         v.size = 10;
         v.duration = 0;
         v.width = 0;
         v.bitrate = -1;
         v.audio_json = "{}";
         v.thumbnail = "";
         v.container = "avi";
       },
       {"everything.mkv"},
       {"small-file", "duration", "video-track", "bitrate", "audio-track", "artwork", "container",
        "nfo"}},
  };

  // Holds pointers into cases, so that vector must not grow or be moved while the map is in use.
  std::map<std::int64_t, const DiagnosticCase*> by_id;
  for (const auto& c : cases) {
    Video v = video(c.name);
    // The fixture's default path lies below /media, where the files written here would not be
    // found, so it is replaced before the row is stored.
    v.path = dir_.file("lib/" + c.name);
    v.title = c.name;
    c.change(v);
    for (const auto& f : c.files) dir_.write("lib/" + f, "");
    by_id[insert(v)] = &c;
  }

  auto findings = service_->diagnostics(ctx_);
  ASSERT_TRUE(findings) << findings.error().message();
  std::map<std::int64_t, std::vector<std::string>> codes;
  for (const auto& f : *findings) {
    codes[f.video_id].push_back(f.code);
    EXPECT_EQ(f.title, by_id.at(f.video_id)->name);
    EXPECT_EQ(f.path, dir_.file("lib/" + by_id.at(f.video_id)->name));
  }
  // Goes through all cases and not just the reported ones: codes[id] creates an empty list for a
  // video without findings, which is how the cases expecting none are checked.
  for (const auto& [id, c] : by_id) {
    EXPECT_THAT(codes[id], ElementsAreArray(c->codes)) << c->name;
  }
}

TEST_F(CollectionsTest, DiagnosticsLevelsMessagesAndOrder) {
  // Stored before "A bad" but expected after it, so the order of the findings follows the title
  // and not the id.
  Video gone = video("b-gone.mkv");
  gone.title = "b gone";
  gone.path = dir_.file("b-gone.mkv");
  insert(gone);
  Video bad = video("a-bad.mkv");
  bad.title = "A bad";
  bad.path = dir_.write("a-bad.mkv", "");
  bad.size = 10;
  bad.duration = 0;
  bad.video_codec = "";
  bad.bitrate = 0;
  bad.audio_json = "[]";
  bad.thumbnail = "";
  bad.container = "avi";
  auto bad_id = insert(bad);
  Video silent = video("c-silent.mkv");
  silent.title = "c silent";
  silent.path = dir_.write("c-silent.mkv", "");
  dir_.write("c-silent.nfo", "");
  // The default track decides, not the first one: AAC comes first, but DTS is marked as default
  // and is reported.
  silent.audio_json = R"([{"Codec":"aac"},{"Codec":"dts","default":true}])";
  // PGS occurs twice and must be named once, in order of first appearance: "PGS, VobSub".
  silent.subtitle_json =
      R"([{"Codec":"hdmv_pgs_subtitle"},{"Codec":"dvd_subtitle"},{"Codec":"hdmv_pgs_subtitle"}])";
  insert(silent);

  auto findings = service_->diagnostics(ctx_);
  ASSERT_TRUE(findings);
  std::vector<std::string> lines;
  for (const auto& f : *findings)
    lines.push_back(f.title + "|" + f.level + "|" + f.code + "|" + f.message);
  EXPECT_THAT(lines,
              ElementsAre("A bad|warning|small-file|Datei ist kleiner als 1 MiB",
                          "A bad|error|duration|Keine gültige Laufzeit erkannt",
                          "A bad|error|video-track|Videospur ist unvollständig oder nicht lesbar",
                          "A bad|warning|bitrate|Keine Bitrate erkannt",
                          "A bad|warning|audio-track|Keine Audiospur erkannt",
                          "A bad|info|artwork|Kein Cover oder Vorschaubild vorhanden",
                          "A bad|warning|container|Dateiendung und erkannter Container passen "
                          "möglicherweise nicht zusammen",
                          "A bad|info|nfo|Keine lokale NFO-Datei vorhanden",
                          "b gone|error|missing-file|Datei ist nicht mehr vorhanden",
                          "c silent|warning|audio-codec|Audiospur im Format DTS wird von "
                          "gängigen Browsern nicht abgespielt; das Video läuft dort ohne Ton",
                          "c silent|info|subtitles|Nur Bild-Untertitel (PGS, VobSub) vorhanden; "
                          "sie sind im Browser nicht darstellbar"));
  // What a finding names in its text also stands apart, for a page in another language.
  std::vector<std::string> subjects;
  for (const auto& f : *findings) {
    if (!f.subject.empty()) subjects.push_back(f.code + "|" + f.subject);
  }
  EXPECT_THAT(subjects, ElementsAre("audio-codec|DTS", "subtitles|PGS, VobSub"));
  // Compares the text exactly, including the order of the keys; an empty subject is written out
  // and not left out.
  EXPECT_EQ(
      to_json(std::span<const Diagnostic>(findings->data(), 1)),
      fmt::format(R"([{{"video_id":{},"title":"A bad","path":"{}","level":"warning",)"
                  R"("code":"small-file","message":"Datei ist kleiner als 1 MiB","subject":""}}])",
                  bad_id, bad.path));
}

// The rows are read in batches by id and sorted afterwards: every row is checked once, in the
// order of SQLite's NOCASE collation (ASCII letters folded, other bytes as they are, a prefix
// first), equal titles by id; ids at both ends of the range are no exception.
TEST_F(CollectionsTest, DiagnosticsCoverEveryRowInTitleOrderAcrossBatches) {
  const std::vector<std::string> titles = {"apple", "Apple", "APPLE pie", "Äpfel", "äpfel",
                                           "zebra", "Zebra", "",          "Über",  "_under",
                                           "a",     "[b]",   "ab",        "B"};
  for (int i = 0; i < 1000; ++i) {
    const auto& base = titles[static_cast<std::size_t>(i * 7) % titles.size()];
    Video v = video("v" + std::to_string(i) + ".mkv");
    // Every third row keeps the bare title, so titles repeat: rows 0 and 6 are both "apple", and
    // only the id can put them in order.
    v.title = i % 3 == 0 ? base : base + " " + std::to_string(i % 17);
    // Nothing is written below this folder, so each row yields exactly one finding and the
    // findings can be compared with the rows one to one.
    v.path = dir_.file("missing/v" + std::to_string(i) + ".mkv");
    insert(v);
  }
  // The ids are changed only after the last insert, because SQLite cannot give out a higher id
  // once the largest is taken. This relies on a new table numbering its rows from 1.
  const std::int64_t max_id = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET id=? WHERE id=1", {max_id}));
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET id=? WHERE id=2", {max_id - 1}));
  // Batches that started above id 0 would miss this row, and a start strictly above the smallest
  // 64-bit value would miss the next one.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET id=-5 WHERE id=3"));
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET id=? WHERE id=4",
                           {std::numeric_limits<std::int64_t>::min()}));

  // SQLite itself supplies the expected order, so the sorting done after the batches is measured
  // against the real collation.
  std::vector<std::int64_t> expected;
  ASSERT_TRUE(db_->query(ctx_, "SELECT id FROM videos ORDER BY title COLLATE NOCASE, id", {},
                         [&](const database::Row& r) { expected.push_back(r.int64(0)); }));
  ASSERT_EQ(expected.size(), 1000u);
  auto findings = service_->diagnostics(ctx_);
  ASSERT_TRUE(findings) << findings.error().message();
  std::vector<std::int64_t> ids;
  for (const auto& f : *findings) {
    EXPECT_EQ(f.code, "missing-file");
    ids.push_back(f.video_id);
  }
  // One comparison covers a skipped row, a row read twice and a wrong order.
  EXPECT_EQ(ids, expected);
}

TEST_F(CollectionsTest, DiagnosticsOfAnEmptyCatalogueIsAnEmptyList) {
  auto findings = service_->diagnostics(ctx_);
  ASSERT_TRUE(findings);
  EXPECT_THAT(*findings, IsEmpty());
  // No rows is a success, not an error, and a page still receives a JSON array.
  EXPECT_EQ(to_json(std::span<const Diagnostic>(*findings)), "[]");
}

}  // namespace
}  // namespace telvaro::library
