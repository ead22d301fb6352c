/*
 * Checks the operations that change or summarise the catalogue: playback progress, the watched and
 * favorite marks, edited texts, scan problems, statistics and groups of duplicates. The tests
 * store rows through the fixture, call the service, and then read back with get(), ids(),
 * problems() or stats(), so an effect is seen as a later reader would see it. Several tests are
 * sequences in which a step builds on the state left by the one before, so their order matters.
 * Statistics are compared as JSON, which covers all their fields at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using OperationsTest = CatalogueTest;

// The cases fix two limits. A video becomes watched strictly past 90 % of its duration: 540 of 600
// s is not enough, 540.5 is. A report counts as a peek below 30 s or a tenth of the duration,
// whichever is less: 30 s for a 600 s video, 10 s for a 100 s one. A peek leaves position, mark
// and time as they were.
TEST_F(OperationsTest, ProgressReportsMarkWatchedAndPeeksChangeNothing) {
  struct State {
    double position;
    bool watched;
    std::optional<std::int64_t> last_played;  // kNow: the report's time
  };
  // A marker and not a time: the moment of the report can't be written into the table, so the loop
  // checks it against a range instead.
  constexpr std::int64_t kNow = -1;
  struct Case {
    std::string_view name;
    double duration;
    State before;
    double position;
    std::optional<bool> flag;
    State after;
  };
  const State fresh{0, false, std::nullopt};
  // Position 600 and time 500 differ from anything a report here would store, so a peek that wrote
  // something would be noticed.
  const State done{600, true, 500};
  const Case cases[] = {
      {"below 90 %: in progress", 600, fresh, 300, std::nullopt, {300, false, kNow}},
      {"watched false on a fresh video", 600, fresh, 300, false, {300, false, kNow}},
      {"exactly 90 % is not yet watched", 600, fresh, 540, false, {540, false, kNow}},
      {"past 90 % marks it without the flag", 600, fresh, 540.5, std::nullopt, {540.5, true, kNow}},
      {"the flag marks it", 600, fresh, 100, true, {100, true, kNow}},
      {"after watched, false keeps the mark", 600, done, 100, false, {100, true, kNow}},
      {"after watched, no flag keeps the mark", 600, done, 45, std::nullopt, {45, true, kNow}},
      {"a peek at a watched video", 600, done, 2, false, done},
      {"a peek at a fresh video", 600, fresh, 3, false, fresh},
      {"a peek keeps the place of one in progress",
       600,
       {400, false, 500},
       29.9,
       false,
       {400, false, 500}},
      {"30 s is no peek", 600, fresh, 30, false, {30, false, kNow}},
      {"a short video's peek is its first tenth", 100, fresh, 9.9, false, fresh},
      {"and ends there", 100, fresh, 10, false, {10, false, kNow}},
      {"without a duration every report counts", 0, fresh, 1, false, {1, false, kNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name becomes the file name, so each case works on a row of its own and can't be
    // affected by earlier ones.
    Video v = video(std::string(c.name) + ".mkv");
    v.duration = c.duration;
    v.playback_position = c.before.position;
    v.watched = c.before.watched;
    v.last_played = c.before.last_played;
    const auto id = insert(v);
    // Taken before the call, so the stored time can't be earlier. The five seconds allowed above
    // it leave room for a slow run.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(service_->update_progress(ctx_, id, c.position, c.flag));
    auto got = service_->get(ctx_, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->playback_position, c.after.position);
    EXPECT_EQ(got->watched, c.after.watched);
    if (c.after.last_played == kNow) {
      ASSERT_TRUE(got->last_played.has_value());
      EXPECT_GE(*got->last_played, before);
      EXPECT_LE(*got->last_played, before + 5);
    } else {
      // Compares the optionals themselves, so a fresh video that was only peeked at must still
      // have no time at all.
      EXPECT_EQ(got->last_played, c.after.last_played);
    }
  }
}

// For a 60 s video the 90 % limit is 54 s, so position 58 lies past it and 20 before it. The same
// struct is stored twice, with a new path and position for the second row.
TEST_F(OperationsTest, SetWatchedIsTheUsersMark) {
  Video v = video("a.mkv");  // 60 s
  v.last_played = 500;
  v.playback_position = 58;
  const auto ended = insert(v);
  v.path = "/media/b.mkv";
  v.playback_position = 20;
  const auto halfway = insert(v);

  struct Step {
    std::int64_t id;
    bool watched;
    double position;  // afterwards
  };
  // The steps run in this order on the same two rows: unmarking is tested on the mark set just
  // before, and the last step repeats an unmark that has already been done.
  const Step steps[] = {
      {ended, true, 58},     // marking keeps the place
      {ended, false, 0},     // unmarking past 90 % goes back to the start
      {halfway, true, 20},   //
      {halfway, false, 20},  // before that it keeps the place
      {halfway, false, 20},  // unmarking an unwatched video changes nothing
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(service_->set_watched(ctx_, s.id, s.watched));
    auto got = service_->get(ctx_, s.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->watched, s.watched);
    EXPECT_EQ(got->playback_position, s.position);
    EXPECT_EQ(got->last_played, 500) << "marking is not playing";
  }
  auto missing = service_->set_watched(ctx_, 777, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::not_found));
}

// No row has this id. Progress and favorite report that as a failure, each with its own text,
// while the three calls at the end succeed without changing anything.
TEST_F(OperationsTest, MissingRowFailuresDifferPerOperation) {
  const std::int64_t id = 777;
  auto progress = service_->update_progress(ctx_, id, 1, std::nullopt);
  ASSERT_FALSE(progress);
  EXPECT_TRUE(progress.error().is(core::ErrorKind::not_found));
  EXPECT_EQ(progress.error().message(), "sql: no rows in result set");

  auto favorite = service_->toggle_favorite(ctx_, id);
  ASSERT_FALSE(favorite);
  EXPECT_EQ(favorite.error().message(), "video not found");

  // These succeed even when no row matches, so a caller can't use their result to learn whether
  // the video or the problem exists.
  EXPECT_TRUE(service_->update_metadata(ctx_, id, "t", "d", "x"));
  EXPECT_TRUE(service_->reset_progress(ctx_, id));
  EXPECT_TRUE(service_->ignore_problem(ctx_, "/nowhere.mkv"));
}

TEST_F(OperationsTest, ToggleFavoriteTwiceRestoresTheFlag) {
  auto id = insert(video("a.mkv"));
  ASSERT_TRUE(service_->toggle_favorite(ctx_, id));
  // Looks at the flag between the two calls, since two calls that did nothing would also end with
  // the old value.
  EXPECT_TRUE(service_->get(ctx_, id)->favorite);
  ASSERT_TRUE(service_->toggle_favorite(ctx_, id));
  EXPECT_FALSE(service_->get(ctx_, id)->favorite);
}

TEST_F(OperationsTest, UpdateMetadataStoresTrimmedTexts) {
  auto id = insert(video("a.mkv"));
  // Spaces, tabs and line ends are removed at both ends only, so the space inside "New Title"
  // stays. A text of nothing but spaces becomes empty.
  ASSERT_TRUE(service_->update_metadata(ctx_, id, "  \tNew Title \n", " plot\r\n", "  "));
  auto got = service_->get(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "New Title");
  EXPECT_EQ(got->description, "plot");
  EXPECT_EQ(got->tags, "");
}

TEST_F(OperationsTest, ResetProgressForgetsPlaybackAndSortsLastByRecent) {
  Video played = video("a.mkv");
  played.last_played = 500;
  // The row to be reset has the later time, 500 against 100, and would come first under "recent".
  // Only losing that time moves it behind the other one.
  played.playback_position = 30;
  played.watched = true;
  auto reset = insert(played);
  played.path = "/media/b.mkv";
  played.last_played = 100;
  auto other = insert(played);

  ASSERT_TRUE(service_->reset_progress(ctx_, reset));
  auto got = service_->get(ctx_, reset);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->last_played.has_value());
  EXPECT_EQ(got->playback_position, 0);
  EXPECT_FALSE(got->watched);
  Query q;
  q.sort = "recent";
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{other, reset}));
}

// Follows three problems through ignoring and clearing. The list shows ignored ones as well,
// latest failure first, while the statistics count only those not ignored.
TEST_F(OperationsTest, ProblemsIgnoreAndClear) {
  problem("/m/old.mkv", 100, false);
  problem("/m/new.mkv", 300, false);
  problem("/m/ignored.mkv", 200, true);

  auto problems = service_->problems(ctx_);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 3u);
  EXPECT_EQ((*problems)[0].path, "/m/new.mkv");
  EXPECT_EQ((*problems)[1].path, "/m/ignored.mkv");
  EXPECT_TRUE((*problems)[1].ignored);
  EXPECT_EQ((*problems)[2].path, "/m/old.mkv");
  // The span covers just the first problem, so the expected text is an array with one object.
  EXPECT_EQ(
      to_json(std::span<const Problem>(problems->data(), 1)),
      R"([{"path":"/m/new.mkv","error":"probe failed","failed_at":300,"size":7,"ignored":false}])");
  EXPECT_EQ(service_->stats(ctx_)->problems, 2);

  ASSERT_TRUE(service_->ignore_problem(ctx_, "/m/old.mkv"));
  EXPECT_EQ(service_->stats(ctx_)->problems, 1);
  // Clearing removes only the problems not ignored. "old.mkv" was ignored just before and stays,
  // so of the three only "new.mkv" goes.
  ASSERT_TRUE(service_->clear_problems(ctx_));
  problems = service_->problems(ctx_);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 2u);
  EXPECT_EQ((*problems)[0].path, "/m/ignored.mkv");
  EXPECT_EQ((*problems)[1].path, "/m/old.mkv");
  EXPECT_EQ(service_->stats(ctx_)->problems, 0);
}

// SQL's SUM over no rows is NULL, yet the totals of an empty catalogue must come out as 0 and not
// as a failure.
TEST_F(OperationsTest, StatsOfAnEmptyCatalogueAreZero) {
  auto stats = service_->stats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(
      to_json(*stats),
      R"({"videos":0,"bytes":0,"duration":0,"watched":0,"favorites":0,"problems":0,"four_k":0,"full_hd":0})");
  EXPECT_EQ(to_json(std::span<const Problem>()), "[]");
}

// Widths 3840 and 7680 count as four_k, 2560 and 1920 as full_hd, and 1919 as neither. Five
// durations of 1.25 make 6.25, which a double holds exactly, so the text can be compared.
TEST_F(OperationsTest, StatsCountsSizesAndResolutions) {
  auto add = [&](const std::string& name, std::int32_t width, bool watched, bool favorite) {
    Video v = video(name);
    v.width = width;
    v.size = 1000;
    v.duration = 1.25;
    v.watched = watched;
    v.favorite = favorite;
    insert(v);
  };
  add("a", 3840, true, false);
  add("b", 2560, true, true);
  add("c", 1920, false, false);
  add("d", 1919, false, true);
  add("e", 7680, false, false);
  problem("/x", 1, false);
  auto stats = service_->stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(
      to_json(*stats),
      R"({"videos":5,"bytes":5000,"duration":6.25,"watched":2,"favorites":2,"problems":1,"four_k":2,"full_hd":2})");
}

// The statistics read a narrow index in one pass instead of running SQL aggregates over the
// table: on a catalogue of varied rows they give what those aggregates give, also right after
// rows changed.
TEST_F(OperationsTest, StatsAgreeWithTheAggregatesOfTheWholeTable) {
  // Widths around both limits, flags in every combination, sizes and durations that differ per
  // row (durations in quarters, so every partial sum is exact in any order).
  ASSERT_TRUE(db_->execute(ctx_, R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)
    INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, width,
                       height, watched, favorite)
    SELECT '/m/' || i || '.mkv', i || '.mkv', 'v' || i, 1000000 * i + i % 13, 1, 1,
           (i % 40) * 0.25 + 60 * (i % 3),
           CASE i % 7 WHEN 0 THEN 0 WHEN 1 THEN 1280 WHEN 2 THEN 1919 WHEN 3 THEN 1920
                      WHEN 4 THEN 3839 WHEN 5 THEN 3840 ELSE 7680 END,
           1080, i % 2, i % 5 = 0
    FROM n)"));
  problem("/x/1", 1, false);
  problem("/x/2", 2, true);
  problem("/x/3", 3, false);

  // Computes the expected statistics with plain SQL over the whole table. It is called again after
  // the changes below, so the expectation follows the rows.
  auto aggregates = [&] {
    std::string json;
    EXPECT_TRUE(db_->query_one(
        ctx_,
        "SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(SUM(duration),0),"
        "COALESCE(SUM(watched),0),COALESCE(SUM(favorite),0),COALESCE(SUM(width>=3840),0),"
        "COALESCE(SUM(width>=1920 AND width<3840),0),"
        "(SELECT COUNT(*) FROM scan_errors WHERE ignored=0) FROM videos",
        {}, [&](const database::Row& r) {
          // The fields are filled by column position, so this order has to stay in step with the
          // SELECT above.
          Stats s;
          s.videos = static_cast<std::int32_t>(r.int64(0));
          s.bytes = r.int64(1);
          s.duration = r.real(2);
          s.watched = static_cast<std::int32_t>(r.int64(3));
          s.favorites = static_cast<std::int32_t>(r.int64(4));
          s.four_k = static_cast<std::int32_t>(r.int64(5));
          s.full_hd = static_cast<std::int32_t>(r.int64(6));
          s.problems = static_cast<std::int32_t>(r.int64(7));
          json = to_json(s);
        }));
    return json;
  };
  auto stats = service_->stats(ctx_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(to_json(*stats), aggregates());
  EXPECT_EQ(stats->videos, 700);
  // Two of the seven remainders of i give a width of 3840 or more, which is 100 rows each out of
  // 700.
  EXPECT_EQ(stats->four_k, 200);
  EXPECT_EQ(stats->problems, 2);

  // These writes go past the service, so the next call to stats() must pick up changes it did not
  // make itself.
  ASSERT_TRUE(
      db_->execute(ctx_, "UPDATE videos SET watched=1,width=3840,size=size+1 WHERE id<=10"));
  ASSERT_TRUE(
      db_->execute(ctx_, "UPDATE videos SET duration=duration+0.5,favorite=1 WHERE id>600"));
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos WHERE id%50=0"));
  stats = service_->stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(to_json(*stats), aggregates());
  // Every fiftieth id is gone, 14 of the 700.
  EXPECT_EQ(stats->videos, 686);
}

// The total duration is the sum of the stored durations rounded once, whatever the order of the
// rows and however small some values are beside others. A size total that no longer fits
// fails, as SQL's SUM does, instead of wrapping round.
TEST_F(OperationsTest, StatsTotalsAreExact) {
  struct Case {
    std::string name;
    std::vector<double> durations;
    std::vector<std::int64_t> sizes;
    std::string duration;  // in the reply; empty: the call fails
  };
  // Two of these make 2^63, one more than a signed 64-bit integer can hold. With one less in the
  // second row the sum is exactly the largest value and still fits.
  const std::int64_t big = std::int64_t{1} << 62;
  const std::vector<Case> cases = {
      // Added one by one, ten times 0.1 makes 0.9999999999999999.
      {"tenths", std::vector<double>(10, 0.1), std::vector<std::int64_t>(10, 1), "1"},
      // Added one by one after 2^53, every 1 is lost.
      {"small beside large", {9007199254740992.0, 1, 1}, {1, 1, 1}, "9007199254740994"},
      {"size total overflows", {1, 1}, {big, big}, ""},
      {"size total just fits", {1, 1}, {big, big - 1}, "2"},
  };
  for (const auto& c : cases) {
    // Runs each case in both insertion orders, as adding doubles one by one can give a different
    // total when the order changes.
    for (bool reversed : {false, true}) {
      // The totals cover the whole table, so the rows of the previous run have to go first.
      ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos"));
      for (std::size_t i = 0; i < c.durations.size(); ++i) {
        // Walks the values backwards when reversed: with three of them, i = 0, 1, 2 reads k = 2,
        // 1, 0. The size moves along with its duration.
        const std::size_t k = reversed ? c.durations.size() - 1 - i : i;
        Video v = video(c.name + std::to_string(k));
        v.duration = c.durations[k];
        v.size = c.sizes[k];
        insert(v);
      }
      auto stats = service_->stats(ctx_);
      SCOPED_TRACE(c.name + (reversed ? ", reversed" : ""));
      if (c.duration.empty()) {
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().message(), "integer overflow");
        continue;
      }
      ASSERT_TRUE(stats) << stats.error().message();
      // The comma after the number is part of the searched text. Without it, an expected "1" would
      // also accept 1.0000000000000002 or 12.
      EXPECT_THAT(to_json(*stats), HasSubstr("\"duration\":" + c.duration + ","));
    }
  }
}

// Rows form a group when they share a hash that is not empty. The single "h3" and the two rows
// without a hash must stay out, although they are the largest. Groups come by total bytes, so h2
// with 200 stands before h1 with 6 even though h1 has more files.
TEST_F(OperationsTest, DuplicatesGroupEqualHashes) {
  auto add = [&](const std::string& name, const std::string& hash, std::int64_t size) {
    Video v = video(name);
    v.hash = hash;
    v.size = size;
    insert(v);
  };
  add("one", "h1", 1);
  add("two", "h1", 2);
  add("three", "h1", 3);
  add("big1", "h2", 100);
  add("big2", "h2", 100);
  add("single", "h3", 1000);
  add("nohash1", "", 5000);
  add("nohash2", "", 5000);

  auto groups = service_->duplicates(ctx_);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].hash, "h2");
  const auto& small = (*groups)[1];
  EXPECT_EQ(small.hash, "h1");
  EXPECT_EQ(small.count, 3);
  EXPECT_EQ(small.bytes, 6);
  std::vector<std::string> paths;
  // The paths arrive as one text with a line break between them. The last piece has no break after
  // it, so min() ends it at the size, and start then passes the size and stops the loop. The order
  // within the group is left open here.
  for (std::size_t start = 0; start <= small.paths.size();) {
    auto end = std::min(small.paths.find('\n', start), small.paths.size());
    paths.push_back(small.paths.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/media/one", "/media/two", "/media/three"));
  EXPECT_EQ(to_json(std::span<const Duplicate>(groups->data(), 1)),
            R"([{"hash":"h2","count":2,"bytes":200,"paths":"/media/big1\n/media/big2"}])");
}

// Makes 201 groups, one more than the reply may hold, so that exactly the smallest has to be
// missing.
TEST_F(OperationsTest, DuplicatesStopAtTwoHundredGroups) {
  {
    auto session = db_->session(ctx_);
    ASSERT_TRUE(session.transaction([&](database::Session& s) -> core::Result<void> {
      for (int i = 0; i < 402; ++i) {
        Video v;
        v.path = fmt::format("/m/{}", i);
        v.filename = v.path;
        v.size = i;
        // Halving i puts neighbours together: rows 2k and 2k+1 share hash h<k> and have 4k+1 bytes
        // in total. Each group therefore has a different total, and the order of the reply is
        // fully determined.
        v.hash = fmt::format("h{}", i / 2);
        TELVARO_TRY(insert_video(s, v));
      }
      return {};
    }));
  }
  auto groups = service_->duplicates(ctx_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 200u);
  EXPECT_EQ(groups->front().hash, "h200");  // sizes 400 + 401
  EXPECT_EQ(groups->front().bytes, 801);
  EXPECT_EQ(groups->back().hash, "h1");  // h0 (0 + 1 bytes) is the 201st
}

}  // namespace
}  // namespace telvaro::library
