#include "database/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace telvaro::database {

// One SQLite connection and what belongs to it; `mu` is held by the Session using it.
struct Connection {
  explicit Connection(sqlite3* h);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  static int progress(void* self);

  sqlite3* handle;
  std::mutex mu;
  // Guarded by mu: the statement cache, the Context of the session holding the connection, and
  // the connection's counters when it last looked at the catalogue's generation.
  std::unordered_map<std::string, sqlite3_stmt*, core::TextHash, std::equal_to<>> statements;
  const core::Context* current = nullptr;
  std::optional<std::pair<std::int64_t, std::int64_t>> seen;
};

namespace {

using core::Error;
using core::Result;

// A cache this size holds every statement the program runs (the listing filters combine
// into a few dozen texts); past it the cache starts over rather than growing without end.
constexpr std::size_t kMaxCachedStatements = 512;

Error sqlite_error(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

// Whether `sql` goes on after the statement that ends at `tail` with more than white space,
// semicolons and remarks. SQLite prepares one statement and leaves the rest alone, so a second
// statement in the text would never run while the call reported success.
bool has_more_statements(sqlite3* db, std::string_view sql, const char* tail) {
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  for (;;) {
    const std::size_t start = rest.find_first_not_of(" \t\n\v\f\r;");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    // Preparing the rest tells a remark (no statement) from anything else; it runs nothing.
    sqlite3_stmt* next = nullptr;
    const char* after = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, &after);
    if (next != nullptr) sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr || after == rest.data()) return true;
    rest.remove_prefix(static_cast<std::size_t>(after - rest.data()));
  }
}

Result<void> make_parent_folder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == ".") return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return core::fail(Error::from_errno(ec.value(), "mkdir", parent.string()));
  return {};
}

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
    "PRAGMA synchronous=NORMAL;";

// The readers map the file instead of copying every page they touch out of the kernel's cache
// through a read() into their own: a page listing walks thousands of index pages, and half of
// its time went to those copies. The map is shared with the kernel's cache, so it costs no
// memory of its own; a 32-bit system maps less of a large catalogue for its address space.
constexpr std::int64_t kReaderMapBytes = sizeof(void*) >= 8 ? std::int64_t{1} << 30 : 64 << 20;
// The settings that belong to a connection are the writer's, so that a statement behaves the
// same on either.
const std::string kReaderSetup =
    "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; "
    "PRAGMA mmap_size=" +
    std::to_string(kReaderMapBytes) + "; SELECT count(*) FROM sqlite_master";

constexpr std::string_view kSchema = R"sql(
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
)sql";

// Columns added after the first release, in the order they came.
constexpr std::array<std::string_view, 9> kAddedColumns = {
    "thumbnail_json TEXT NOT NULL DEFAULT '[]'",
    "probe_error TEXT NOT NULL DEFAULT ''",
    "probe_failed_at INTEGER",
    "anidb_json TEXT NOT NULL DEFAULT '{}'",
    "parsed_series TEXT NOT NULL DEFAULT ''",
    "parsed_season INTEGER NOT NULL DEFAULT 0",
    "parsed_episode INTEGER NOT NULL DEFAULT 0",
    "release_group TEXT NOT NULL DEFAULT ''",
    "detected_quality TEXT NOT NULL DEFAULT ''",
};

// What the series list groups episodes by: the series name in lower case without spaces and
// punctuation, so "Show.Name", "show name" and "Show-Name" are one series, and "Marvel's
// Agents of S.H.I.E.L.D." meets "Marvels Agents of SHIELD". A column SQLite computes from
// parsed_series with its own functions (stored only in its index), so every writer of the
// name keeps it right without writing anything more, and the sqlite3 shell reads it as the
// program does. lower() folds the ASCII letters only. Changing the list needs a migration
// that drops the column and adds it again.
constexpr std::array<std::string_view, 24> kSeriesKeyDropped = {
    " ", ".", "_", "-", "'", "\u2019", "`", ":",  ",", ";", "!", "?",
    "&", "(", ")", "[", "]", "{",      "}", "\"", "/", "+", "~", "\u2013"};

std::string series_key_definition() {
  std::string expression = "parsed_series";
  for (std::string_view dropped : kSeriesKeyDropped) {
    expression = fmt::format("replace({},'{}','')", expression, dropped == "'" ? "''" : dropped);
  }
  return fmt::format("series_key TEXT GENERATED ALWAYS AS (lower({})) VIRTUAL", expression);
}

// Indexes beyond the original schema. The first lets the counts of the smart collections and
// of the state filters read a narrow index instead of the whole table, and keeps the
// newest-first order for the filtered listings; the second holds only the videos without any
// artwork.
constexpr std::string_view kStateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_added_state
  ON videos(added_at DESC, watched, playback_position, favorite, parsed_episode);
