/*
 * Runs the SQLite catalogue layer against real files, each test in its own temporary folder. A
 * test opens a database, then works either through calls on it that take a context or through
 * sessions, which hold one connection until they go out of scope. Rows arrive through callbacks
 * that copy values into local variables, so the checks follow the call. Catalogues of an older
 * layout are staged with the plain sqlite3 API or by dropping schema parts, and are closed before
 * open() meets them. The upgrade tests then open the same file twice, since the second opening
 * must find nothing left to change.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::database {
namespace {

using core::Context;
using testing::TempDir;

// Whether a session type offers a way to write.
template <class S>
concept Executes = requires(S& s) {
  // The expression is only checked for being well formed and never runs. The static_assert lines
  // in the reader test apply it to both session types, so giving readers a way to write would stop
  // the build.
  s.execute("DELETE FROM scan_state");
};
template <class S>
concept ExecutesBatches = requires(S& s) {
  s.exec_batch("DELETE FROM scan_state");
};

std::vector<std::string> column_names(Database& db, const std::string& table) {
  std::vector<std::string> names;
  auto done =
      db.query(Context::background(), "SELECT name FROM pragma_table_info(?)",
               {std::string_view(table)}, [&](const Row& row) { names.push_back(row.text(0)); });
  EXPECT_TRUE(done);
  return names;
}

// Tables, indexes and triggers come back in one sorted list. The filter drops SQLite's internal
// entries, such as the automatic index behind a UNIQUE column, whose names start with "sqlite_".
std::vector<std::string> schema_objects(Database& db) {
  std::vector<std::string> names;
  EXPECT_TRUE(
      db.query(Context::background(),
               "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", {},
               [&](const Row& row) { names.push_back(row.text(0)); }));
  return names;
}

TEST(Database, OpenCreatesFolderFileTablesAndIndexes) {
  TempDir dir;
  auto path = dir.file("nested/data/library.db");
  auto db = open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));

  // The comparison is exact, so any table, index or trigger added to the schema must also be added
  // here, in sorted order. The config, data, docsize and idx tables are made by FTS5 itself for
  // videos_search. There is no videos_search_content, which FTS5 would create if the index kept
  // its own copy of the text; this is why triggers on changes have to keep it in step.
  EXPECT_EQ(schema_objects(**db), (std::vector<std::string>{"idx_scan_errors_failed",
                                                            "idx_videos_added",
                                                            "idx_videos_added_state",
                                                            "idx_videos_codec",
                                                            "idx_videos_filename",
                                                            "idx_videos_name",
                                                            "idx_videos_no_cover",
                                                            "idx_videos_played",
                                                            "idx_videos_recent",
                                                            "idx_videos_resolution",
                                                            "idx_videos_series",
                                                            "idx_videos_series_poster",
                                                            "idx_videos_stats",
                                                            "idx_videos_unavailable",
                                                            "idx_videos_unprobed",
                                                            "key_frames",
                                                            "mount_points",
                                                            "plugin_cache",
                                                            "plugin_settings",
                                                            "scan_errors",
                                                            "scan_state",
                                                            "series_summary",
                                                            "series_summary_delete",
                                                            "series_summary_insert",
                                                            "series_summary_leave",
                                                            "series_summary_update",
                                                            "videos",
                                                            "videos_search",
                                                            "videos_search_config",
                                                            "videos_search_data",
                                                            "videos_search_delete",
                                                            "videos_search_docsize",
                                                            "videos_search_idx",
                                                            "videos_search_insert",
                                                            "videos_search_update"}));
  auto columns = column_names(**db, "videos");
  // An assertion rather than an expectation, because the fixed positions read below need the full
  // list.
  ASSERT_EQ(columns.size(), 49u);
  EXPECT_EQ(columns.front(), "id");
  // Position 27 is where the 28-column table of the next test ends. Newer columns follow it
  // because ALTER TABLE can only append, so a new file and an upgraded one can agree on the order.
  EXPECT_EQ(columns[27], "external_ids");
  EXPECT_EQ(columns[28], "thumbnail_json");
  EXPECT_EQ(columns[37], "unavailable");
  EXPECT_EQ(columns[40], "parsed_year");
  EXPECT_EQ(columns[41], "video_duration");
  EXPECT_EQ(columns[44], "rating");
  EXPECT_EQ(columns.back(), "bit_depth");

  std::string mode;
  ASSERT_TRUE((*db)->query_one(Context::background(), "PRAGMA journal_mode", {},
                               [&](const Row& r) { mode = r.text(0); }));
  EXPECT_EQ(mode, "wal");
  // Unlike the journal mode, these three settings belong to a connection and are lost when it
  // closes, so open() has to set them each time. The results of the calls are ignored because a
  // failed read leaves 0, which none of the expected values is.
  std::int64_t fk = 0, busy = 0, sync = 0;
  (void)(*db)->query_one(Context::background(), "PRAGMA foreign_keys", {},
                         [&](const Row& r) { fk = r.int64(0); });
  (void)(*db)->query_one(Context::background(), "PRAGMA busy_timeout", {},
                         [&](const Row& r) { busy = r.int64(0); });
  (void)(*db)->query_one(Context::background(), "PRAGMA synchronous", {},
                         [&](const Row& r) { sync = r.int64(0); });
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 5000);
  EXPECT_EQ(sync, 1);  // NORMAL
}

TEST(Database, UpgradesAnOldSchemaKeepingRowsAndReopensCleanly) {
  TempDir dir;
  auto path = dir.file("old.db");
  {
    // The old layout is built with the plain API, since open() would create today's tables. The
    // row names only the columns without a default, plus the title and the favorite flag, which
    // show below that the upgrade keeps user data.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            raw,
            "CREATE TABLE videos (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
            " filename TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL,"
            " hash TEXT NOT NULL DEFAULT '', modified_at INTEGER NOT NULL,"
            " duration REAL NOT NULL DEFAULT 0, video_codec TEXT NOT NULL DEFAULT '',"
            " width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,"
            " fps REAL NOT NULL DEFAULT 0, bitrate INTEGER NOT NULL DEFAULT 0,"
            " container TEXT NOT NULL DEFAULT '', hdr INTEGER NOT NULL DEFAULT 0,"
            " audio_json TEXT NOT NULL DEFAULT '[]', subtitle_json TEXT NOT NULL DEFAULT '[]',"
            " chapters_json TEXT NOT NULL DEFAULT '[]', thumbnail TEXT NOT NULL DEFAULT '',"
            " poster TEXT NOT NULL DEFAULT '', added_at INTEGER NOT NULL, last_played INTEGER,"
            " playback_position REAL NOT NULL DEFAULT 0, watched INTEGER NOT NULL DEFAULT 0,"
            " favorite INTEGER NOT NULL DEFAULT 0, tags TEXT NOT NULL DEFAULT '',"
            " description TEXT NOT NULL DEFAULT '', external_ids TEXT NOT NULL DEFAULT '{}');"
            "INSERT INTO videos(path, filename, title, size, modified_at, added_at, favorite)"
            " VALUES('/m/a.mkv', 'a.mkv', 'Kept', 42, 7, 9, 1);",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Closed before open() so that the upgrade meets no other connection on the file.
    sqlite3_close(raw);
  }
  // Round 0 upgrades the file and round 1 opens the result again; the database closes at the end
  // of each round. Both must give the same answers, so an upgrade step that ran twice, or reset a
  // column, would show in round 1.
  for (int round = 0; round < 2; ++round) {
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().message();
    // The 28 old columns plus 21 added ones.
    EXPECT_EQ(column_names(**db, "videos").size(), 49u);
    std::string title, anidb, quality;
    // Starts at -1 because the default expected for the new column is 0, which an untouched
    // variable must not imitate.
    std::int64_t favorite = 0, season = -1;
    bool failed_at_null = false;
    ASSERT_TRUE((*db)->query_one(
        Context::background(),
        "SELECT title, favorite, anidb_json, parsed_season, detected_quality, probe_failed_at"
        " FROM videos WHERE path = ?",
        {std::string_view("/m/a.mkv")}, [&](const Row& r) {
          title = r.text(0);
          favorite = r.int64(1);
          anidb = r.text(2);
          season = r.int64(3);
          quality = r.text(4);
          failed_at_null = r.is_null(5);
        }));
    EXPECT_EQ(title, "Kept");
    EXPECT_EQ(favorite, 1);
    EXPECT_EQ(anidb, "{}");
    EXPECT_EQ(season, 0);
    EXPECT_EQ(quality, "");
    EXPECT_TRUE(failed_at_null);
    // The grouping key of the series list follows the names the next scan reads.
    if (round == 0) {
      // Written in round 0 only, so round 1 also shows that the name and its key survive a
      // reopening.
      ASSERT_TRUE((*db)->execute(Context::background(),
                                 "UPDATE videos SET parsed_series='The.Show' WHERE path=?",
                                 {std::string_view("/m/a.mkv")}));
    }
    std::string key;
    ASSERT_TRUE((*db)->query_one(Context::background(), "SELECT series_key FROM videos", {},
                                 [&](const Row& r) { key = r.text(0); }));
    // "The.Show" loses its dot and its capitals.
    EXPECT_EQ(key, "theshow");
  }
}

TEST(Database, CatalogueFromBeforeTheSearchIndexKeepsItsRowsAndGetsTheIndex) {
  TempDir dir;
  auto path = dir.file("library.db");
  // The catalogue as the previous version left it: today's tables without the name, recent
  // and search indexes, filled by another program.
  {
    // Starts from a complete current schema and takes parts away, so the rest of the layout needs
    // no copy in this test.
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().message();
    // A batch is needed because execute() refuses a text with more than one statement. The
    // triggers go together with the index table, so the rows inserted next reach only the videos
    // table.
    ASSERT_TRUE(
        (*db)
            ->session(Context::background())
            .exec_batch("DROP TRIGGER videos_search_insert; DROP TRIGGER videos_search_delete;"
                        "DROP TRIGGER videos_search_update; DROP TABLE videos_search;"
                        "DROP INDEX idx_videos_name; DROP INDEX idx_videos_recent;"
                        // Releases before the schema's version left it at 0.
                        "PRAGMA user_version = 0;"));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The recursion counts i from 1 to 500. The table is empty, so the automatic ids equal i,
    // which the later changes by id rely on. The tag goes to every fiftieth row: 50, 100 and so on
    // up to 500, ten rows in all.
    ASSERT_EQ(sqlite3_exec(raw,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE"
                           " i<500) INSERT INTO videos(path, filename, title, tags, size,"
                           " modified_at, added_at) SELECT '/m/' || i || '.mkv', 'File ' || i,"
                           " 'Title ' || i, CASE WHEN i % 50 = 0 THEN 'Rare Tag' ELSE '' END,"
                           " i, i, i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  for (int round = 0; round < 2; ++round) {
    // Round 0 has to build the index from rows it never saw being inserted. Round 1 finds the
    // index in place and must leave it matching the rows changed in round 0.
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto objects = schema_objects(**db);
    for (std::string name :
         {"idx_videos_name", "idx_videos_recent", "videos_search", "videos_search_insert",
          "videos_search_update", "videos_search_delete"}) {
      EXPECT_NE(std::find(objects.begin(), objects.end(), name), objects.end()) << name;
    }
    // The inner quotes in the search text make it a phrase, so both words must stand side by side.
    // In the integrity check, the rank value of 1 makes FTS5 compare the index with the videos
    // rows as well as with itself; without it, a stale index could pass.
    std::int64_t rows = 0, found = 0, checked = -1;
    (void)(*db)->query_one(Context::background(), "SELECT COUNT(*) FROM videos", {},
                           [&](const Row& r) { rows = r.int64(0); });
    (void)(*db)->query_one(
        Context::background(), "SELECT COUNT(*) FROM videos_search WHERE videos_search MATCH ?",
        {std::string_view("\"rare tag\"")}, [&](const Row& r) { found = r.int64(0); });
    // The index agrees with the rows it was built from (fails with "malformed" otherwise).
    checked = (*db)->execute(Context::background(),
                             "INSERT INTO videos_search(videos_search, rank) "
                             "VALUES('integrity-check', 1)")
                  ? 1
                  : 0;
    EXPECT_EQ(rows, 500);
    EXPECT_EQ(found, 10);
    EXPECT_EQ(checked, 1);
    // Kept in step from now on.
    ASSERT_TRUE((*db)->execute(Context::background(),
                               "UPDATE videos SET tags='' WHERE tags='Rare Tag' AND id<=100"));
    // A deletion needs its own trigger: the index would otherwise still count a row that is gone.
    ASSERT_TRUE((*db)->execute(Context::background(), "DELETE FROM videos WHERE id=150"));
    (void)(*db)->query_one(
        Context::background(), "SELECT COUNT(*) FROM videos_search WHERE videos_search MATCH ?",
        {std::string_view("\"rare tag\"")}, [&](const Row& r) { found = r.int64(0); });
    // The update cleared ids 50 and 100 and the deletion removed 150, so 10 - 3 = 7 rows still
    // match.
    EXPECT_EQ(found, 7);
    // This and the insert below restore the ten tagged rows, so that round 1 can expect the same
    // 500, 10 and 7.
    ASSERT_TRUE((*db)->execute(Context::background(),
                               "UPDATE videos SET tags='Rare Tag' WHERE id IN (100, 50)"));
    // The id is given explicitly because an automatic one would be 501, and the next round deletes
    // id 150.
    ASSERT_TRUE((*db)->execute(Context::background(),
                               "INSERT INTO videos(id, path, filename, title, tags, size,"
                               " modified_at, added_at) VALUES(150, '/m/150.mkv', 'File 150',"
                               " 'Title 150', 'Rare Tag', 1, 1, 1)"));
  }
}

TEST(Database, SeriesKeyIgnoresCaseSpacesAndPunctuationWhoeverWritesTheName) {
  TempDir dir;
  auto db = open(dir.file("library.db"));
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    std::string_view series, key;
  };
  // For example, "Re:Zero (2016) [Part 2]" loses the colon, spaces and brackets, keeps its digits
  // and becomes "rezero2016part2". Being outside ASCII does not decide alone: the curly apostrophe
  // is dropped like the plain one, while the accented letter stays. A name made only of
  // punctuation gives the empty key, the same as no name.
  const Case cases[] = {
      {"Show Name", "showname"},
      {"show.name", "showname"},
      {"SHOW_NAME", "showname"},
      {"Show - Name", "showname"},
      {"Marvel's Agents of S.H.I.E.L.D.", "marvelsagentsofshield"},
      {"Marvel\u2019s Agents of SHIELD", "marvelsagentsofshield"},
      {"Steins;Gate", "steinsgate"},
      {"Re:Zero (2016) [Part 2]", "rezero2016part2"},
      {"Law & Order: SVU", "lawordersvu"},
      {"Pok\u00e9mon", "pok\u00e9mon"},  // letters beyond ASCII stay
      {"!!!", ""},
      {"", ""},
  };
  std::int64_t n = 0;
  for (const auto& c : cases) {
    // A number per case gives each one its own row, which the update and the query then find by
    // path.
    const std::string path = "/m/" + std::to_string(++n) + ".mkv";
    // Plain SQL, as any writer of the table would do it; the key follows every change.
    ASSERT_TRUE((*db)->execute(Context::background(),
                               "INSERT INTO videos(path,filename,size,modified_at,added_at,"
                               "parsed_series) VALUES(?,?,1,1,1,'x')",
                               {std::string_view(path), std::string_view(path)}));
    // The row was inserted with the series 'x', so a key computed only on insertion would still
    // read "x" here.
    ASSERT_TRUE((*db)->execute(Context::background(),
                               "UPDATE videos SET parsed_series=? WHERE path=?",
                               {c.series, std::string_view(path)}));
    std::string key;
    ASSERT_TRUE((*db)->query_one(Context::background(),
                                 "SELECT series_key FROM videos WHERE path=?",
                                 {std::string_view(path)}, [&](const Row& r) { key = r.text(0); }));
    EXPECT_EQ(key, c.key) << c.series;
  }

  // A catalogue from before the key (and so before the series list's summary) gets it
  // computed for the names it holds.
  db->reset();
  {
    // The managed database was released first, so this connection changes the schema with no other
    // one open.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("library.db").c_str(), &raw), SQLITE_OK);
    // SQLite refuses to drop a column that an index or a trigger still uses, so those go before
    // series_key. Version 0 then marks the file as older than the schema's version, which makes
    // the next opening bring the missing parts back.
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "DROP TRIGGER series_summary_insert; DROP TRIGGER series_summary_delete; "
                     "DROP TRIGGER series_summary_leave; DROP TRIGGER series_summary_update; "
                     "DROP TABLE series_summary; DROP INDEX idx_videos_series; "
                     "DROP INDEX idx_videos_series_poster; "
                     "ALTER TABLE videos DROP COLUMN series_key; PRAGMA user_version = 0;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto reopened = open(dir.file("library.db"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  std::vector<std::string> keys;
  ASSERT_TRUE((*reopened)->query(Context::background(),
                                 "SELECT series_key FROM videos ORDER BY id LIMIT 2", {},
                                 [&](const Row& r) { keys.push_back(r.text(0)); }));
  // The first two cases, "Show Name" and "show.name", held no key in the file when it was opened,
  // so these values were computed during the upgrade.
  EXPECT_EQ(keys, (std::vector<std::string>{"showname", "showname"}));
  // Collects the first column of each row, so that the two summaries below can be compared as
  // plain lists of text.
  auto texts = [&](std::string_view sql) {
    std::vector<std::string> out;
    EXPECT_TRUE((*reopened)->query(Context::background(), sql, {},
                                   [&](const Row& r) { out.push_back(r.text(0)); }));
    return out;
  };
  // Key and count are joined into one text per series. The first four cases share a key and give
  // "showname 4"; the two spellings of the Marvel series give "marvelsagentsofshield 2".
  const auto summary =
      texts("SELECT series_key||' '||episodes FROM series_summary ORDER BY series_key");
  // Two empty lists would compare equal below, so an upgrade that filled nothing has to fail here.
  EXPECT_FALSE(summary.empty());
  // Counts the same episodes directly from the rows. The condition leaves out the two rows with an
  // empty key, which belong to no series.
  EXPECT_EQ(summary, texts("SELECT series_key||' '||COUNT(*) FROM videos WHERE series_key>'' "
                           "GROUP BY series_key ORDER BY series_key"));
}

TEST(Database, OpenFailsOnAFolderOrAFileThatIsNoDatabase) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("folder.db"));
  EXPECT_FALSE(open(dir.file("folder.db")));
  // The file needs content, because SQLite takes an empty file for a new database. These bytes
  // lack the SQLite header, which is noticed only when the file is first read, so open() must do
  // more than obtain a handle.
  auto junk = dir.write("junk.db", std::string(8192, 'x'));
  auto db = open(junk);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("not a database"), std::string::npos) << db.error().message();
}

// Whatever stops the opening, the failure names the database file as it was configured.
TEST(Database, OpenFailuresNameTheFileAsConfigured) {
  TempDir dir;
  // The whole path is created as directories, so the database's own name is taken by a folder.
  std::filesystem::create_directories(dir.file("folder/library.db"));
  dir.write("blocked", "a file where the folder should be");
  dir.write("junk/library.db", std::string(8192, 'x'));
  struct Case {
    std::string path;
    std::string message;
  };
  // Only the start of each message is compared, since the text after "mkdir blocked: " comes from
  // the operating system.
  const Case cases[] = {
      {"folder/library.db", "open database folder/library.db: unable to open database file"},
      {"blocked/library.db", "open database blocked/library.db: mkdir blocked: "},
      {"junk/library.db", "open database junk/library.db: file is not a database"},
  };
  const auto old = std::filesystem::current_path();
  // With the temporary folder as working directory, relative paths can be configured, and the
  // expected messages need not contain the folder's changing name.
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    auto db = open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_TRUE(db.error().message().starts_with(c.message)) << db.error().message();
  }
  std::filesystem::current_path(old);
}

TEST(Database, MissingRowIsTheNotFoundFailureAndParametersNeverBecomeSql) {
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  Context ctx = Context::background();
  // Pasted into the statement, this text would close the quoted value and start a second
  // statement. Bound as a parameter it is stored unchanged, as the read of the path below shows.
  std::string_view evil = "x'); DROP TABLE videos; --";
  ASSERT_TRUE(db->execute(ctx,
                          "INSERT INTO videos(path, filename, size, modified_at, added_at)"
                          " VALUES(?, ?, ?, ?, ?)",
                          {evil, evil, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}));
  // query_one() expects a row, so finding none is an error of its own kind. Callers can tell it
  // from a broken statement without comparing messages.
  auto missing = db->query_one(ctx, "SELECT id FROM videos WHERE id = ?", {std::int64_t{99}},
                               [](const Row&) {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::not_found));
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

  std::string path;
  // The callback finds the column by its name instead of by a fixed position.
  ASSERT_TRUE(db->query_one(ctx, "SELECT path FROM videos", {},
                            [&](const Row& r) { path = r.text(r.index("path")); }));
  EXPECT_EQ(path, evil);

  // An empty view is an empty text, never NULL (the column is NOT NULL).
  ASSERT_TRUE(db->execute(ctx, "INSERT INTO scan_state(key, value) VALUES(?, ?)",
                          {std::string_view("empty"), std::string_view()}));

  auto bad = db->execute(ctx, "INSERT INTO nowhere VALUES(1)");
  ASSERT_FALSE(bad);
  // This is SQLite's own wording, without the "sql: " prefix that the missing row carries above.
  EXPECT_EQ(bad.error().message(), "no such table: nowhere");
}

TEST(Database, AStatementTextHoldsOneStatement) {
  // Text after the first statement would otherwise be dropped without a word: the second of
  // two statements never ran, yet the call reported success.
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  Context ctx = Context::background();
  struct Case {
    std::string sql;
    bool ok;
  };
  // Spaces, stray semicolons and comments after the statement hold nothing to run, so 'c' and 'd'
  // pass. Anything else after the semicolon is refused, whether it is valid SQL as for 'e' or not
  // as for 'f'. In 'g' there is no semicolon, so the extra word spoils the statement itself.
  const Case cases[] = {
      {"INSERT INTO scan_state(key, value) VALUES('a', '1')", true},
      {"INSERT INTO scan_state(key, value) VALUES('b', '1');", true},
      {"INSERT INTO scan_state(key, value) VALUES('c', '1') ; ;\n\t ", true},
      {"INSERT INTO scan_state(key, value) VALUES('d', '1'); -- a remark\n/* and another */", true},
      {"INSERT INTO scan_state(key, value) VALUES('e', '1'); DELETE FROM scan_state", false},
      {"INSERT INTO scan_state(key, value) VALUES('f', '1'); nonsense", false},
      {"INSERT INTO scan_state(key, value) VALUES('g', '1') nonsense", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto done = db->execute(ctx, c.sql);
    EXPECT_EQ(done.has_value(), c.ok);
  }
  std::vector<std::string> keys;
  ASSERT_TRUE(db->query(ctx, "SELECT key FROM scan_state ORDER BY key", {},
                        [&](const Row& r) { keys.push_back(r.text(0)); }));
  // The first statements of 'e' and 'f' are valid alone. That their keys are absent shows the
  // whole text is checked before any of it runs.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto two = db->execute(ctx, "UPDATE scan_state SET value='2'; DELETE FROM scan_state");
  ASSERT_FALSE(two);
  // The kind is checked on its own, so that callers can rely on it without reading the message.
  EXPECT_TRUE(two.error().is(core::ErrorKind::invalid));
  EXPECT_EQ(two.error().message(),
            "sql: more than one statement in \"UPDATE scan_state SET value='2'; DELETE FROM "
            "scan_state\"");
  // Queries too, and a refused text runs no part of itself.
  int rows = 0;
  EXPECT_FALSE(
      db->query(ctx, "SELECT key FROM scan_state; SELECT 1", {}, [&](const Row&) { ++rows; }));
  EXPECT_EQ(rows, 0);
}

