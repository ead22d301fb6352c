// The catalogue as a scan reads and changes it: its reads never wait for the writer, and each
// batch tells exactly what it changed, also when the catalogue refuses part of it.

#include "library/scan_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using ScanRowsTest = CatalogueTest;

// The ids come back in ascending order, so a caller can compare them with a plain vector. A failed
// query is recorded as a test failure, but the calling test goes on with the ids read so far.
std::vector<std::int64_t> all_ids(database::Database& db) {
  std::vector<std::int64_t> ids;
  EXPECT_TRUE(db.query(core::Context::background(), "SELECT id FROM videos ORDER BY id", {},
                       [&](const database::Row& r) { ids.push_back(r.int64(0)); }));
  return ids;
}

// Every read a scan makes goes on while the writer is in the middle of a transaction: none of
// them takes the writer, where a player's progress report would wait behind a scan's reads.
TEST_F(ScanRowsTest, TheScansReadsGoOnWhileTheWriterIsHeld) {
  Video a = video("a.mkv");
  a.hash = "hash-a";
  a.parsed_series = "Show";
  a.parsed_episode = 3;
  // This row and the failure recorded below are written before the writer is taken, so the reads
  // have something to find that does not depend on the open transaction.
  const std::int64_t id = insert(a);
  ASSERT_TRUE(record_failure(ctx_, *db_, {"/media/bad.mkv", "no video", 50, 7, 8}));

  auto writer = db_->session(ctx_);
  ASSERT_TRUE(writer.execute("BEGIN"));
  // Never committed: a read that looked into this transaction would report size 1 instead of
  // 5242880.
  ASSERT_TRUE(writer.execute("UPDATE videos SET size=1"));
  // The reads run on a second thread while this one keeps the writer, so a read that needed the
  // writer shows as a future that does not become ready. The results are gathered as text in a
  // fixed order: rows, failures, then the single lookups.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<std::string> seen;
    auto rows = each_scan_row(ctx_, *db_, [&](ScanRow&& row) {
      seen.push_back(fmt::format("{} {} {} {} {}", row.id, row.path, row.size, row.thumbnail,
                                 row.parsed.parsed_series));
    });
    auto one = scan_row(ctx_, *db_, "/media/a.mkv");
    auto none = scan_row(ctx_, *db_, "/media/missing.mkv");
    // Only id has a row. The unknown id + 1 must be missing from the map, since an entry for it
    // would add a line that the expected list does not have.
    auto hashes = hashes_of(ctx_, *db_, std::vector<std::int64_t>{id, id + 1});
    auto failures = each_scan_failure(ctx_, *db_, [&](ScanFailure&& f) {
      seen.push_back(fmt::format("{} {} {}", f.path, f.error, f.size));
    });
    auto failure = scan_failure(ctx_, *db_, "/media/bad.mkv");
    // ASSERT macros return void and do not compile in a lambda that returns a value, so this is an
    // EXPECT and each result is tested again before it is read. The single lookups have two
    // layers: whether the call succeeded, and whether it found a row.
    EXPECT_TRUE(rows && one && none && hashes && failures && failure);
    if (one && *one) seen.push_back(fmt::format("one {}", (*one)->parsed.parsed_episode));
    if (none && !*none) seen.push_back("none");
    if (hashes) {
      for (const auto& [key, hash] : *hashes) seen.push_back(fmt::format("{} {}", key, hash));
    }
    if (failure && *failure) seen.push_back(fmt::format("failed at {}", (*failure)->failed_at));
    return seen;
  });
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // What was committed, not the transaction under way.
  EXPECT_THAT(reads.get(),
              ElementsAre(fmt::format("{} /media/a.mkv 5242880 /thumbs/a.mkv.jpg Show", id),
                          "/media/bad.mkv no video 7", "one 3", "none",
                          fmt::format("{} hash-a", id), "failed at 50"));
  ASSERT_TRUE(writer.execute("ROLLBACK"));
}