CREATE INDEX IF NOT EXISTS idx_videos_no_cover ON videos(added_at) WHERE poster='' AND thumbnail='';
)sql";
// Holds every column the statistics read, so they pass over it instead of the much wider table.
constexpr std::string_view kStatisticsIndex =
    "CREATE INDEX IF NOT EXISTS idx_videos_stats ON videos(width, watched, favorite, size, "
    "duration)";
constexpr std::string_view kOrderIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_name ON videos(filename COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_videos_recent ON videos(COALESCE(last_played,0) DESC);
)sql";
// Hands over the episodes of one series in their order and holds what the series list counts
// of them.
constexpr std::string_view kSeriesIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_series
  ON videos(series_key, parsed_season, parsed_episode, filename COLLATE NOCASE, id,
            parsed_series, watched)
)sql";

// What the series list shows of each series, kept beside the episodes: the list reads one row
// per series instead of counting every episode of every listed series and looking for its
// covers. The triggers make the row of a series anew whenever one of its episodes comes, goes
// or changes a value the row is made of (a seek into the series index and its entries); a
// progress write that leaves the watched mark as it was does not touch it. The index of the
// few episodes with a poster makes finding a series' poster one seek.
constexpr std::string_view kSeriesSummaryTable = R"sql(
CREATE TABLE IF NOT EXISTS series_summary(series_key TEXT PRIMARY KEY, name TEXT NOT NULL,
  episodes INTEGER NOT NULL, seasons INTEGER NOT NULL, watched INTEGER NOT NULL,
  poster_id INTEGER, thumbnail_id INTEGER);
CREATE INDEX IF NOT EXISTS idx_videos_series_poster
  ON videos(series_key, parsed_season, parsed_episode, filename COLLATE NOCASE, id)
  WHERE poster<>'';
)sql";

// The summary rows of the series whose episodes match `where`.
std::string series_summary_rows(std::string_view where) {
  constexpr std::string_view kCoverOrder =
      "c.parsed_season,c.parsed_episode,c.filename COLLATE NOCASE,c.id";
  return fmt::format(
      "SELECT v.series_key,MIN(v.parsed_series),COUNT(*),"
      "COUNT(DISTINCT NULLIF(v.parsed_season,0)),SUM(v.watched),"
      "(SELECT c.id FROM videos c WHERE c.series_key=v.series_key AND c.poster<>'' "
      "ORDER BY {1} LIMIT 1),"
      "(SELECT c.id FROM videos c WHERE c.series_key=v.series_key AND c.thumbnail<>'' "
      "ORDER BY {1} LIMIT 1) FROM videos v WHERE {0} GROUP BY v.series_key",
      where, kCoverOrder);
}

// The statements that make the row of the series `key` (an SQL expression) anew; a series
// without episodes has none.
std::string series_summary_refresh(std::string_view key) {
  return fmt::format(
      "DELETE FROM series_summary WHERE series_key={0};\n  INSERT INTO series_summary {1};\n", key,
      series_summary_rows(fmt::format("v.series_key={}", key)));
}

std::string series_summary_triggers() {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS series_summary_insert AFTER INSERT ON videos "
      "WHEN new.series_key>'' BEGIN\n  {0}END;\n"
      "CREATE TRIGGER IF NOT EXISTS series_summary_delete AFTER DELETE ON videos "
      "WHEN old.series_key>'' BEGIN\n  {1}END;\n"
      // A series the episode left is made anew apart; the one it is in afterwards always.
      "CREATE TRIGGER IF NOT EXISTS series_summary_leave AFTER UPDATE ON videos "
      "WHEN old.series_key>'' AND old.series_key IS NOT new.series_key BEGIN\n  {1}END;\n"
      "CREATE TRIGGER IF NOT EXISTS series_summary_update AFTER UPDATE ON videos "
      "WHEN new.series_key>'' AND (old.series_key IS NOT new.series_key "
      "OR old.parsed_series IS NOT new.parsed_series OR old.parsed_season IS NOT new.parsed_season "
      "OR old.parsed_episode IS NOT new.parsed_episode OR old.filename IS NOT new.filename "
      "OR old.watched IS NOT new.watched OR old.poster IS NOT new.poster "
      "OR old.thumbnail IS NOT new.thumbnail) BEGIN\n  {0}END;\n",
      series_summary_refresh("new.series_key"), series_summary_refresh("old.series_key"));
}