TEST(Database, CancelledContextFailsTheNextStepAndInterruptsLongOnes) {
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  core::CancelSource source;
  source.cancel();
  // The context is cancelled before the call, so the failure does not depend on how long the
  // statement would take.
  auto r = db->execute(source.context(), "DELETE FROM videos");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrorKind::cancelled));

  // On the writer and on a read-only connection alike.
  for (bool writer : {true, false}) {
    // Each round needs its own source, because the one from the round before is already cancelled.
    core::CancelSource slow;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow.cancel();
    });
    // The recursion has no limit and count(*) gives its row only at the end, so the query can
    // return only by being interrupted. The lambda is generic because the writer and the reader
    // have different session types. Both are passed as temporaries, which free their connection
    // once the call is over.
    auto count_forever = [](auto&& session) {
      return session.query(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
          {}, [](const Row&) {});
    };
    auto endless = writer ? count_forever(db->session(slow.context()))
                          : count_forever(db->read_session(slow.context()));
    // Joined before the assertion, which may leave the function: destroying a thread that is still
    // joinable ends the program.
    canceller.join();
    ASSERT_FALSE(endless) << writer;
    EXPECT_TRUE(endless.error().is(core::ErrorKind::cancelled)) << writer;
  }
  // The connections are fine afterwards.
  EXPECT_TRUE(db->execute(Context::background(), "DELETE FROM videos"));
  EXPECT_TRUE(
      db->read(Context::background(), "SELECT count(*) FROM videos", {}, [](const Row&) {}));
}