// Each case removes three rows and one unknown id, then compares the report with what is left in
// the table. SQLite's RAISE decides the outcome: ABORT undoes just the refused DELETE, so the
// batch can go on, while ROLLBACK ends the whole transaction, so the batch comes back as an error.
TEST_F(ScanRowsTest, RemovalReportsTheRowsReallyGone) {
  struct Case {
    const char* name;
    const char* trigger;  // made before the removal, or nothing
    bool batch_fails;
    // Positions rather than ids, because the rows are inserted anew for each case: {0, 2} stands
    // for a.mkv and c.mkv.
    std::vector<std::size_t> removed, refused;  // indexes into the rows
  };
  const Case cases[] = {
      {"every row goes", nullptr, false, {0, 1, 2}, {}},
      {"the catalogue refuses one row",
       "CREATE TRIGGER keep BEFORE DELETE ON videos WHEN old.filename='b.mkv' "
       "BEGIN SELECT RAISE(ABORT, 'kept by a test'); END",
       false,
       {0, 2},
       {1}},
      {"one row takes the whole batch back",
       "CREATE TRIGGER keep BEFORE DELETE ON videos WHEN old.filename='b.mkv' "
       "BEGIN SELECT RAISE(ROLLBACK, 'kept by a test'); END",
       true,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger has to go first: left over from the case before, it would refuse the DELETE that
    // follows because of b.mkv.
    ASSERT_TRUE(db_->execute(ctx_, "DROP TRIGGER IF EXISTS keep"));
    ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos"));
    std::vector<std::int64_t> ids = {insert(video("a.mkv")), insert(video("b.mkv")),
                                     insert(video("c.mkv"))};
    // This row is not in the batch, so it must survive in each case. It also has the highest id,
    // which makes kept + 100 an id without a row.
    const std::int64_t kept = insert(video("kept.mkv"));
    if (c.trigger != nullptr) {
      ASSERT_TRUE(db_->execute(ctx_, c.trigger));
    }
    // A row that is already gone is neither removed nor refused.
    std::vector<std::int64_t> batch = ids;
    batch.push_back(kept + 100);

    auto removal = remove_rows(ctx_, *db_, batch);
    if (c.batch_fails) {
      ASSERT_FALSE(removal);
      EXPECT_THAT(removal.error().message(), HasSubstr("kept by a test"));
      // The batch names a.mkv before b.mkv, so a removal already made has to be undone as well:
      // all four rows are still there.
      EXPECT_EQ(all_ids(*db_), (std::vector<std::int64_t>{ids[0], ids[1], ids[2], kept}));
      continue;
    }
    ASSERT_TRUE(removal) << removal.error().message();
    std::vector<std::int64_t> removed, refused, left;
    for (std::size_t i : c.removed) removed.push_back(ids[i]);
    for (std::size_t i : c.refused) refused.push_back(ids[i]);
    // Comparing vectors checks the order too: the removed ids have to come in the order of the
    // batch.
    EXPECT_EQ(removal->removed, removed);
    std::vector<std::int64_t> refused_ids;
    for (const auto& [id, error] : removal->refused) {
      refused_ids.push_back(id);
      EXPECT_THAT(error.message(), HasSubstr("kept by a test"));
    }
    EXPECT_EQ(refused_ids, refused);
    left = refused;
    // The id of kept is higher than those inserted before it, so adding it last keeps the list
    // ascending, as all_ids returns it. With b.mkv refused, the list is ids[1], then kept.
    left.push_back(kept);
    EXPECT_EQ(all_ids(*db_), left);
  }
}

// Four moves go in and two are made. A move that cannot be made is left out of the result without
// failing the call, and it does not stop later ones: the row second is refused at index 1 and
// still moves at index 3.
TEST_F(ScanRowsTest, MovesTakeTheNewPathAndLeaveOutWhatCannotMove) {
  Video named = video("Old.Name.S01E01.mkv");
  named.title = "Old.Name.S01E01";  // as the scan took it from the name
  Video titled = video("old-film.mkv");
  // This title differs from the file's name, so a move must leave it alone; the row above has its
  // name as title and gets a new one.
  titled.title = "A Title Someone Chose";
  const std::int64_t first = insert(named);
  const std::int64_t second = insert(titled);
  // Holds the path /media/taken.mkv, so the move at index 1 would give two rows the same path.
  const std::int64_t blocker = insert(video("taken.mkv"));
  const RowMove batch[] = {
      {first, "/media/New.Name.S01E02.mkv", 11, 12, {"New Name", 1, 2, "", "", "Two", "", 0}},
      {second, "/media/taken.mkv", 21, 22, {}},           // a row for the new path exists
      {blocker + 100, "/media/nowhere.mkv", 31, 32, {}},  // the row is gone
      {second, "/media/films/new-film.mkv", 41, 42, {}},
  };
  auto moved = move_rows(ctx_, *db_, batch);
  ASSERT_TRUE(moved) << moved.error().message();
  // The result holds indexes into the batch, not row ids.
  EXPECT_THAT(*moved, ElementsAre(0u, 3u));

  auto a = service_->get(ctx_, first);
  auto b = service_->get(ctx_, second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path, "/media/New.Name.S01E02.mkv");
  EXPECT_EQ(a->filename, "New.Name.S01E02.mkv");
  EXPECT_EQ(a->title, "New.Name.S01E02");  // the title from the name follows the name
  EXPECT_EQ(a->size, 11);
  EXPECT_EQ(a->parsed_series, "New Name");
  EXPECT_EQ(a->parsed_episode, 2);
  EXPECT_EQ(a->episode_title, "Two");
  EXPECT_EQ(b->path, "/media/films/new-film.mkv");
  EXPECT_EQ(b->title, "A Title Someone Chose");
  // The time comes from the move at index 3. A value of 22 would mean that the refused move had
  // written part of its data.
  EXPECT_EQ(b->modified_at, 42);
}

// A batch of names is written whole or not at all, and store_scanned tells the row it wrote.
TEST_F(ScanRowsTest, NamesAreRewrittenAsOneBatchAndAStoredFileGivesItsRow) {
  const std::int64_t first = insert(video("a.mkv"));
  const std::int64_t second = insert(video("b.mkv"));
  // The values go in by position. The checks below show the last four: detected_quality,
  // episode_title, parsed_title and parsed_year, where an empty text or 0 stands for a part the
  // name does not have.
  const NameUpdate names[] = {{first, {"A", 1, 1, "G", "720p", "Pilot", "", 0}},
                              {second, {"B", 2, 2, "H", "1080p", "", "Film B", 2001}}};
  // The trigger refuses the second name of the batch, after the first in order. Without one
  // transaction around both, the first row could be left with the series "A".
  ASSERT_TRUE(db_->execute(ctx_,
                           "CREATE TRIGGER keep BEFORE UPDATE OF parsed_series ON videos WHEN "
                           "new.parsed_series='B' BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  EXPECT_FALSE(reparse_names(ctx_, *db_, names));
  EXPECT_EQ(service_->get(ctx_, first)->parsed_series, "");
  ASSERT_TRUE(db_->execute(ctx_, "DROP TRIGGER keep"));
  ASSERT_TRUE(reparse_names(ctx_, *db_, names));
  EXPECT_EQ(service_->get(ctx_, first)->detected_quality, "720p");
  EXPECT_EQ(service_->get(ctx_, first)->episode_title, "Pilot");
  EXPECT_EQ(service_->get(ctx_, second)->parsed_series, "B");
  EXPECT_EQ(service_->get(ctx_, second)->parsed_title, "Film B");
  EXPECT_EQ(service_->get(ctx_, second)->parsed_year, 2001);

  // The path is that of the row second, so storing it has to update that row and return its id,
  // not add another.
  Video again = video("b.mkv");
  again.size = 99;
  EXPECT_EQ(store_scanned(ctx_, *db_, again).value_or(0), second);
  // A new path gets a new row. The id second + 1 also shows that storing b.mkv again inserted
  // nothing in between.
  EXPECT_EQ(store_scanned(ctx_, *db_, video("c.mkv")).value_or(0), second + 1);
  EXPECT_EQ(service_->get(ctx_, second)->size, 99);

  ASSERT_TRUE(set_previews(ctx_, *db_, first, "/thumbs/new.jpg"));
  // Only modified_at is expected to change here: it goes to 0, while the preview set just before
  // stays.
  ASSERT_TRUE(mark_all_changed(ctx_, *db_));
  auto a = service_->get(ctx_, first);
  EXPECT_EQ(a->thumbnail, "/thumbs/new.jpg");
  EXPECT_EQ(a->modified_at, 0);
  EXPECT_THAT(all_ids(*db_), UnorderedElementsAre(first, second, second + 1));
}

// An NFO file fills what nobody has set: each column only while it holds what the scan gave
// it, and only with a value the file has; what the user (or an online source) set stays.
TEST_F(ScanRowsTest, AnNfoFileFillsOnlyWhatNobodySet) {
  ImportedMetadata nfo;
  nfo.title = "Der Film";
  nfo.description = "Eine Geschichte.";
  nfo.tags = "lieblinge";
  nfo.external_ids = R"({"imdb":"tt1"})";
  nfo.anidb_json = R"({"id":7})";
  nfo.year = 1999;
  nfo.genres = "Drama, Krimi";
  nfo.rating = 7.5;
  // The function before prepares the row, and want turns the file's values into the expected ones,
  // so a case names just the columns that differ. An empty want expects the file's values, except
  // for an empty title, which the loop handles.
  struct Case {
    const char* what;
    std::function<void(Video&)> before;  // what the row holds beforehand
    ImportedMetadata file;
    std::function<void(ImportedMetadata&)> want;  // the columns afterwards, from the file's
  } cases[] = {
      {"a row as the scan stored it", [](Video&) {}, nfo, [](ImportedMetadata&) {}},
      {"a title the user gave", [](Video& v) { v.title = "Mein Titel"; }, nfo,
       [](ImportedMetadata& m) { m.title = "Mein Titel"; }},
      {"a file without a title leaves the name's", [](Video&) {},
       [&] {
         ImportedMetadata m = nfo;
         m.title = "";
         return m;
       }(),
       [](ImportedMetadata&) {}},
      {"texts, numbers and identifiers set before",
       [](Video& v) {
         v.description = "Meine Worte.";
         v.tags = "eigen";
         v.year = 2001;
         v.genres = "Komödie";
         v.rating = 3;
         v.external_ids = R"({"tmdb":"5"})";
         v.anidb_json = R"({"id":9})";
       },
       nfo,
       [](ImportedMetadata& m) {
         // The title is not in this list: the row still has the one from its name, so "Der Film"
         // goes in while the other columns stay. Each column is decided by itself.
         m.description = "Meine Worte.";
         m.tags = "eigen";
         m.year = 2001;
         m.genres = "Komödie";
         m.rating = 3;
         m.external_ids = R"({"tmdb":"5"})";
         m.anidb_json = R"({"id":9})";
       }},
      {"a file without identifiers or record leaves the defaults", [](Video&) {},
       [&] {
         ImportedMetadata m = nfo;
         // For these two columns "{}" counts as no value, as the empty text does for the title.
         m.external_ids = "{}";
         m.anidb_json = "{}";
         return m;
       }(),
       [](ImportedMetadata&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own path, film0.mkv, film1.mkv and so on, so a case never
    // meets a row that an earlier one filled.
    Video v = video(fmt::format("film{}.mkv", n++));
    // The same title is passed to fill_described below, which needs it to tell whether the row
    // still has the title made from its name. A row with "Mein Titel" no longer matches and keeps
    // its own.
    v.title = title_of_name(v.filename);
    c.before(v);
    const std::int64_t id = insert(v);
    ASSERT_TRUE(fill_described(ctx_, *db_, id, title_of_name(v.filename), c.file));
    ImportedMetadata want = c.file;
    // A file without a title leaves the row's own in place. This comes before c.want, which may
    // still set another title.
    if (want.title.empty()) want.title = v.title;
    c.want(want);
    const Video got = *service_->get(ctx_, id);
    // The braces fill the members by position, so the order must follow ImportedMetadata: two
    // texts swapped here would still compile. One comparison then covers all eight columns.
    const ImportedMetadata stored{got.title,      got.description, got.tags,   got.external_ids,
                                  got.anidb_json, got.year,        got.genres, got.rating};
    EXPECT_EQ(stored, want) << stored.title << " | " << stored.description << " | " << stored.tags
                            << " | " << stored.external_ids << " | " << stored.anidb_json << " | "
                            << stored.year << " | " << stored.genres << " | " << stored.rating;
  }
}

}  // namespace
}  // namespace telvaro::library
