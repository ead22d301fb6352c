#pragma once
// The catalogue database: one writer connection shared by every thread that writes, guarded by
// one mutex, and a few read-only connections for the pages and reports, each guarded by its
// own. In WAL mode a reader sees the last committed state without waiting for the writer, and
// the writer never waits for readers, so a scan writing and many users reading go on side by
// side. Each connection caches its prepared statements by SQL text. Every statement takes bound
// parameters; outside text never becomes part of SQL. A reader gets each row through a callback
// while the connection is held, so rows are always read to the end before the next statement
// runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace telvaro::database {

// One bound parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;
using Params = std::span<const Value>;

// One result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int columns() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view text_view(int col) const;  // valid until the next row
  // The index of the column with this name, or -1.
  int index(std::string_view name) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<void(const Row&)>;

// Tells whether the catalogue may have changed.
struct Generation {
  // Of the connection that asked: rows it has changed since it was opened, and a number that
  // moves whenever another connection commits.
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  // Of the whole database, whichever connection asks: the same value twice means no row of any
  // table was committed in between, by this program or by another one on the same file. So
  // something computed from the rows under one epoch holds while the epoch stays the same.
  // Each connection notices a commit by itself, so one commit may move it more than once.
  std::int64_t epoch = 0;
};

class Database;
struct Connection;

// A connection held for a sequence of statements (a transaction, or reads that belong
// together); other threads wait for that connection until it is released. What it may run
// depends on whose it is: a ReadSession (Database::read_session) reads through one of the
// read-only connections, a Session (Database::session) holds the one writer.
class BasicSession {
 public:
  // Returned by value through guaranteed elision; never moved, so the connection can point at it.
  BasicSession(const BasicSession&) = delete;
  BasicSession& operator=(const BasicSession&) = delete;

  // Runs one statement and hands every row to `fn`.
  core::Result<void> query(std::string_view sql, Params params, const RowFn& fn);
  // Runs one statement that must give a row; no row is core::no_rows_error().
  core::Result<void> query_one(std::string_view sql, Params params, const RowFn& fn);
  // Where the catalogue stands now.
  core::Result<Generation> generation();
  // False for a try_session that found the connection busy; such a session runs nothing.
  bool held() const { return lock_.owns_lock(); }

 protected:
  friend class Database;
  // `lock` is on the connection's mutex, held or not. A session that only reads refuses every
  // statement that would write, on whichever connection it runs.
  BasicSession(Database& db, Connection& connection, std::unique_lock<std::mutex> lock,
               const core::Context& ctx, bool reads_only);
  ~BasicSession();
  core::Result<sqlite3_stmt*> prepare(std::string_view sql);
  core::Result<void> run(std::string_view sql, Params params, const RowFn* fn, bool need_row);
  Database* db_;
  Connection* connection_;
  std::unique_lock<std::mutex> lock_;
  core::Context ctx_;
  bool reads_only_;
};

// Reads only: the type has no way to write, and a statement that would write is refused.
class ReadSession : public BasicSession {
 private:
  friend class Database;
  ReadSession(Database& db, Connection& connection, std::unique_lock<std::mutex> lock,
              const core::Context& ctx)
      : BasicSession(db, connection, std::move(lock), ctx, true) {}
};

// The writer connection: reads and writes, and transactions.
class Session : public BasicSession {
 public:
  // Runs one statement; returns the number of rows it changed.
  core::Result<std::int64_t> execute(std::string_view sql, Params params = {});
  // Runs statements separated by ";" without parameters (schema, pragmas).
  core::Result<void> exec_batch(std::string_view sql);
  std::int64_t last_insert_id() const;
  // Whether a transaction is open: false again once a failing statement has rolled it back.
  bool in_transaction() const;

  // BEGIN … COMMIT around `fn`; rolls back when `fn` fails.
  core::Result<void> transaction(const std::function<core::Result<void>(Session&)>& fn);
  // The same with the file's write lock taken at BEGIN, for a writer that reads first.
  core::Result<void> immediate_transaction(const std::function<core::Result<void>(Session&)>& fn);
  // Copies the whole database into the file `target` (replaced if it exists) and puts it on
  // the disk; the copy appears under its name only once it is complete.
  core::Result<void> copy_to(const std::string& target);

 private:
  friend class Database;
  Session(Database& db, Connection& connection, std::unique_lock<std::mutex> lock,
          const core::Context& ctx)
      : BasicSession(db, connection, std::move(lock), ctx, false) {}
  core::Result<void> run_transaction(std::string_view begin,
                                     const std::function<core::Result<void>(Session&)>& fn);
};