TEST(Database, ReadersNeitherWaitForTheWriterNorWriteAndSeeEveryCommit) {
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  const Context ctx = Context::background();
  auto count_in = [](BasicSession& session) {
    std::int64_t count = -1;
    EXPECT_TRUE(session.query_one("SELECT count(*) FROM scan_state", {},
                                  [&](const Row& r) { count = r.int64(0); }));
    return count;
  };
  // Borrows a reader just for this call. A failed read gives -1 besides failing the test.
  auto epoch = [&] {
    auto generation = db->read_session(ctx).generation();
    EXPECT_TRUE(generation);
    return generation ? generation->epoch : -1;
  };
  // Only a commit moves the epoch, from the start: the first look of each connection (every
  // reader held at once, then the writer) does not.
  const std::int64_t quiet = epoch();
  // Each level of the recursion keeps its reader while the next level takes another, so at the
  // deepest point all kDefaultReaders connections are held at once and each has been looked at. A
  // loop would free the reader after each turn and might be given the same one again. The
  // std::function lets the lambda call itself.
  std::function<void(int)> look_while_held = [&](int readers) {
    if (readers == 0) return;
    auto reader = db->try_read_session(ctx);
    ASSERT_TRUE(reader.held());
    EXPECT_EQ(reader.generation()->epoch, quiet);
    look_while_held(readers - 1);
  };
  look_while_held(kDefaultReaders);
  EXPECT_EQ(db->session(ctx).generation()->epoch, quiet);
  EXPECT_EQ(epoch(), quiet);

  ASSERT_TRUE(db->execute(ctx, "INSERT INTO scan_state(key, value) VALUES('a', '1')"));
  // A single statement outside a transaction commits by itself, so this one insert is enough to
  // move the epoch.
  EXPECT_NE(epoch(), quiet);
  std::int64_t during = -1;
  {
    // The writer in the middle of a transaction: every reader is free at once and sees the
    // last commit, not the rows half written, which move nothing.
    auto writer = db->session(ctx);
    // From here until COMMIT the row 'b' exists only for the writer's connection.
    ASSERT_TRUE(writer.execute("BEGIN"));
    ASSERT_TRUE(writer.execute("INSERT INTO scan_state(key, value) VALUES('b', '2')"));
    // One call more than there are readers: even if they are handed out in turn, each has looked
    // at the file since the commit of 'a' before the value to compare with is taken.
    for (int i = 0; i <= kDefaultReaders; ++i) epoch();
    during = epoch();
    // Each reader counts 1, the committed 'a', and reports the same epoch as before, although 'b'
    // has been inserted but not committed.
    for (int i = 0; i < kDefaultReaders; ++i) {
      auto reader = db->try_read_session(ctx);
      ASSERT_TRUE(reader.held());
      EXPECT_EQ(count_in(reader), 1);
      EXPECT_EQ(reader.generation()->epoch, during);
    }
    ASSERT_TRUE(writer.execute("COMMIT"));
  }
  auto reader = db->read_session(ctx);
  EXPECT_EQ(count_in(reader), 2);
  EXPECT_NE(reader.generation()->epoch, during);
  // Nothing is written through a reader: it has no way to, and a writing statement given as a
  // query is refused.
  static_assert(Executes<Session> && ExecutesBatches<Session>);
  // Checked while compiling: the read-only type has neither method. The query below covers the way
  // that types cannot close, a writing statement handed to query().
  static_assert(!Executes<ReadSession> && !ExecutesBatches<ReadSession>);
  EXPECT_FALSE(reader.query("DELETE FROM scan_state", {}, [](const Row&) {}));
  EXPECT_EQ(count_in(reader), 2);

  // A commit by another program on the same file moves the epoch too.
  const std::int64_t before_other = reader.generation()->epoch;
  // A separate connection on the same file stands in for another program, so the change bypasses
  // the writer of this database.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("x.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM scan_state", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The reader session is still the one taken before the deletion. Between statements it keeps no
  // old snapshot, so its next query sees both rows gone.
  EXPECT_EQ(count_in(reader), 0);
  EXPECT_NE(reader.generation()->epoch, before_other);
}

