#include "database/database.hpp"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace telvaro::database {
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

// Columns added after the first release; on a database that has them each statement fails
// with "duplicate column", which is expected and ignored.
constexpr std::array<std::string_view, 9> kAddedColumns = {
    "ALTER TABLE videos ADD COLUMN thumbnail_json TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE videos ADD COLUMN probe_error TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE videos ADD COLUMN probe_failed_at INTEGER",
    "ALTER TABLE videos ADD COLUMN anidb_json TEXT NOT NULL DEFAULT '{}'",
    "ALTER TABLE videos ADD COLUMN parsed_series TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE videos ADD COLUMN parsed_season INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE videos ADD COLUMN parsed_episode INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE videos ADD COLUMN release_group TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE videos ADD COLUMN detected_quality TEXT NOT NULL DEFAULT ''",
};

// Indexes beyond the original schema, created once the added columns exist. The first lets
// the counts of the smart collections and of the state filters read a narrow index instead of
// the whole table, and keeps the newest-first order for the filtered listings; the second
// holds only the videos without any artwork; the third holds every column the statistics
// read, so they pass over it instead of the much wider table.
constexpr std::string_view kAddedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_videos_added_state
  ON videos(added_at DESC, watched, playback_position, favorite, parsed_episode);
CREATE INDEX IF NOT EXISTS idx_videos_no_cover ON videos(added_at) WHERE poster='' AND thumbnail='';
CREATE INDEX IF NOT EXISTS idx_videos_stats ON videos(width, watched, favorite, size, duration);
CREATE INDEX IF NOT EXISTS idx_videos_name ON videos(filename COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_videos_recent ON videos(COALESCE(last_played,0) DESC);
)sql";

// The search index: the five texts the library search looks in, cut into trigrams. It holds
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

// ---- Session

Session::Session(Database& db, const core::Context& ctx) : db_(&db), lock_(db.mu_), ctx_(ctx) {
  db_->current_ = &ctx_;
}

Session::Session(Database& db, const core::Context& ctx, std::try_to_lock_t)
    : db_(&db), lock_(db.mu_, std::try_to_lock), ctx_(ctx) {
  if (lock_.owns_lock()) db_->current_ = &ctx_;
}

Session::~Session() {
  if (lock_.owns_lock()) db_->current_ = nullptr;
}

Result<sqlite3_stmt*> Session::prepare(std::string_view sql) {
  auto& cache = db_->statements_;
  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  if (cache.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_->handle_, sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &stmt, &tail) != SQLITE_OK) {
    return core::fail(sqlite_error(db_->handle_));
  }
  if (stmt == nullptr) return core::fail("empty statement", core::ErrorKind::invalid);
  if (has_more_statements(db_->handle_, sql, tail)) {
    sqlite3_finalize(stmt);
    return core::fail(fmt::format("sql: more than one statement in \"{}\"", sql),
                      core::ErrorKind::invalid);
  }
  cache.emplace(std::string(sql), stmt);
  return stmt;
}

Result<void> Session::run(std::string_view sql, Params params, const RowFn* fn, bool need_row) {
  if (!held()) return core::fail("database: connection busy");
  if (auto cancelled = db_->current_->err()) return core::fail(std::move(*cancelled));
  auto prepared = prepare(sql);
  if (!prepared) return core::fail(prepared.error());
  sqlite3_stmt* stmt = *prepared;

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
    if (rc != SQLITE_OK) return core::fail(sqlite_error(db_->handle_));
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
      if (auto cancelled = db_->current_->err()) return core::fail(std::move(*cancelled));
    }
    return core::fail(sqlite_error(db_->handle_));
  }
  if (need_row && !any) return core::fail(core::no_rows_error());
  return {};
}

Result<std::int64_t> Session::execute(std::string_view sql, Params params) {
  auto done = run(sql, params, nullptr, false);
  if (!done) return core::fail(done.error());
  return sqlite3_changes64(db_->handle_);
}

Result<void> Session::query(std::string_view sql, Params params, const RowFn& fn) {
  return run(sql, params, &fn, false);
}

Result<void> Session::query_one(std::string_view sql, Params params, const RowFn& fn) {
  return run(sql, params, &fn, true);
}

