// The schema's versions: catalogues as every earlier release left them are brought to the
// current schema after a copy of the file, and a step that fails leaves the catalogue as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::database {
namespace {

using core::Result;
using testing::TempDir;

// What each release added to the schema, oldest first, as that release wrote it. None of them
// had a schema version: their catalogues are all at version 0.
struct Release {
  // Given to SCOPED_TRACE, so that a failure in the loop over the releases says which one was
  // being brought up.
  const char* name;
  // Holds the additions alone: a release's schema comes from running this script after those of
  // the entries before it.
  const char* sql;
};
// The order matters and the index is the `last` of build_release. Entry 1 adds parsed_series,
// which the search index of entry 4 and the generated series_key of entry 5 read, and entry 6
// drops an index that entry 5 made. These are the starting points of the tests, so a new schema
// change goes into migrations() and not in here.
const Release kReleases[] = {
    {"first release", R"sql(
CREATE TABLE IF NOT EXISTS videos (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  hash TEXT NOT NULL DEFAULT '',
  modified_at INTEGER NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  video_codec TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  fps REAL NOT NULL DEFAULT 0,
  bitrate INTEGER NOT NULL DEFAULT 0,
  container TEXT NOT NULL DEFAULT '',
  hdr INTEGER NOT NULL DEFAULT 0,
  audio_json TEXT NOT NULL DEFAULT '[]',
  subtitle_json TEXT NOT NULL DEFAULT '[]',
  chapters_json TEXT NOT NULL DEFAULT '[]',
  thumbnail TEXT NOT NULL DEFAULT '',
  poster TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  last_played INTEGER,
  playback_position REAL NOT NULL DEFAULT 0,
  watched INTEGER NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  tags TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  external_ids TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_videos_filename ON videos(filename);
CREATE INDEX IF NOT EXISTS idx_videos_added ON videos(added_at DESC);
CREATE INDEX IF NOT EXISTS idx_videos_played ON videos(last_played DESC);
CREATE INDEX IF NOT EXISTS idx_videos_codec ON videos(video_codec);
CREATE INDEX IF NOT EXISTS idx_videos_resolution ON videos(width, height);
CREATE TABLE IF NOT EXISTS scan_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_errors (
  path TEXT PRIMARY KEY,
  error TEXT NOT NULL,
  failed_at INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  modified_at INTEGER NOT NULL DEFAULT 0,
  ignored INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_scan_errors_failed ON scan_errors(failed_at DESC);
CREATE TABLE IF NOT EXISTS plugin_settings (
  plugin TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (plugin, key)
);
CREATE TABLE IF NOT EXISTS plugin_cache (
  plugin TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  payload TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (plugin, cache_key)
);
)sql"},
    {"names, probe failures and artwork", R"sql(
ALTER TABLE videos ADD COLUMN thumbnail_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE videos ADD COLUMN probe_error TEXT NOT NULL DEFAULT '';
ALTER TABLE videos ADD COLUMN probe_failed_at INTEGER;
ALTER TABLE videos ADD COLUMN anidb_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE videos ADD COLUMN parsed_series TEXT NOT NULL DEFAULT '';
ALTER TABLE videos ADD COLUMN parsed_season INTEGER NOT NULL DEFAULT 0;
ALTER TABLE videos ADD COLUMN parsed_episode INTEGER NOT NULL DEFAULT 0;
ALTER TABLE videos ADD COLUMN release_group TEXT NOT NULL DEFAULT '';
ALTER TABLE videos ADD COLUMN detected_quality TEXT NOT NULL DEFAULT '';
)sql"},
    {"viewing-state indexes", R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_added_state
  ON videos(added_at DESC, watched, playback_position, favorite, parsed_episode);
CREATE INDEX IF NOT EXISTS idx_videos_no_cover ON videos(added_at) WHERE poster='' AND thumbnail='';
)sql"},
    {"statistics index", R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_stats ON videos(width, watched, favorite, size, duration);
)sql"},
    {"search index", R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_name ON videos(filename COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_videos_recent ON videos(COALESCE(last_played,0) DESC);
CREATE VIRTUAL TABLE videos_search USING fts5(filename, title, tags, description, parsed_series,
  content='videos', content_rowid='id', tokenize='trigram');
INSERT INTO videos_search(videos_search) VALUES('rebuild');
CREATE TRIGGER IF NOT EXISTS videos_search_insert AFTER INSERT ON videos BEGIN
  INSERT INTO videos_search(rowid, filename, title, tags, description, parsed_series)
  VALUES (new.id, new.filename, new.title, new.tags, new.description, new.parsed_series);
END;
CREATE TRIGGER IF NOT EXISTS videos_search_delete AFTER DELETE ON videos BEGIN
  INSERT INTO videos_search(videos_search, rowid, filename, title, tags, description,
                            parsed_series)
  VALUES ('delete', old.id, old.filename, old.title, old.tags, old.description,
          old.parsed_series);
END;
CREATE TRIGGER IF NOT EXISTS videos_search_update AFTER UPDATE ON videos
WHEN old.id IS NOT new.id OR old.filename IS NOT new.filename OR old.title IS NOT new.title
  OR old.tags IS NOT new.tags OR old.description IS NOT new.description
  OR old.parsed_series IS NOT new.parsed_series
BEGIN
  INSERT INTO videos_search(videos_search, rowid, filename, title, tags, description,
                            parsed_series)
  VALUES ('delete', old.id, old.filename, old.title, old.tags, old.description,
          old.parsed_series);
  INSERT INTO videos_search(rowid, filename, title, tags, description, parsed_series)
  VALUES (new.id, new.filename, new.title, new.tags, new.description, new.parsed_series);
END;
)sql"},
    // The series index of this release lacks the id that the next one ordered by.
    {"series list", R"sql(
ALTER TABLE videos ADD COLUMN series_key TEXT GENERATED ALWAYS AS (lower(replace(replace(replace(
  replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(
  replace(replace(replace(replace(replace(replace(replace(replace(replace(parsed_series,' ',''),
  '.',''),'_',''),'-',''),'''',''),'’',''),'`',''),':',''),',',''),';',''),'!',''),'?',''),
  '&',''),'(',''),')',''),'[',''),']',''),'{',''),'}',''),'"',''),'/',''),'+',''),'~',''),
  '–',''))) VIRTUAL;
CREATE INDEX IF NOT EXISTS idx_videos_series
  ON videos(series_key, parsed_season, parsed_episode, filename COLLATE NOCASE, parsed_series,
            watched);
)sql"},
    {"series order by id", R"sql(
DROP INDEX idx_videos_series;
CREATE INDEX IF NOT EXISTS idx_videos_series
  ON videos(series_key, parsed_season, parsed_episode, filename COLLATE NOCASE, id,
            parsed_series, watched);
)sql"},
};

// A connection of another program on the file.
class Raw {
 public:
  // The check is an EXPECT because the fatal kind returns from the function, which a constructor
  // cannot do. sqlite3_open creates a file that is missing, so a wrong path shows up later as an
  // empty catalogue and not here.
  explicit Raw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  // Closing rolls back a transaction that is still open. The case that holds the write lock ends
  // that way, without a ROLLBACK of its own.
  ~Raw() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Runs every statement of the text in turn and stops at the first that fails, which is why a
  // release's whole script can be passed as one string.
  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "") << "\n"
        << sql;
    // SQLite allocated the text, so SQLite frees it. On success it is still null, which
    // sqlite3_free accepts.
    sqlite3_free(message);
  }
  // Every row, its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement of the text and drops whatever follows it, so a query here must
    // be a single statement.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << "\n"
        << sql;
    // If the statement did not compile, `stmt` is still null: the failure is already recorded, and
    // the caller gets no rows instead of a crash.
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) line += '|';
        // The pointer is null for an SQL NULL, which is written as the word NULL, while an empty
        // text leaves nothing between the bars. The second row of build_release therefore reads
        // "2||0|0.0|{}|NULL|0|", with an empty title and no probe_failed_at.
        const auto* text = sqlite3_column_text(stmt, i);
        line += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Gives the first row, or an empty text if there is none, so a result of "" does not tell an
  // empty value from a missing row.
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The schema with its texts' white space made even: a table's text is its creating statement
// with each added column appended, however each was laid out.
std::vector<std::string> schema(Raw& db) {
  // Leaves out SQLite's own objects, such as the automatic index behind a UNIQUE column. Sorting
  // by name makes the list independent of the order in which objects were created, which differs
  // between an upgraded catalogue and a new one.
  auto objects = db.rows(
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  for (auto& text : objects) {
    std::string even;
    for (char c : text) {
      // Line breaks and tabs count as spaces, runs shrink to one, and a space after "(" or ","
      // goes away. With the next check for ")", the text "(a,  b )" becomes "(a,b)". A space
      // before a comma or an opening bracket stays, so the texts must agree there.
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (space &&
          (even.empty() || even.back() == ' ' || even.back() == '(' || even.back() == ',')) {
        continue;
      }
      // The space was already appended before the bracket came up, so it is taken back here.
      if (c == ')' && !even.empty() && even.back() == ' ') even.pop_back();
      even += space ? ' ' : c;
    }
    while (!even.empty() && even.back() == ' ') even.pop_back();
    text = even;
  }
  return objects;
}

// Everything a person would miss: the version, the schema and every row of every table.
std::vector<std::string> contents(const std::string& path) {
  // The connection is the function's own and is closed on return, so reading the contents leaves
  // no lock behind for the open that follows.
  Raw db(path);
  auto all = schema(db);
  // The version is kept in the file's header and not in sqlite_master, so the schema texts alone
  // would not show that it moved.
  all.push_back("version " + db.one("PRAGMA user_version"));
  // The search table and the tables FTS5 keeps for it are left out of the row dump: their rows
  // repeat videos or are the index's internal form. Their definitions are still compared through
  // schema().
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type='table' AND name "
                                   "NOT LIKE 'sqlite_%' AND name NOT LIKE 'videos_search%'")) {
    // Ordering by rowid makes two dumps comparable. A table declared WITHOUT ROWID has no such
    // column and would make this query fail.
    for (auto& row : db.rows("SELECT * FROM \"" + table + "\" ORDER BY rowid")) {
      all.push_back(table + ": " + row);
    }
  }
  return all;
}

// Each step raises the version by one, the first from 0 to 1, so the number of steps is the
// version of a catalogue that has them all.
std::int64_t current_version() {
  return static_cast<std::int64_t>(migrations().size());
}

std::vector<std::string> files_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order. After sorting, "library.db-shm" and
  // "library.db-wal" come before "library.db.bak-v0", because '-' sorts before '.', and the
  // expected lists are written in that order.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the catalogue as the releases up to `last` left it, with two rows in it.
void build_release(const std::string& path, std::size_t last) {
  Raw db(path);
  // WAL mode is stored in the file, so connections opened later use it as well, with -wal and -shm
  // files next to the catalogue while they are open.
  db.exec("PRAGMA journal_mode=WAL");
  // `last` is included: 0 runs the first release alone and 6 runs all seven scripts. It must be a
  // valid index of kReleases.
  for (std::size_t i = 0; i <= last; ++i) db.exec(kReleases[i].sql);
  // Names columns that the first release already had, so the same text works for every `last`. The
  // ids are assigned in order, 1 and 2. From entry 4 on, the insert trigger also puts both rows
  // into the search index.
  db.exec(
      "INSERT INTO videos(path, filename, title, tags, size, modified_at, added_at, favorite,"
      " playback_position) VALUES('/m/Show.S01E02.mkv', 'Show.S01E02.mkv', 'Kept', 'Rare Tag',"
      " 42, 7, 9, 1, 12.5), ('/m/b.mkv', 'b.mkv', '', '', 1, 2, 3, 0, 0);"
      "INSERT INTO scan_errors(path, error, failed_at) VALUES('/m/bad.mkv', 'no video', 5);"
      "INSERT INTO plugin_settings VALUES('tmdb', 'key', 'secret');");
  // The first release has no such columns. Where they exist, series_key works out as "show" for
  // this row, which is why the expected rows below differ between the first release and the
  // others.
  if (last >= 1) db.exec("UPDATE videos SET parsed_series='Show', parsed_episode=2 WHERE id=1");
}

// The expected schema is read from a new catalogue and not written down, so a step added later
// needs no change to it. Each release is then built in a directory of its own, opened, and
// compared with that schema, with its former rows and with the copy.
TEST(Migration, EveryEarlierReleaseReachesTheSchemaOfANewCatalogueAfterACopy) {
  TempDir fresh_dir;
  const auto fresh_path = fresh_dir.file("library.db");
  // The result is a temporary and is gone at the end of the statement, before the files are
  // listed, so library.db is expected to stand alone.
  ASSERT_TRUE(open(fresh_path));
  // A new catalogue is made by the same steps, and there is nothing to copy.
  EXPECT_EQ(files_in(fresh_dir), (std::vector<std::string>{"library.db"}));
  Raw fresh(fresh_path);
  const auto expected = schema(fresh);
  EXPECT_EQ(fresh.one("PRAGMA user_version"), std::to_string(current_version()));

  for (std::size_t last = 0; last < std::size(kReleases); ++last) {
    SCOPED_TRACE(kReleases[last].name);
    TempDir dir;
    const auto path = dir.file("library.db");
    build_release(path, last);
    // Taken before the upgrade, as this is what the copy must hold afterwards.
    const auto before = contents(path);

    auto db = open(path);
    ASSERT_TRUE(db) << db.error().message();
    // Lets go of the opened catalogue while `db` itself lives on to the end of the pass. From here
    // `upgraded` is the connection that keeps the -wal and -shm files in the listings below.
    db->reset();
    Raw upgraded(path);
    EXPECT_EQ(schema(upgraded), expected);
    EXPECT_EQ(upgraded.one("PRAGMA user_version"), std::to_string(current_version()));
    // The rows are kept, and the columns they did not have hold their defaults.
    EXPECT_EQ(upgraded.rows("SELECT id, title, favorite, playback_position, anidb_json,"
                            " probe_failed_at, parsed_season, series_key FROM videos ORDER BY id"),
              (std::vector<std::string>{
                  last >= 1 ? "1|Kept|1|12.5|{}|NULL|0|show" : "1|Kept|1|12.5|{}|NULL|0|",
                  "2||0|0.0|{}|NULL|0|"}));
    EXPECT_EQ(upgraded.one("SELECT error FROM scan_errors"), "no video");
    // The search index holds the rows it was built from or kept with.
    EXPECT_EQ(upgraded.one("SELECT rowid FROM videos_search WHERE videos_search MATCH "
                           "'\"rare tag\"'"),
              "1");
    // With a rank of 1 the check also compares the index with the rows of videos, and not just
    // with itself. A mismatch is an SQL error, so exec reports it.
    upgraded.exec("INSERT INTO videos_search(videos_search, rank) VALUES('integrity-check', 1)");

    // The copy is the catalogue as the release left it, under the version it had.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"library.db", "library.db-shm",
                                                       "library.db-wal", "library.db.bak-v0"}));
    // Read after the listing, because opening the copy can put side files of its own next to it.
    EXPECT_EQ(contents(dir.file("library.db.bak-v0")), before);

    // At the current version nothing is copied and no step runs.
    std::filesystem::remove(dir.file("library.db.bak-v0"));
    // SQLite raises this counter whenever the schema changes. An unchanged number thus shows that
    // no step touched the schema, even one that would have ended in the same text.
    const auto schema_version = upgraded.one("PRAGMA schema_version");
    ASSERT_TRUE(open(path));
    EXPECT_EQ(upgraded.one("PRAGMA schema_version"), schema_version);
    EXPECT_EQ(files_in(dir),
              (std::vector<std::string>{"library.db", "library.db-shm", "library.db-wal"}));
  }
}

// A catalogue left at any version, by an upgrade that stopped there or by a release that had
// fewer steps, goes on from there.
TEST(Migration, ACatalogueAtAnEarlierVersionGoesOnFromItsVersion) {
  TempDir fresh_dir;
  ASSERT_TRUE(open(fresh_dir.file("library.db")));
  Raw fresh(fresh_dir.file("library.db"));
  const auto expected = schema(fresh);
  // Starts at 1, since version 0 is where the releases of the test above begin, and stops short of
  // the full count, where nothing would be left to upgrade.
  for (std::size_t version = 1; version < migrations().size(); ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto path = dir.file("library.db");
    // Opening with the first steps alone leaves a catalogue at exactly that version: with first(3)
    // it ends at version 3.
    ASSERT_TRUE(open(path, 0, migrations().first(version)));
    // This runs at every version from 1 on, so it may name only columns that the first step
    // creates.
    Raw(path).exec(
        "INSERT INTO videos(path, filename, title, size, modified_at, added_at)"
        " VALUES('/m/a.mkv', 'a.mkv', 'Kept', 1, 2, 3)");
    const auto before = contents(path);
    ASSERT_TRUE(open(path));
    Raw upgraded(path);
    EXPECT_EQ(schema(upgraded), expected);
    EXPECT_EQ(upgraded.one("SELECT title FROM videos"), "Kept");
    // The copy is named after the version the catalogue had, so one that starts at version 3
    // leaves library.db.bak-v3.
    EXPECT_EQ(contents(dir.file("library.db.bak-v" + std::to_string(version))), before);
  }
}

// The titles read from names come with a search index made anew: it holds the rows that were
// there, and finds a row by the titles as soon as a scan writes them.
TEST(Migration, TheTitlesReadFromNamesAreSearchedFromTheStepOn) {
  const auto steps = migrations();
  // Looks the step up by its name and not its number. The text must match the entry in
  // migrations() exactly.
  const auto step = std::find_if(steps.begin(), steps.end(), [](const Migration& m) {
    return std::string_view(m.name) == "add the titles read from names and search them";
  });
  // Without this stop, a renamed step would make the slice below hold all the steps, and the test
  // would start from the current schema.
  ASSERT_NE(step, steps.end());
  TempDir dir;
  const auto path = dir.file("library.db");
  // The distance from the beginning is the number of steps before this one: for a step at index 4,
  // first(4) runs indexes 0 to 3 and leaves version 4.
  ASSERT_TRUE(open(path, 0, steps.first(static_cast<std::size_t>(step - steps.begin()))));
  Raw(path).exec(
      "INSERT INTO videos(path, filename, title, tags, size, modified_at, added_at)"
      " VALUES('/m/Paper.Moons.2008.mkv', 'Paper.Moons.2008.mkv', 'Paper.Moons.2008', 'Rare Tag',"
      " 1, 2, 3)");
  ASSERT_TRUE(open(path));
  Raw upgraded(path);
  // A NULL in any of the three columns would make the whole expression NULL. "||0" therefore shows
  // two empty texts and a zero, none of them missing.
  EXPECT_EQ(upgraded.one("SELECT episode_title || '|' || parsed_title || '|' || parsed_year "
                         "FROM videos"),
            "||0");
  EXPECT_EQ(upgraded.one("SELECT rowid FROM videos_search WHERE videos_search MATCH "
                         "'\"rare tag\"'"),
            "1");
  // The file name and title have dots between their words, so "paper moons" with a space can be
  // found through parsed_title alone. The update trigger has to carry both new titles into the
  // index.
  upgraded.exec("UPDATE videos SET parsed_title='Paper Moons', episode_title='Tiger and Dragon'");
  // The single quotes belong to the SQL literal and the double quotes make an FTS5 phrase of the
  // words. The match ignores case, so "tiger and" finds "Tiger and Dragon".
  for (const char* words : {"'\"paper moons\"'", "'\"tiger and\"'"}) {
    SCOPED_TRACE(words);
    EXPECT_EQ(
        upgraded.one(std::string("SELECT rowid FROM videos_search WHERE videos_search MATCH ") +
                     words),
        "1");
  }
  // Checked after the update, as a trigger that removed other values than the ones indexed would
  // leave the index at odds with videos.
  upgraded.exec("INSERT INTO videos_search(videos_search, rank) VALUES('integrity-check', 1)");
}

// Rows probed before the stream's profile, level, pixel format and bit depth were kept hold
// NULL for them (not an empty text, which a probe of a file without them writes), so that the
// rows a full rescan would fill can be told and counted through their index.
TEST(Migration, RowsProbedBeforeTheStreamFactsLackThemUntilTheyAreProbed) {
  const auto steps = migrations();
  const auto step = std::find_if(steps.begin(), steps.end(), [](const Migration& m) {
    return std::string_view(m.name) ==
           "add the video stream's profile, level, pixel format and bit depth";
  });
  // As in the test above, a step that is not found must end the test here, or the old row would be
  // written into the current schema.
  ASSERT_NE(step, steps.end());
  TempDir dir;
  const auto path = dir.file("library.db");
  ASSERT_TRUE(open(path, 0, steps.first(static_cast<std::size_t>(step - steps.begin()))));
  Raw(path).exec(
      "INSERT INTO videos(path, filename, title, size, modified_at, added_at, video_codec)"
      " VALUES('/m/a.mkv', 'a.mkv', 'Old', 1, 2, 3, 'hevc')");
  ASSERT_TRUE(open(path));
  Raw upgraded(path);
  // quote() writes a NULL as the word NULL and an empty text as two quote marks. Joined without
  // it, a single NULL would blank out the other three values.
  EXPECT_EQ(upgraded.one("SELECT quote(video_profile) || '|' || quote(video_level) || '|' || "
                         "quote(pix_fmt) || '|' || quote(bit_depth) FROM videos"),
            "NULL|NULL|NULL|NULL");
  // The empty pix_fmt is a value, so this row is not among those still to be probed: of the two
  // rows the count below finds one.
  upgraded.exec(
      "INSERT INTO videos(path, filename, title, size, modified_at, added_at, video_profile,"
      " pix_fmt) VALUES('/m/sound.mka', 'sound.mka', 'Probed', 1, 2, 3, '', '')");
  const std::string count = "SELECT count(*) FROM videos WHERE pix_fmt IS NULL";
  EXPECT_EQ(upgraded.one(count), "1");
  // A row of the query plan names the index in its last column. Only the first row is looked at,
  // which is enough for a query on one table.
  EXPECT_NE(upgraded.one("EXPLAIN QUERY PLAN " + count).find("idx_videos_unprobed"),
            std::string::npos);
  upgraded.exec(
      "UPDATE videos SET video_profile='Main 10', video_level=120, pix_fmt='yuv420p10le',"
      " bit_depth=10 WHERE id=1");
  EXPECT_EQ(upgraded.one(count), "0");
}

// A step after the current ones: its first statement works, its second fails for a reason
// other than a column that is already there.
Result<void> add_a_column_badly(Session& s) {
  TELVARO_TRY(s.exec_batch("ALTER TABLE videos ADD COLUMN stars INTEGER NOT NULL DEFAULT 0"));
  // SQLite refuses a NOT NULL column without a default on a table that has rows, so the test must
  // put a row into videos first.
  return s.exec_batch("ALTER TABLE videos ADD COLUMN broken TEXT NOT NULL");
}

// The failing step is put behind the current ones and the catalogue is brought up to date first,
// so it is the single step left to run.
TEST(Migration, AFailedStepLeavesTheCatalogueAsItWasAndSaysWhichStepAndWhy) {
  std::vector<Migration> steps(migrations().begin(), migrations().end());
  steps.push_back({"add the stars", &add_a_column_badly});
  TempDir dir;
  const auto path = dir.file("library.db");
  ASSERT_TRUE(open(path));
  {
    // The block closes this connection before the contents are read and the catalogue is opened
    // again.
    Raw db(path);
    db.exec(
        "INSERT INTO videos(path, filename, size, modified_at, added_at)"
        " VALUES('/m/a.mkv', 'a.mkv', 1, 2, 3)");
  }
  const auto before = contents(path);

  auto failed = open(path, 0, steps);
  ASSERT_FALSE(failed);
  const auto current = std::to_string(current_version());
  const auto next = std::to_string(current_version() + 1);
  // The whole message is compared: the path, the step's number and name, the versions it goes
  // between and SQLite's own reason. The step's number equals the version it would have led to.
  EXPECT_EQ(failed.error().message(),
            "open database " + path + ": migrate: step " + next + " \"add the stars\" (version " +
                current + " to " + next +
                "): Cannot add a NOT NULL column with default value NULL");
  // Neither the column its first statement added nor the version moved.
  EXPECT_EQ(contents(path), before);
  // The copy was made before the step ran, and it stays after the failure.
  EXPECT_EQ(contents(dir.file("library.db.bak-v" + current)), before);

  // The program that knows only the current steps opens it as before.
  ASSERT_TRUE(open(path));
  EXPECT_EQ(contents(path), before);
}

// Each case builds a catalogue at version 0, puts one obstacle in the way and opens it. The
// message must name the obstacle, and the contents must equal those read just before the attempt.
TEST(Migration, WhatStopsTheUpgradeIsReportedAndNoStepIsHalfDone) {
  struct Case {
    const char* name;
    // Makes the obstacle; returns what the failure must say.
    std::function<std::string(const TempDir&, std::vector<std::unique_ptr<Raw>>&)> obstruct;
  };
  const Case cases[] = {
      {"another program holds the write lock",
       [](const TempDir& dir, std::vector<std::unique_ptr<Raw>>& held) {
         // Kept in the caller's vector so that the lock outlasts this function. Raw can be neither
         // copied nor moved, hence the pointer.
         held.push_back(std::make_unique<Raw>(dir.file("library.db")));
         // Takes the write lock without writing. In WAL mode others can still read, so the copy
         // succeeds and the failure comes at step 1.
         held.back()->exec("BEGIN IMMEDIATE");
         return std::string(
             "migrate: step 1 \"create the tables\" (version 0 to 1): database is "
             "locked");
       }},
      {"the copy cannot be made",
       [](const TempDir& dir, std::vector<std::unique_ptr<Raw>>&) {
         // A directory with something in it cannot be replaced by renaming a file onto it, so the
         // copy fails at its last move, from the .part name to the final one.
         std::filesystem::create_directories(dir.file("library.db.bak-v0/kept"));
         // Ends before the system's own reason, whose wording varies, so the message is searched
         // for this text and not compared whole.
         return "migrate: copy the catalogue to " + dir.file("library.db.bak-v0") + ": rename " +
                dir.file("library.db.bak-v0.part") + ": ";
       }},
      {"a newer release wrote the catalogue",
       [](const TempDir& dir, std::vector<std::unique_ptr<Raw>>&) {
         // 99 must stay above the number of steps for this to count as a newer catalogue.
         Raw(dir.file("library.db")).exec("PRAGMA user_version = 99");
         return "migrate: the catalogue is at version 99, newer than this program knows (" +
                std::to_string(current_version()) + ")";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("library.db");
    build_release(path, 1);
    std::vector<std::unique_ptr<Raw>> held;
    const std::string expected = c.obstruct(dir, held);
    // Read after the obstacle is in place, so that the version it may have set counts as the state
    // to be kept.
    const auto before = contents(path);

    auto failed = open(path);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(expected), std::string::npos)
        << failed.error().message();
    // Closes the connection that holds the lock, if the case made one, before the contents are
    // read again.
    held.clear();
    EXPECT_EQ(contents(path), before);
    // In the rename case the unfinished copy was already written in full, so it has to be cleared
    // away on failure.
    EXPECT_FALSE(std::filesystem::exists(dir.file("library.db.bak-v0.part")));
  }
}

}  // namespace
}  // namespace telvaro::database