// A read through the database never takes the writer: it goes on while a writer transaction is
// open, and a player's progress write never queues behind a long read.
TEST(Database, ReadsGoOnWhileTheWriterIsHeldAndNeverWriteWithoutReaders) {
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  const Context ctx = Context::background();
  auto writer = db->session(ctx);
  ASSERT_TRUE(writer.execute("BEGIN"));
  ASSERT_TRUE(writer.execute("INSERT INTO scan_state(key, value) VALUES('a', '1')"));
  // The reads run on another thread because this one holds the writer. A read that needed the
  // writer would not be ready while the transaction stays open.
  auto reads = std::async(std::launch::async, [&] {
    std::int64_t seen = 0;
    auto count = [&](const Row& r) { seen += r.int64(0); };
    // The three ways to read are tried in turn and their counts are added. A sum of 0 means none
    // saw the uncommitted row; a failed call gives -1, so it cannot pass for 0.
    const bool all = db->query(ctx, "SELECT count(*) FROM scan_state", {}, count) &&
                     db->query_one(ctx, "SELECT count(*) FROM scan_state", {}, count) &&
                     db->read(ctx, "SELECT count(*) FROM scan_state", {}, count);
    return all ? seen : -1;
  });
  // The 30 seconds are only an upper limit, as the wait ends as soon as the reads are done.
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reads.get(), 0);  // none of them sees the open transaction
  ASSERT_TRUE(writer.execute("COMMIT"));

  // Without read-only connections the reads take the writer, and still do not write.
  TempDir other;
  // The second argument asks for no read-only connections, so a read session has to borrow the
  // connection that could write.
  auto alone = open(other.file("x.db"), 0).value();
  auto refused = alone->read_session(ctx).query("DELETE FROM scan_state", {}, [](const Row&) {});
  ASSERT_FALSE(refused);
  // The refusal cannot come from a read-only connection here, so it must be made for the session
  // itself.
  EXPECT_TRUE(refused.error().is(core::ErrorKind::invalid));
  EXPECT_TRUE(alone->query(ctx, "SELECT 1", {}, [](const Row&) {}));
}