Result<void> Session::exec_batch(std::string_view sql) {
  if (!held()) return core::fail("database: connection busy");
  if (auto cancelled = db_->current_->err()) return core::fail(std::move(*cancelled));
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_->handle_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errmsg(db_->handle_));
    sqlite3_free(message);
    if (auto cancelled = db_->current_->err()) return core::fail(std::move(*cancelled));
    return core::fail(std::move(error));
  }
  return {};
}

Result<Generation> Session::generation() {
  std::int64_t version = 0;
  auto counted =
      query_one("PRAGMA data_version", {}, [&](const Row& row) { version = row.int64(0); });
  if (!counted) return core::fail(counted.error());
  return Generation{sqlite3_total_changes64(db_->handle_), version};
}

std::int64_t Session::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_->handle_);
}

Result<void> Session::transaction(const std::function<Result<void>(Session&)>& fn) {
  if (auto begun = execute("BEGIN"); !begun) return core::fail(begun.error());
  auto result = fn(*this);
  if (result) {
    if (auto committed = execute("COMMIT"); committed)
      return {};
    else
      result = core::fail(committed.error());
  }
  // Rolls back even when the session's Context has been cancelled meanwhile.
  sqlite3_exec(db_->handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

// ---- Database

Database::Database(sqlite3* handle, std::string path) : handle_(handle), path_(std::move(path)) {
  // Lets a cancelled Context stop a long statement: SQLite asks every 1000 steps.
  sqlite3_progress_handler(handle_, 1000, &Database::progress, this);
}

Database::~Database() {
  for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle_);
}

int Database::progress(void* self) {
  auto* db = static_cast<Database*>(self);
  return db->current_ != nullptr && db->current_->cancelled() ? 1 : 0;
}

std::size_t Database::cached_statements() {
  std::lock_guard lock(mu_);
  return statements_.size();
}

Session Database::session(const core::Context& ctx) {
  return Session(*this, ctx);
}

Session Database::try_session(const core::Context& ctx) {
  return Session(*this, ctx, std::try_to_lock);
}

Result<std::int64_t> Database::execute(const core::Context& ctx, std::string_view sql,
                                       Params params) {
  return session(ctx).execute(sql, params);
}

Result<void> Database::query(const core::Context& ctx, std::string_view sql, Params params,
                             const RowFn& fn) {
  return session(ctx).query(sql, params, fn);
}

Result<void> Database::query_one(const core::Context& ctx, std::string_view sql, Params params,
                                 const RowFn& fn) {
  return session(ctx).query_one(sql, params, fn);
}

Result<std::unique_ptr<Database>> open(const std::string& path) {
  // Every failure names the file as configured: "open database data/library.db: …".
  auto failed = [&](const Error& error) { return core::fail(error.wrap("open database " + path)); };
  if (auto made = make_parent_folder(path); !made) return failed(made.error());
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return failed(error);
  }
  sqlite3_extended_result_codes(handle, 1);
  std::unique_ptr<Database> db(new Database(handle, path));
  {
    auto session = db->session(core::Context::background());
    if (auto applied = session.exec_batch(kPragmas); !applied) return failed(applied.error());
  }
  if (auto migrated = migrate(*db); !migrated) return failed(migrated.error());
  return db;
}

Result<void> migrate(Database& db) {
  auto session = db.session(core::Context::background());
  if (auto created = session.exec_batch(kSchema); !created) {
    return core::fail(created.error().wrap("migrate"));
  }
  for (auto statement : kAddedColumns) {
    (void)session.exec_batch(statement);
  }
  if (auto indexed = session.exec_batch(kAddedIndexes); !indexed) {
    return core::fail(indexed.error().wrap("migrate"));
  }
  // A catalogue from before the search index gets it built from its rows, in one transaction
  // with the triggers, so that no row written meanwhile can be missing from it.
  auto searchable = session.transaction([](Session& s) -> Result<void> {
    bool exists = false;
    TELVARO_TRY(s.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='videos_search'",
                        {}, [&](const Row&) { exists = true; }));
    if (!exists) {
      TELVARO_TRY(s.exec_batch(kSearchTable));
      TELVARO_TRY(s.exec_batch("INSERT INTO videos_search(videos_search) VALUES('rebuild')"));
    }
    TELVARO_TRY(s.exec_batch(kSearchTriggers));
    return {};
  });
  if (!searchable) return core::fail(searchable.error().wrap("migrate"));
  return {};
}

}  // namespace telvaro::database