// The first search index: the five texts the library search looked in, cut into trigrams. It holds
// no copy of the texts (they stay in `videos`); the triggers keep it in step with every insert,
// delete and change of one of the texts, whoever writes the table. A search asks it for the
// rows that contain every literal piece of the search text and then checks those rows with the
// search's own LIKE, so the index only has to find at least the matching rows.
constexpr std::string_view kSearchTable =
    "CREATE VIRTUAL TABLE videos_search USING fts5(filename, title, tags, description, "
    "parsed_series, content='videos', content_rowid='id', tokenize='trigram')";
constexpr std::string_view kSearchTriggers = R"sql(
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
)sql";

// The search index from the catalogue's version with the titles read from names on: the texts
// of the first one and the two titles, so that a search finds a video by the name its card
// shows; from the version with the genres on, these and the genres. Kept apart from the first
// one, which its step must go on making.
constexpr std::string_view kTitledTexts[] = {
    "filename", "title", "tags", "description", "parsed_series", "parsed_title", "episode_title"};
constexpr std::string_view kTitledAndGenreTexts[] = {
    "filename",      "title",        "tags",          "description",
    "parsed_series", "parsed_title", "episode_title", "genres"};

std::string search_table(std::span<const std::string_view> texts) {
  return fmt::format(
      "CREATE VIRTUAL TABLE videos_search USING fts5({}, content='videos', content_rowid='id', "
      "tokenize='trigram')",
      fmt::join(texts, ", "));
}

std::string search_triggers(std::span<const std::string_view> texts) {
  std::string old_values, new_values, changed;
  for (std::string_view text : texts) {
    old_values += fmt::format(", old.{}", text);
    new_values += fmt::format(", new.{}", text);
    changed += fmt::format(" OR old.{0} IS NOT new.{0}", text);
  }
  return fmt::format(
      "CREATE TRIGGER videos_search_insert AFTER INSERT ON videos BEGIN\n"
      "  INSERT INTO videos_search(rowid, {0}) VALUES (new.id{2});\nEND;\n"
      "CREATE TRIGGER videos_search_delete AFTER DELETE ON videos BEGIN\n"
      "  INSERT INTO videos_search(videos_search, rowid, {0}) VALUES ('delete', old.id{1});\n"
      "END;\n"
      "CREATE TRIGGER videos_search_update AFTER UPDATE ON videos\n"
      "WHEN old.id IS NOT new.id{3}\nBEGIN\n"
      "  INSERT INTO videos_search(videos_search, rowid, {0}) VALUES ('delete', old.id{1});\n"
      "  INSERT INTO videos_search(rowid, {0}) VALUES (new.id{2});\nEND;\n",
      fmt::join(texts, ", "), old_values, new_values, changed);
}

// Makes the search index anew over `texts`, from the rows, in the step's transaction.
Result<void> rebuild_search(Session& s, std::span<const std::string_view> texts) {
  TELVARO_TRY(
      s.exec_batch("DROP TRIGGER IF EXISTS videos_search_insert;"
                   "DROP TRIGGER IF EXISTS videos_search_delete;"
                   "DROP TRIGGER IF EXISTS videos_search_update;"
                   "DROP TABLE IF EXISTS videos_search;"));
  TELVARO_TRY(s.exec_batch(search_table(texts)));
  TELVARO_TRY(s.exec_batch("INSERT INTO videos_search(videos_search) VALUES('rebuild')"));
  return s.exec_batch(search_triggers(texts));
}

// The titles read from file names: an episode's own, a film's and its year. Empty until the next
// scan reads the names again, which every scan does without probing the files.
constexpr std::string_view kReadTitleColumns[] = {
    "episode_title TEXT NOT NULL DEFAULT ''",
    "parsed_title TEXT NOT NULL DEFAULT ''",
    "parsed_year INTEGER NOT NULL DEFAULT 0",
};

}  // namespace

// ---- Row

int Row::columns() const {
  return sqlite3_column_count(stmt_);
}
bool Row::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Row::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Row::real(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string_view Row::text_view(int col) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Row::text(int col) const {
  return std::string(text_view(col));
}

int Row::index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    if (name == sqlite3_column_name(stmt_, i)) return i;
  }
  return -1;
}

// ---- Connection

Connection::Connection(sqlite3* h) : handle(h) {
  // Lets a cancelled Context stop a long statement: SQLite asks every 1000 steps.
  sqlite3_progress_handler(handle, 1000, &Connection::progress, this);
}

Connection::~Connection() {
  for (auto& [text, stmt] : statements) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle);
}

int Connection::progress(void* self) {
  auto* connection = static_cast<Connection*>(self);
  return connection->current != nullptr && connection->current->cancelled() ? 1 : 0;
}

// ---- Session