class Database;

// One step of the schema's history. The catalogue's version (PRAGMA user_version) is the
// number of steps it has had; each step runs once, in order, in a transaction of its own that
// also moves the version, so a step that fails leaves the catalogue as it was before it.
struct Migration {
  std::string_view name;
  core::Result<void> (*apply)(Session&);
};
// This program's steps, oldest first. A step that has been released is never changed: a new
// column or index is a new step at the end.
std::span<const Migration> migrations();

// Opens the file (creating its folder), applies the pragmas, brings the schema up to date with
// `steps` and opens `readers` read-only connections beside the writer (none: reads use the
// writer too).
inline constexpr int kDefaultReaders = 4;
core::Result<std::unique_ptr<Database>> open(const std::string& path, int readers = kDefaultReaders,
                                             std::span<const Migration> steps = migrations());

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Holds the writer connection for `ctx` until the Session is destroyed. Statements run under
  // it fail with the cancellation failure once `ctx` is cancelled.
  Session session(const core::Context& ctx);
  // The same when the connection is free at once; otherwise a Session that holds nothing
  // (held() is false), and nothing waits.
  Session try_session(const core::Context& ctx);
  // Holds a read-only connection: a free one if there is one, otherwise it waits for one. It
  // sees every commit made before each of its statements starts. Without read-only
  // connections this is the writer, still refusing to write.
  ReadSession read_session(const core::Context& ctx);
  // A free read-only connection, or a ReadSession that holds nothing.
  ReadSession try_read_session(const core::Context& ctx);

  // One statement each, the connection held just for it: a write on the writer, a read on a
  // read-only connection, so that a read never waits for the writer nor keeps a writer waiting.
  core::Result<std::int64_t> execute(const core::Context& ctx, std::string_view sql,
                                     Params params = {});
  core::Result<std::int64_t> execute(const core::Context& ctx, std::string_view sql,
                                     std::initializer_list<Value> params) {
    return execute(ctx, sql, Params(params.begin(), params.size()));
  }
  core::Result<void> query(const core::Context& ctx, std::string_view sql, Params params,
                           const RowFn& fn);
  core::Result<void> query(const core::Context& ctx, std::string_view sql,
                           std::initializer_list<Value> params, const RowFn& fn) {
    return query(ctx, sql, Params(params.begin(), params.size()), fn);
  }
  core::Result<void> query_one(const core::Context& ctx, std::string_view sql, Params params,
                               const RowFn& fn);
  core::Result<void> query_one(const core::Context& ctx, std::string_view sql,
                               std::initializer_list<Value> params, const RowFn& fn) {
    return query_one(ctx, sql, Params(params.begin(), params.size()), fn);
  }
  // The same as query.
  core::Result<void> read(const core::Context& ctx, std::string_view sql, Params params,
                          const RowFn& fn);
  core::Result<void> read(const core::Context& ctx, std::string_view sql,
                          std::initializer_list<Value> params, const RowFn& fn) {
    return read(ctx, sql, Params(params.begin(), params.size()), fn);
  }

  const std::string& path() const { return path_; }
  // How many prepared statements are kept for reuse, on all connections. Statements differ by
  // their text only, so this stays put while the program runs the same statements with other
  // parameters.
  std::size_t cached_statements();

 private:
  friend class BasicSession;
  friend class Session;
  friend core::Result<std::unique_ptr<Database>> open(const std::string& path, int readers,
                                                      std::span<const Migration> steps);
  Database(std::unique_ptr<Connection> writer, std::string path);
  // A read-only connection locked for the caller, or nothing when every one is busy.
  Connection* lock_free_reader();
  // Every connection notes where the catalogue stands as it opens. Otherwise each one's first
  // look would count as a change and throw away what was computed from the rows so far: with a
  // reader's first use left to chance, a page view long after the start would suddenly redo
  // every remembered count.
  core::Result<void> note_generation();

  std::unique_ptr<Connection> writer_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::atomic<std::size_t> next_reader_{0};
  std::atomic<std::int64_t> epoch_{0};
  std::string path_;
};

// Applies the steps the catalogue has not had yet. Before the first of them on a catalogue that
// holds anything, the file is copied beside itself as "<path>.bak-v<version>". A failure names
// the step ("migrate: step 3 \"…\" (version 2 to 3): …"); a catalogue at a version beyond the
// steps is refused, since this program cannot know what the newer one changed.
core::Result<void> migrate(Database& db, std::span<const Migration> steps = migrations());

}  // namespace telvaro::database
