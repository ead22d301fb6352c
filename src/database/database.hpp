#pragma once
// The catalogue database: one SQLite connection shared by every thread, guarded by one mutex,
// with its prepared statements cached by SQL text. Every statement takes bound parameters;
// outside text never becomes part of SQL. A reader gets each row through a callback while the
// connection is held, so rows are always read to the end before the next statement runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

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

// Tells whether the catalogue may have changed: equal values mean no row of any table was
// written in between, by this program or by another one on the same file.
struct Generation {
  std::int64_t own_changes = 0;   // rows this connection has changed since it was opened
  std::int64_t data_version = 0;  // moves when another connection commits
  bool operator==(const Generation&) const = default;
};

class Database;

// The connection held for a sequence of statements (a transaction, or reads that belong
// together). Obtained from Database::session; other threads wait until it is released.
class Session {
 public:
  // Returned by value through guaranteed elision; never moved, so the connection can point at it.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one statement; returns the number of rows it changed.
  core::Result<std::int64_t> execute(std::string_view sql, Params params = {});
  // Runs one statement and hands every row to `fn`.
  core::Result<void> query(std::string_view sql, Params params, const RowFn& fn);
  // Runs one statement that must give a row; no row is core::no_rows_error().
  core::Result<void> query_one(std::string_view sql, Params params, const RowFn& fn);
  // Runs statements separated by ";" without parameters (schema, pragmas).
  core::Result<void> exec_batch(std::string_view sql);
  std::int64_t last_insert_id() const;
  // Where the catalogue stands now; something computed from the rows under one generation
  // holds as long as the generation stays the same.
  core::Result<Generation> generation();
  // False for a try_session that found the connection busy; such a Session runs nothing.
  bool held() const { return lock_.owns_lock(); }

  // BEGIN … COMMIT around `fn`; rolls back when `fn` fails.
  core::Result<void> transaction(const std::function<core::Result<void>(Session&)>& fn);

 private:
  friend class Database;
  Session(Database& db, const core::Context& ctx);
  Session(Database& db, const core::Context& ctx, std::try_to_lock_t);
  core::Result<sqlite3_stmt*> prepare(std::string_view sql);
  core::Result<void> run(std::string_view sql, Params params, const RowFn* fn, bool need_row);
  Database* db_;
  std::unique_lock<std::mutex> lock_;
  core::Context ctx_;
};

class Database;

// Opens the file (creating its folder), applies the pragmas and brings the schema up to date.
core::Result<std::unique_ptr<Database>> open(const std::string& path);

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Holds the connection for `ctx` until the Session is destroyed. Statements run under it
  // fail with the cancellation failure once `ctx` is cancelled.
  Session session(const core::Context& ctx);
  // The same when the connection is free at once; otherwise a Session that holds nothing
  // (held() is false), and nothing waits.
  Session try_session(const core::Context& ctx);

  // One statement each, the connection held just for it.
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

  const std::string& path() const { return path_; }
  // How many prepared statements are kept for reuse. Statements differ by their text only, so
  // this stays put while the program runs the same statements with other parameters.
  std::size_t cached_statements();

 private:
  friend class Session;
  friend core::Result<std::unique_ptr<Database>> open(const std::string& path);
  explicit Database(sqlite3* handle, std::string path);
  static int progress(void* self);

  sqlite3* handle_;
  std::string path_;
  std::mutex mu_;
  // Guarded by mu_: the statement cache and the Context of the session holding the connection.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  const core::Context* current_ = nullptr;
};

// Creates every table and index that is missing and adds the columns later versions introduced.
core::Result<void> migrate(Database& db);

}  // namespace telvaro::database