BasicSession::BasicSession(Database& db, Connection& connection, std::unique_lock<std::mutex> lock,
                           const core::Context& ctx, bool reads_only)
    : db_(&db),
      connection_(&connection),
      lock_(std::move(lock)),
      ctx_(ctx),
      reads_only_(reads_only) {
  if (lock_.owns_lock()) connection_->current = &ctx_;
}

BasicSession::~BasicSession() {
  if (lock_.owns_lock()) connection_->current = nullptr;
}

Result<sqlite3_stmt*> BasicSession::prepare(std::string_view sql) {
  auto& cache = connection_->statements;
  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  if (cache.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(connection_->handle, sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &stmt, &tail) != SQLITE_OK) {
    return core::fail(sqlite_error(connection_->handle));
  }
  if (stmt == nullptr) return core::fail("empty statement", core::ErrorKind::invalid);
  if (has_more_statements(connection_->handle, sql, tail)) {
    sqlite3_finalize(stmt);
    return core::fail(fmt::format("sql: more than one statement in \"{}\"", sql),
                      core::ErrorKind::invalid);
  }
  cache.emplace(std::string(sql), stmt);
  return stmt;
}

Result<void> BasicSession::run(std::string_view sql, Params params, const RowFn* fn,
                               bool need_row) {
  if (!held()) return core::fail("database: connection busy");
  if (auto cancelled = connection_->current->err()) return core::fail(std::move(*cancelled));
  auto prepared = prepare(sql);
  if (!prepared) return core::fail(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  // A read-only connection refuses writes by itself; the writer, where a database without
  // read-only connections reads, is told here.
  if (reads_only_ && sqlite3_stmt_readonly(stmt) == 0 &&
      sqlite3_db_readonly(connection_->handle, "main") == 0) {
    return core::fail(fmt::format("sql: a reading session does not write (\"{}\")", sql),
                      core::ErrorKind::invalid);
  }

  // Leaves the cached statement ready for its next use on every way out.
  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};

  int index = 1;
  for (const auto& value : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else {
            // A default-constructed view has no data pointer, which SQLite would bind as
            // NULL; an empty text is still a text.
            return sqlite3_bind_text(stmt, index, v.data() != nullptr ? v.data() : "",
                                     static_cast<int>(v.size()), SQLITE_STATIC);
          }
        },
        value);
    if (rc != SQLITE_OK) return core::fail(sqlite_error(connection_->handle));
    ++index;
  }

  bool any = false;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      any = true;
      if (fn != nullptr) (*fn)(Row(stmt));
      if (need_row) continue;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_INTERRUPT) {
      if (auto cancelled = connection_->current->err()) return core::fail(std::move(*cancelled));
    }
    return core::fail(sqlite_error(connection_->handle));
  }
  if (need_row && !any) return core::fail(core::no_rows_error());
  return {};
}

Result<std::int64_t> Session::execute(std::string_view sql, Params params) {
  auto done = run(sql, params, nullptr, false);
  if (!done) return core::fail(done.error());
  return sqlite3_changes64(connection_->handle);
}

Result<void> BasicSession::query(std::string_view sql, Params params, const RowFn& fn) {
  return run(sql, params, &fn, false);
}

Result<void> BasicSession::query_one(std::string_view sql, Params params, const RowFn& fn) {
  return run(sql, params, &fn, true);
}

Result<void> Session::exec_batch(std::string_view sql) {
  if (!held()) return core::fail("database: connection busy");
  if (auto cancelled = connection_->current->err()) return core::fail(std::move(*cancelled));
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(connection_->handle, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errmsg(connection_->handle));
    sqlite3_free(message);
    if (auto cancelled = connection_->current->err()) return core::fail(std::move(*cancelled));
    return core::fail(std::move(error));
  }
  return {};
}

