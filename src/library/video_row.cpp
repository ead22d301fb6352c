// Reading and writing whole `videos` rows, column by column from the video table.

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "library/library.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;
using database::Value;

namespace {

// The row's value in the member's type; a NULL reads as the member's empty value, except
// that it is remembered as the row's first NULL where the record needs a value.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
T read(const Row& row, int col, int& null_column) {
  if (row.is_null(col)) {
    if constexpr (!kIsOptional<T>) {
      if (null_column < 0) null_column = col;
    }
    return T{};
  }
  if constexpr (kIsOptional<T>) {
    return read<typename T::value_type>(row, col, null_column);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return row.text(col);
  } else if constexpr (std::is_same_v<T, double>) {
    return row.real(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return row.int64(col) != 0;
  } else {
    return static_cast<T>(row.int64(col));
  }
}

// A present value as a bound parameter; it points into the value.
template <class T>
Value bound(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string_view(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    return static_cast<std::int64_t>(v);
  }
}

// The member as a bound parameter; it points into `video`.
Value value_of(const Video& video, const VideoMember& member) {
  return std::visit(
      [&](auto slot) -> Value {
        const auto& v = video.*slot;
        using T = std::decay_t<decltype(v)>;
        if constexpr (kIsOptional<T>) {
          return v ? bound(*v) : Value(nullptr);
        } else {
          return bound(v);
        }
      },
      member);
}

// The row id is left out so that the database assigns it; insert_video() then asks the session for
// it.
bool inserted(const VideoColumn& column) {
  return column.kind != ColumnKind::row_id;
}
// The columns a scan supplies for a new row; store_scanned() overwrites just the `scan` ones when
// the path is already known.
bool scanned(const VideoColumn& column) {
  return column.kind == ColumnKind::first_scan || column.kind == ColumnKind::scan;
}

// "INSERT INTO videos(a,b,…) VALUES(?,?,…)" over the columns `take` selects.
template <class Take>
std::string insert_sql(Take take) {
  std::string names, slots;
  for (const auto& column : kVideoTable) {
    if (!take(column)) continue;
    if (!names.empty()) names += ',', slots += ',';
    names += column.name;
    slots += '?';
  }
  return fmt::format("INSERT INTO videos({}) VALUES({})", names, slots);
}

// Walks kVideoTable in the same order as insert_sql(), so with the same `take` the nth value
// belongs to the nth placeholder. Text values are views into `video`, which must outlive the
// statement.
template <class Take>
std::vector<Value> values(const Video& video, Take take) {
  std::vector<Value> out;
  out.reserve(kVideoTable.size());
  for (const auto& column : kVideoTable) {
    if (take(column)) out.push_back(value_of(video, column.member));
  }
  return out;
}

}  // namespace

// Looks the table's columns up by name, so a query may list them in any order. An index below 0
// marks a column the query lacks: an error for Fields::all, otherwise a member that scan_video()
// leaves at its default.
Result<VideoColumns> VideoColumns::resolve(const Row& row, Fields fields) {
  VideoColumns columns;
  for (std::size_t i = 0; i < kVideoTable.size(); ++i) {
    const int index = row.index(kVideoTable[i].name);
    if (index < 0 && fields == Fields::all) {
      return core::fail(fmt::format("scan video: missing column {}", kVideoTable[i].name));
    }
    columns.index[i] = index;
  }
  return columns;
}

Result<Video> scan_video(const Row& row, const VideoColumns& columns) {
  Video video;
  // The position in the result row, not in kVideoTable, of the first unwanted NULL. The row is
  // still read to its end before it is refused.
  int null_column = -1;
  for (std::size_t i = 0; i < kVideoTable.size(); ++i) {
    if (columns.index[i] < 0) continue;
    std::visit(
        [&](auto slot) {
          auto& member = video.*slot;
          member = read<std::decay_t<decltype(member)>>(row, columns.index[i], null_column);
        },
        kVideoTable[i].member);
  }
  if (null_column >= 0)
    return core::fail(fmt::format("scan video: column {} is NULL", null_column));
  return video;
}

// Resolves the names anew on each call, which suits a single row; read_videos() resolves them once
// for the whole result.
Result<Video> scan_video(const Row& row) {
  auto columns = TELVARO_TRY(VideoColumns::resolve(row));
  return scan_video(row, columns);
}

Result<std::vector<Video>> read_videos(const core::Context& ctx, database::Database& db,
                                       std::string_view sql, database::Params params,
                                       Fields fields) {
  std::vector<Video> videos;
  std::optional<VideoColumns> columns;
  std::optional<core::Error> failure;
  auto done = db.read(ctx, sql, params, [&](const Row& row) {
    // The callback returns nothing, so after the first bad row the remaining ones are passed over
    // here and the error is reported once the read ends.
    if (failure) return;
    if (!columns) {
      auto resolved = VideoColumns::resolve(row, fields);
      if (!resolved) return failure.emplace(resolved.error()), void();
      columns = *resolved;
    }
    auto video = scan_video(row, *columns);
    if (!video) return failure.emplace(video.error()), void();
    videos.push_back(std::move(*video));
  });
  if (failure) return core::fail(std::move(*failure));
  if (!done) return core::fail(done.error());
  return videos;
}

// The statement text is built on the first call and kept. The new id must come from the session
// that ran the insert, as it belongs to that connection.
Result<std::int64_t> insert_video(database::Session& session, const Video& video) {
  static const std::string kSql = insert_sql(inserted);
  TELVARO_TRY(session.execute(kSql, values(video, inserted)));
  return session.last_insert_id();
}

Result<std::int64_t> insert_video(const core::Context& ctx, database::Database& db,
                                  const Video& video) {
  auto session = db.session(ctx);
  return insert_video(session, video);
}

Result<std::int64_t> store_scanned(const core::Context& ctx, database::Database& db,
                                   const Video& video) {
  static const std::string kSql = [] {
    std::string sql = insert_sql(scanned) + " ON CONFLICT(path) DO UPDATE SET ";
    bool first = true;
    for (const auto& column : kVideoTable) {
      if (column.kind != ColumnKind::scan) continue;
      if (!first) sql += ',';
      first = false;
      sql += fmt::format("{0}=excluded.{0}", column.name);
    }
    return sql + " RETURNING id";
  }();
  std::int64_t id = 0;
  auto session = db.session(ctx);
  TELVARO_TRY(
      session.query_one(kSql, values(video, scanned), [&](const Row& row) { id = row.int64(0); }));
  // Key frames read from what the file was before are no use any more. Left behind they would
  // still never be used (they are looked up by the file's size and time), so a failure here
  // does not fail the scan of the file.
  const database::Value stale[] = {id, video.size, video.modified_at};
  (void)session.execute(
      "DELETE FROM key_frames WHERE video_id=?1 AND (size<>?2 OR modified_at<>?3)", stale);
  return id;
}

}  // namespace telvaro::library
