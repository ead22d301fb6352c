// The listing queries of the library page and the read of one video.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "library/library.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;
using database::Value;

namespace {

// The text "%" + search + "%" goes in unchanged, so "%" and "_" typed by the user keep their
// LIKE meaning (a search for "50%" finds every "50"). The text is always a bound parameter.
constexpr std::string_view kSearchCondition =
    "(filename LIKE ? OR title LIKE ? OR tags LIKE ? OR description LIKE ? OR parsed_series "
    "LIKE ?)";

// The WHERE clause and its parameters, built the same way for `list` and `count`.
struct Filter {
  std::string where;    // "" or " WHERE …"
  std::string pattern;  // the search parameter; Values point into it
  std::vector<Value> params;
};

void build_filter(const Query& query, Filter& filter) {
  std::vector<std::string> conditions;
  apply_collection(conditions, filter.params, query.collection);
  if (!query.search.empty()) {
    conditions.emplace_back(kSearchCondition);
    filter.pattern = "%" + query.search + "%";
    for (int i = 0; i < 5; ++i) filter.params.emplace_back(std::string_view(filter.pattern));
  }
  if (!query.codec.empty()) {
    conditions.emplace_back("video_codec=?");
    filter.params.emplace_back(std::string_view(query.codec));
  }
  if (query.resolution == "4k") {
    conditions.emplace_back("width>=3840");
  } else if (query.resolution == "1080p") {
    conditions.emplace_back("width>=1920 AND width<3840");
  } else if (query.resolution == "720p") {
    conditions.emplace_back("width>=1280 AND width<1920");
  } else if (query.resolution == "sd") {
    conditions.emplace_back("width<1280");
  }
  if (query.state == "watched") {
    conditions.emplace_back("watched=1");
  } else if (query.state == "favorite") {
    conditions.emplace_back("favorite=1");
  } else if (query.state == "unwatched") {
    conditions.emplace_back("watched=0");
  }
  // No clause at all without conditions: SQLite counts a whole table from its smallest index
  // only when there is none (even "WHERE 1=1" makes it visit every row, 60 times slower).
  if (!conditions.empty()) filter.where = fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
}

std::string_view order_clause(std::string_view sort) {
  if (sort == "recent") return "COALESCE(last_played,0) DESC";
  if (sort == "name") return "filename COLLATE NOCASE";
  return "added_at DESC";
}

std::int64_t clamp_limit(std::int32_t limit) {
  return limit >= 1 && limit <= 200 ? limit : 60;
}

}  // namespace

Result<std::vector<Video>> Service::list(const core::Context& ctx, const Query& query) const {
  Filter filter;
  build_filter(query, filter);
  const auto sql = fmt::format("SELECT {} FROM videos{} ORDER BY {} LIMIT ? OFFSET ?",
                               kVideoColumns, filter.where, order_clause(query.sort));
  filter.params.emplace_back(clamp_limit(query.limit));
  filter.params.emplace_back(static_cast<std::int64_t>(query.offset));

  std::vector<Video> videos;
  std::optional<VideoColumns> columns;
  std::optional<core::Error> failure;
  auto done = db_.query(ctx, sql, filter.params, [&](const Row& row) {
    if (failure) return;
    if (!columns) {
      auto resolved = VideoColumns::resolve(row);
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

Result<std::int32_t> Service::count(const core::Context& ctx, const Query& query) const {
  Filter filter;
  build_filter(query, filter);
  const auto sql = fmt::format("SELECT COUNT(*) FROM videos{}", filter.where);
  std::int64_t count = 0;
  TELVARO_TRY(
      db_.query_one(ctx, sql, filter.params, [&](const Row& row) { count = row.int64(0); }));
  return static_cast<std::int32_t>(count);
}

Result<Video> Service::get(const core::Context& ctx, std::int64_t id) const {
  static const std::string kSql = fmt::format("SELECT {} FROM videos WHERE id=?", kVideoColumns);
  std::optional<Result<Video>> video;
  TELVARO_TRY(db_.query_one(ctx, kSql, {id}, [&](const Row& row) { video = scan_video(row); }));
  return std::move(*video);
}

}  // namespace telvaro::library