TEST(Database, TransactionRollsBackOnFailureAndThreadsShareTheConnection) {
  TempDir dir;
  auto db = open(dir.file("x.db")).value();
  Context ctx = Context::background();
  // The insert succeeds and the callback then returns a failure, which alone must undo the insert.
  // TELVARO_TRY would pass on a failed insert in the same way. The failure also reaches the
  // caller.
  auto failed = db->session(ctx).transaction([](Session& s) -> core::Result<void> {
    TELVARO_TRY(s.execute("INSERT INTO scan_state(key, value) VALUES('a', '1')"));
    return core::fail("stop");
  });
  ASSERT_FALSE(failed);
  std::int64_t count = -1;
  ASSERT_TRUE(db->query_one(ctx, "SELECT count(*) FROM scan_state", {},
                            [&](const Row& r) { count = r.int64(0); }));
  EXPECT_EQ(count, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value because the loop changes it while the threads run. The
    // rest is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Keys such as "2-17" differ between threads and turns, so no insert can fail on a
        // duplicate.
        auto key = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(db->execute(ctx, "INSERT INTO scan_state(key, value) VALUES(?, ?)",
                                {std::string_view(key), std::string_view("v")}));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(db->query_one(ctx, "SELECT count(*) FROM scan_state", {},
                            [&](const Row& r) { count = r.int64(0); }));
  // Four threads with 50 rows each make 200, and the rolled back 'a' is not among them.
  EXPECT_EQ(count, 200);
}

TEST(Database, PathWithoutFolderIsCreatedInTheWorkingDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The path has no folder part, so there is no parent folder to create, and opening must cope
  // with that.
  auto db = open("library.db");
  // Restored before the assertions, so a failure cannot leave later tests in the temporary folder.
  // The file is then looked up by its full path.
  std::filesystem::current_path(old);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "library.db"));
}

}  // namespace
}  // namespace telvaro::database