Result<Generation> BasicSession::generation() {
  std::int64_t version = 0;
  auto counted =
      query_one("PRAGMA data_version", {}, [&](const Row& row) { version = row.int64(0); });
  if (!counted) return core::fail(counted.error());
  const std::int64_t changes = sqlite3_total_changes64(connection_->handle);
  // Each connection sees its own writes in its change count and everybody else's commits in
  // its data version, so any commit by anyone shows on every connection that asks afterwards.
  // The epoch moves when one of them sees something new; it moves after the commit, so a
  // value computed from rows read after reading the epoch is never older than the epoch.
  const std::pair now{changes, version};
  if (connection_->seen != now) {
    connection_->seen = now;
    db_->epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  return Generation{changes, version, db_->epoch_.load(std::memory_order_acquire)};
}

std::int64_t Session::last_insert_id() const {
  return sqlite3_last_insert_rowid(connection_->handle);
}

bool Session::in_transaction() const {
  return sqlite3_get_autocommit(connection_->handle) == 0;
}

namespace {

Result<void> sync_file(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(Error::from_errno(errno, "open", path));
  if (::fsync(fd.get()) != 0) return core::fail(Error::from_errno(errno, "sync", path));
  return fd.close(path);
}

}  // namespace

Result<void> Session::copy_to(const std::string& target) {
  if (!held()) return core::fail("database: connection busy");
  // Written under another name and renamed once it is whole and on the disk, so that a copy by
  // the final name is always complete.
  const std::string part = target + ".part";
  std::error_code ec;
  std::filesystem::remove(part, ec);
  std::filesystem::remove(part + "-journal", ec);
  auto give_up = [&](Error why) {
    std::filesystem::remove(part, ec);
    return core::fail(std::move(why));
  };
  sqlite3* copy = nullptr;
  int rc =
      sqlite3_open_v2(part.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", connection_->handle, "main");
    if (backup == nullptr) {
      rc = sqlite3_errcode(copy);
    } else {
      sqlite3_backup_step(backup, -1);
      // The outcome of the whole copy; it also sets the copy's error message.
      rc = sqlite3_backup_finish(backup);
    }
  }
  Error error(rc == SQLITE_OK ? "" : copy != nullptr ? sqlite3_errmsg(copy) : sqlite3_errstr(rc));
  if (sqlite3_close(copy) != SQLITE_OK && rc == SQLITE_OK) {
    rc = SQLITE_ERROR;
    error = Error("the copy could not be closed");
  }
  if (rc != SQLITE_OK) return give_up(error);
  if (auto synced = sync_file(part); !synced) return give_up(synced.error());
  if (::rename(part.c_str(), target.c_str()) != 0) {
    return give_up(Error::from_errno(errno, "rename", part));
  }
  auto folder = std::filesystem::path(target).parent_path().string();
  return core::sync_folder(folder.empty() ? "." : folder);
}

Result<void> Session::transaction(const std::function<Result<void>(Session&)>& fn) {
  return run_transaction("BEGIN", fn);
}

Result<void> Session::immediate_transaction(const std::function<Result<void>(Session&)>& fn) {
  return run_transaction("BEGIN IMMEDIATE", fn);
}

Result<void> Session::run_transaction(std::string_view begin,
                                      const std::function<Result<void>(Session&)>& fn) {
  if (auto begun = execute(begin); !begun) return core::fail(begun.error());
  auto result = fn(*this);
  if (result) {
    if (auto committed = execute("COMMIT"); committed)
      return {};
    else
      result = core::fail(committed.error());
  }
  // Rolls back even when the session's Context has been cancelled meanwhile.
  sqlite3_exec(connection_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

// ---- Database

Database::Database(std::unique_ptr<Connection> writer, std::string path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

Database::~Database() = default;

std::size_t Database::cached_statements() {
  std::size_t count = 0;
  auto add = [&](Connection& connection) {
    std::lock_guard lock(connection.mu);
    count += connection.statements.size();
  };
  add(*writer_);
  for (auto& reader : readers_) add(*reader);
  return count;
}

Session Database::session(const core::Context& ctx) {
  return Session(*this, *writer_, std::unique_lock(writer_->mu), ctx);
}

Session Database::try_session(const core::Context& ctx) {
  return Session(*this, *writer_, std::unique_lock(writer_->mu, std::try_to_lock), ctx);
}

Result<void> Database::note_generation() {
  const auto ctx = core::Context::background();
  TELVARO_TRY(session(ctx).generation());
  for (auto& reader : readers_) {
    TELVARO_TRY(ReadSession(*this, *reader, std::unique_lock(reader->mu), ctx).generation());
  }
  return {};
}

Connection* Database::lock_free_reader() {
  // From a turning start, so that the work spreads over all of them.
  const std::size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    Connection& reader = *readers_[(start + i) % readers_.size()];
    if (reader.mu.try_lock()) return &reader;
  }
  return nullptr;
}

ReadSession Database::read_session(const core::Context& ctx) {
  if (readers_.empty()) return ReadSession(*this, *writer_, std::unique_lock(writer_->mu), ctx);
  if (Connection* reader = lock_free_reader()) {
    return ReadSession(*this, *reader, std::unique_lock(reader->mu, std::adopt_lock), ctx);
  }
  // Every one is busy: wait for the one whose turn it is.
  Connection& next =
      *readers_[next_reader_.fetch_add(1, std::memory_order_relaxed) % readers_.size()];
  return ReadSession(*this, next, std::unique_lock(next.mu), ctx);
}

ReadSession Database::try_read_session(const core::Context& ctx) {
  if (readers_.empty()) {
    return ReadSession(*this, *writer_, std::unique_lock(writer_->mu, std::try_to_lock), ctx);
  }
  if (Connection* reader = lock_free_reader()) {
    return ReadSession(*this, *reader, std::unique_lock(reader->mu, std::adopt_lock), ctx);
  }
  return ReadSession(*this, *readers_.front(),
                     std::unique_lock(readers_.front()->mu, std::defer_lock), ctx);
}

Result<void> Database::read(const core::Context& ctx, std::string_view sql, Params params,
                            const RowFn& fn) {
  return read_session(ctx).query(sql, params, fn);
}

Result<std::int64_t> Database::execute(const core::Context& ctx, std::string_view sql,
                                       Params params) {
  return session(ctx).execute(sql, params);
}

Result<void> Database::query(const core::Context& ctx, std::string_view sql, Params params,
                             const RowFn& fn) {
  return read_session(ctx).query(sql, params, fn);
}

Result<void> Database::query_one(const core::Context& ctx, std::string_view sql, Params params,
                                 const RowFn& fn) {
  return read_session(ctx).query_one(sql, params, fn);
}

namespace {

// Settings of the library itself, made once before its first connection opens (it takes them
// only before it has started). Without them, SQLite counts every allocation of every
// connection under one process-wide lock: with several readers at work, that lock was a fifth
// of a search's time and where they queued behind each other.
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<std::unique_ptr<Connection>> connect(const std::string& path, int flags) {
  configure_sqlite();
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return core::fail(std::move(error));
  }
  sqlite3_extended_result_codes(handle, 1);
  // A statement is planned once, not again for every new value of its parameters. Otherwise a
  // statement with "LIKE ?" is parsed and planned anew on each run, in case the pattern allows
  // an index range; the searches' patterns start with "%", so it never does.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  return std::make_unique<Connection>(handle);
}

}  // namespace

Result<std::unique_ptr<Database>> open(const std::string& path, int readers,
                                       std::span<const Migration> steps) {
  // Every failure names the file as configured: "open database data/library.db: …".
  auto failed = [&](const Error& error) { return core::fail(error.wrap("open database " + path)); };
  if (auto made = make_parent_folder(path); !made) return failed(made.error());
  auto writer = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!writer) return failed(writer.error());
  std::unique_ptr<Database> db(new Database(std::move(*writer), path));
  {
    auto session = db->session(core::Context::background());
    if (auto applied = session.exec_batch(kPragmas); !applied) return failed(applied.error());
  }
  if (auto migrated = migrate(*db, steps); !migrated) return failed(migrated.error());
  // A database held only in memory exists once per connection; it has nobody to share with.
  if (path.empty() || path == ":memory:") readers = 0;
  for (int i = 0; i < readers; ++i) {
    auto reader = connect(path, SQLITE_OPEN_READONLY);
    if (!reader) return failed(reader.error());
    // A first read opens the log and shared-memory files now, so that a broken set-up shows
    // at start and every file the readers hold is open before the first request.
    if (sqlite3_exec((*reader)->handle, kReaderSetup.c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return failed(sqlite_error((*reader)->handle));
    }
    db->readers_.push_back(std::move(*reader));
  }
  if (auto noted = db->note_generation(); !noted) return failed(noted.error());
  return db;
}

namespace {

Result<bool> has_column(Session& s, std::string_view table, std::string_view column) {
  bool found = false;
  // The extended list, which also names the generated columns.
  const Value params[] = {table, column};
  TELVARO_TRY(s.query("SELECT 1 FROM pragma_table_xinfo(?) WHERE name = ?", params,
                      [&](const Row&) { found = true; }));
  return found;
}

Result<bool> has_object(Session& s, std::string_view name) {
  bool found = false;
  const Value params[] = {name};
  TELVARO_TRY(s.query("SELECT 1 FROM sqlite_master WHERE name = ?", params,
                      [&](const Row&) { found = true; }));
  return found;
}

// Every catalogue written before the schema had a version is at version 0, whichever of the
// earlier releases wrote it, so the steps up to the first versioned release look at what is
// there and add only what is missing. Steps after them can rely on the version alone.
Result<void> add_column(Session& s, std::string_view definition) {
  const std::string_view name = definition.substr(0, definition.find(' '));
  const bool present = TELVARO_TRY(has_column(s, "videos", name));
  if (present) return {};
  return s.exec_batch(fmt::format("ALTER TABLE videos ADD COLUMN {}", definition));
}

Result<void> create_tables(Session& s) {
  return s.exec_batch(kSchema);
}

Result<void> add_named_columns(Session& s) {
  for (auto definition : kAddedColumns) TELVARO_TRY(add_column(s, definition));
  return {};
}

Result<void> index_viewing_state(Session& s) {
  return s.exec_batch(kStateIndexes);
}

Result<void> index_statistics(Session& s) {
  return s.exec_batch(kStatisticsIndex);
}

// A catalogue from before the search index gets it built from its rows, in the step's
// transaction with the triggers, so that no row written meanwhile can be missing from it.
Result<void> index_search(Session& s) {
  TELVARO_TRY(s.exec_batch(kOrderIndexes));
  const bool exists = TELVARO_TRY(has_object(s, "videos_search"));
  if (!exists) {
    TELVARO_TRY(s.exec_batch(kSearchTable));
    TELVARO_TRY(s.exec_batch("INSERT INTO videos_search(videos_search) VALUES('rebuild')"));
  }
  return s.exec_batch(kSearchTriggers);
}

// The first release with the series list built its index without the id, which the series'
// episodes are ordered by last; "IF NOT EXISTS" would keep that one for good.
Result<void> add_series_key(Session& s) {
  TELVARO_TRY(add_column(s, series_key_definition()));
  bool has_id = false;
  TELVARO_TRY(s.query("SELECT 1 FROM pragma_index_info('idx_videos_series') WHERE name = 'id'", {},
                      [&](const Row&) { has_id = true; }));
  if (!has_id) TELVARO_TRY(s.exec_batch("DROP INDEX IF EXISTS idx_videos_series"));
  return s.exec_batch(kSeriesIndex);
}

// The series list's summary, made from the episodes already there, in the step's transaction
// with its triggers.
Result<void> summarise_series(Session& s) {
  const bool exists = TELVARO_TRY(has_object(s, "series_summary"));
  TELVARO_TRY(s.exec_batch(kSeriesSummaryTable));
  if (!exists) {
    TELVARO_TRY(
        s.exec_batch("INSERT INTO series_summary " + series_summary_rows("v.series_key>''")));
  }
  return s.exec_batch(series_summary_triggers());
}

// A video whose drive is not connected keeps its row, marked, until the drive is back; the
// scan tells such a drive by the folders it remembers as mount points.
Result<void> remember_mount_points(Session& s) {
  TELVARO_TRY(add_column(s, "unavailable INTEGER NOT NULL DEFAULT 0"));
  return s.exec_batch(
      "CREATE TABLE IF NOT EXISTS mount_points (path TEXT PRIMARY KEY);"
      // The settings page counts and removes the marked rows, few or none.
      "CREATE INDEX IF NOT EXISTS idx_videos_unavailable ON videos(id) WHERE unavailable=1;"
      // A catalogue with videos knows no mount points yet: its next scan takes the folders that
      // the earlier releases kept rows for (empty ones) for mount points.
      "INSERT OR IGNORE INTO scan_state(key,value) SELECT 'mount_points','inherited' "
      "WHERE EXISTS (SELECT 1 FROM videos)");
}

// A failure of the walk (a folder, or an entry in one, that could not be read) is told from one
// of a file's processing.
Result<void> mark_walk_failures(Session& s) {
  // Looked for like the earlier columns: a catalogue set back to version 0 may have it.
  const bool present = TELVARO_TRY(has_column(s, "scan_errors", "folder"));
  if (present) return {};
  return s.exec_batch("ALTER TABLE scan_errors ADD COLUMN folder INTEGER NOT NULL DEFAULT 0");
}

// The search index is made anew with the two titles, from the rows, in the step's transaction.
Result<void> add_read_titles(Session& s) {
  for (std::string_view definition : kReadTitleColumns) TELVARO_TRY(add_column(s, definition));
  return rebuild_search(s, kTitledTexts);
}

// The video stream's own running time, which the preview images are spread over when the
// file's is longer (a subtitle track that runs on past the last picture); 0 for rows probed
// before it was kept, which keep the file's.
Result<void> add_video_duration(Session& s) {
  return add_column(s, "video_duration REAL NOT NULL DEFAULT 0");
}

// What an NFO file (or the user) tells of a video beyond its texts: the year, the genres
// (joined by ", " as the tags are) and a rating out of 10. The search index is made anew with
// the genres, from the rows, in the step's transaction with its triggers.
Result<void> add_year_genres_rating(Session& s) {
  for (std::string_view definition :
       {"year INTEGER NOT NULL DEFAULT 0", "genres TEXT NOT NULL DEFAULT ''",
        "rating REAL NOT NULL DEFAULT 0"}) {
    TELVARO_TRY(add_column(s, definition));
  }
  return rebuild_search(s, kTitledAndGenreTexts);
}

// What a browser needs to judge the video stream: its profile, level, pixel format and bits a
// sample. They stay NULL in the rows there are, which were probed without them, until a scan
// reads the file again (a change, or a full rescan), so that "not probed yet" is told from
// "the file has none"; the partial index keeps the settings page's count of those rows cheap.
Result<void> add_stream_facts(Session& s) {
  for (std::string_view definition :
       {"video_profile TEXT", "video_level INTEGER", "pix_fmt TEXT", "bit_depth INTEGER"}) {
    TELVARO_TRY(add_column(s, definition));
  }
  return s.exec_batch(
      "CREATE INDEX IF NOT EXISTS idx_videos_unprobed ON videos(id) WHERE pix_fmt IS NULL");
}

// The key frame times of a video's file, which its converted playback is cut on: read on its
// first such playback (a whole pass over the file), kept for the file's size and modification
// time, and gone with the video's row. Kept apart from the videos table so that listings never
// read the long texts.
Result<void> add_key_frames(Session& s) {
  return s.exec_batch(
      "CREATE TABLE IF NOT EXISTS key_frames (video_id INTEGER PRIMARY KEY REFERENCES videos(id) "
      "ON DELETE CASCADE, size INTEGER NOT NULL, modified_at INTEGER NOT NULL, "
      "times TEXT NOT NULL)");
}

constexpr std::array kMigrations = {
    Migration{"create the tables", &create_tables},
    Migration{"add the columns of names, probe failures and artwork", &add_named_columns},
    Migration{"index the viewing state", &index_viewing_state},
    Migration{"index the statistics", &index_statistics},
    Migration{"index the search and the name and recent orders", &index_search},
    Migration{"add the series key and its index", &add_series_key},
    Migration{"keep a summary of each series", &summarise_series},
    Migration{"remember mount points and mark videos whose drive is not connected",
              &remember_mount_points},
    Migration{"tell the failures of the walk from those of files", &mark_walk_failures},
    Migration{"add the titles read from names and search them", &add_read_titles},
    Migration{"add the video stream's duration", &add_video_duration},
    Migration{"add the year, genres and rating, and search the genres", &add_year_genres_rating},
    Migration{"add the video stream's profile, level, pixel format and bit depth",
              &add_stream_facts},
    Migration{"keep the key frames of the videos played converted", &add_key_frames},
};

Result<std::int64_t> user_version(Session& s) {
  std::int64_t version = 0;
  TELVARO_TRY(s.query_one("PRAGMA user_version", {}, [&](const Row& r) { version = r.int64(0); }));
  return version;
}

// The step and the version it brings commit together or not at all.
Result<void> apply(Session& s, const Migration& step, std::int64_t version) {
  return s.immediate_transaction([&](Session& t) -> Result<void> {
    TELVARO_TRY(step.apply(t));
    return t.exec_batch(fmt::format("PRAGMA user_version = {}", version));
  });
}

}  // namespace

std::span<const Migration> migrations() {
  return kMigrations;
}

Result<void> migrate(Database& db, std::span<const Migration> steps) {
  auto session = db.session(core::Context::background());
  auto failed = [](const Error& error) { return core::fail(error.wrap("migrate")); };
  auto found = user_version(session);
  if (!found) return failed(found.error());
  const auto latest = static_cast<std::int64_t>(steps.size());
  const std::int64_t version = *found;
  if (version == latest) return {};
  if (version > latest || version < 0) {
    return core::fail(fmt::format(
        "migrate: the catalogue is at version {}, newer than this program knows ({}); run the "
        "release that wrote it, or a newer one",
        version, latest));
  }
  // An existing catalogue is copied before its first step, so that whatever happens to it on the
  // way, the catalogue as the last release left it can be had back.
  std::int64_t objects = 0;
  if (auto counted = session.query_one("SELECT count(*) FROM sqlite_master", {},
                                       [&](const Row& r) { objects = r.int64(0); });
      !counted) {
    return failed(counted.error());
  }
  const std::string& path = db.path();
  if ((version > 0 || objects > 0) && !path.empty() && path != ":memory:") {
    const std::string copy = fmt::format("{}.bak-v{}", path, version);
    if (auto copied = session.copy_to(copy); !copied) {
      return failed(copied.error().wrap("copy the catalogue to " + copy));
    }
  }
  for (std::int64_t next = version; next < latest; ++next) {
    const Migration& step = steps[static_cast<std::size_t>(next)];
    if (auto applied = apply(session, step, next + 1); !applied) {
      return core::fail(applied.error().wrap(fmt::format(
          "migrate: step {} \"{}\" (version {} to {})", next + 1, step.name, next, next + 1)));
    }
  }
  return {};
}

}  // namespace telvaro::database
