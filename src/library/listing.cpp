// The listing queries of the library page and the read of one video.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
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
// The rows whose texts contain every literal piece of the search (see search_match); the LIKE
// above still decides, this only spares it the rows that cannot match.
constexpr std::string_view kSearchIndexCondition =
    "id IN (SELECT rowid FROM videos_search WHERE videos_search MATCH ?)";

// Counts remembered per query are dropped all at once past this many.
constexpr std::size_t kMaxCachedCounts = 256;

// The search index's query for a search text: every run of at least three characters between
// the wildcards "%" and "_", each as a quoted phrase, all of them required. The index folds
// case (of more than the ASCII letters LIKE folds), so it finds at least every row the LIKE
// matches. Empty when no run is long enough to be looked up by trigrams, and for text that
// is not valid UTF-8 or holds a NUL (which LIKE and the index would read differently).
std::string search_match(std::string_view search) {
  std::vector<std::string> phrases;
  std::string run;
  std::size_t characters = 0;
  auto finish_run = [&] {
    if (characters >= 3) phrases.push_back(fmt::format("\"{}\"", run));
    run.clear();
    characters = 0;
  };
  while (!search.empty()) {
    const core::Rune rune = core::decode_rune(search);
    if ((rune.code == core::kReplacementChar && rune.size == 1) || rune.code == 0) return {};
    if (rune.code == '%' || rune.code == '_') {
      finish_run();
    } else {
      if (rune.code == '"') run += '"';  // a quote inside a phrase is written twice
      run.append(search.substr(0, rune.size));
      ++characters;
    }
    search.remove_prefix(rune.size);
  }
  finish_run();
  return fmt::format("{}", fmt::join(phrases, " AND "));
}

// The WHERE clause and its parameters, built the same way for `list` and `count`.
struct Filter {
  std::string where;    // "" or " WHERE …"
  std::string pattern;  // the search parameter; Values point into it
  std::string match;    // the search index's query; Values point into it
  std::vector<Value> params;
};

// Whether the filter reaches its rows through the indexes of its conditions (the search index,
// the codec index), or reads the rows in the listing's order and checks each: the latter finds
// a page of a common match at once, the former a rare one.
enum class Plan { selective, ordered };

void build_filter(const Query& query, Filter& filter, Plan plan) {
  std::vector<std::string> conditions;
  apply_collection(conditions, filter.params, query.collection);
  if (!query.search.empty()) {
    filter.match = search_match(query.search);
    if (plan == Plan::selective && !filter.match.empty()) {
      conditions.emplace_back(kSearchIndexCondition);
      filter.params.emplace_back(std::string_view(filter.match));
    }
    conditions.emplace_back(kSearchCondition);
    filter.pattern = "%" + query.search + "%";
    for (int i = 0; i < 5; ++i) filter.params.emplace_back(std::string_view(filter.pattern));
  }
  if (!query.codec.empty()) {
    // "+" keeps the codec index out of the ordered form.
    conditions.emplace_back(plan == Plan::selective ? "video_codec=?" : "+video_codec=?");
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

// Each order has an index that hands the rows over in it, so no listing sorts the table. Rows
// with equal keys come by id, the order those indexes keep them in.
std::string_view order_clause(std::string_view sort) {
  if (sort == "recent") return "COALESCE(last_played,0) DESC, id";
  if (sort == "name") return "filename COLLATE NOCASE, id";
  return "added_at DESC, id";
}

std::int64_t clamp_limit(std::int32_t limit) {
  return limit >= 1 && limit <= 200 ? limit : 60;
}

std::string select_sql(const Query& query, const Filter& filter) {
  return fmt::format("SELECT {} FROM videos{} ORDER BY {} LIMIT ? OFFSET ?", kVideoColumns,
                     filter.where, order_clause(query.sort));
}

// The cache key of a count: its statement and the values of its parameters.
std::string count_key(std::string_view sql, std::span<const Value> params) {
  std::string key(sql);
  for (const auto& value : params) {
    key += '\x1f';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            key += 'n';
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            key += 't';
            key.append(v);
          } else {
            key += fmt::format("v{}", v);
          }
        },
        value);
  }
  return key;
}

}  // namespace

// Counts of the current generation of the catalogue, by statement and parameters. The library
// page, its search and the collections page ask for the same few counts again and again, and
// each can take a pass over many rows; any write anywhere in the catalogue forgets them all.
struct Service::CountCache {
  std::mutex mu;
  std::optional<std::int64_t> epoch;
  std::unordered_map<std::string, std::int64_t> counts;
};

Service::Service(database::Database& db) : db_(db), counts_(std::make_shared<CountCache>()) {}

std::string listing_sql(const Query& query, bool use_indexes) {
  Filter filter;
  build_filter(query, filter, use_indexes ? Plan::selective : Plan::ordered);
  return select_sql(query, filter);
}

Result<std::vector<Video>> Service::list(const core::Context& ctx, const Query& query) const {
  const std::int64_t limit = clamp_limit(query.limit);
  Plan plan = Plan::selective;
  if (!query.search.empty() || !query.codec.empty()) {
    // How many rows match decides the plan: read in order, a page of rows that one in k
    // matches takes about k * (offset + limit) rows; through the indexes it takes the matches
    // and sorting them.
    const std::int64_t matches = TELVARO_TRY(count(ctx, query));
    if (matches == 0) return std::vector<Video>{};
    const std::int64_t rows = TELVARO_TRY(count(ctx, Query{}));
    const std::int64_t wanted = std::max<std::int64_t>(query.offset, 0) + limit;
    if (wanted * rows < 2 * matches * matches) plan = Plan::ordered;
  }
  Filter filter;
  build_filter(query, filter, plan);
  const auto sql = select_sql(query, filter);
  filter.params.emplace_back(limit);
  filter.params.emplace_back(static_cast<std::int64_t>(query.offset));

  return read_videos(ctx, db_, sql, filter.params);
}

Result<std::int32_t> Service::count(const core::Context& ctx, const Query& query) const {
  Filter filter;
  build_filter(query, filter, Plan::selective);
  const auto sql = fmt::format("SELECT COUNT(*) FROM videos{}", filter.where);
  return cached_count(ctx, sql, filter.params);
}

Result<std::int32_t> Service::cached_count(const core::Context& ctx, std::string_view sql,
                                           database::Params params) const {
  const std::string key = count_key(sql, params);
  auto session = db_.read_session(ctx);
  const std::int64_t epoch = TELVARO_TRY(session.generation()).epoch;
  {
    std::lock_guard lock(counts_->mu);
    if (counts_->epoch == epoch) {
      if (auto it = counts_->counts.find(key); it != counts_->counts.end()) {
        return static_cast<std::int32_t>(it->second);
      }
    }
  }
  std::int64_t count = 0;
  TELVARO_TRY(session.query_one(sql, params, [&](const Row& row) { count = row.int64(0); }));
  std::lock_guard lock(counts_->mu);
  if (counts_->epoch != epoch || counts_->counts.size() >= kMaxCachedCounts) {
    counts_->counts.clear();
    counts_->epoch = epoch;
  }
  counts_->counts.emplace(key, count);
  return static_cast<std::int32_t>(count);
}

namespace {
const std::string kGetSql = fmt::format("SELECT {} FROM videos WHERE id=?", kVideoColumns);

Result<Video> get_in(database::Session& session, std::int64_t id) {
  std::optional<Result<Video>> video;
  const Value params[] = {id};
  TELVARO_TRY(session.query_one(kGetSql, params, [&](const Row& row) { video = scan_video(row); }));
  return std::move(*video);
}
constexpr std::string_view kFileSql = "SELECT path, container FROM videos WHERE id=?";

Result<VideoFile> file_in(database::Session& session, std::int64_t id) {
  VideoFile file;
  const Value params[] = {id};
  TELVARO_TRY(session.query_one(kFileSql, params, [&](const Row& row) {
    file.path = row.text(0);
    file.container = row.text(1);
  }));
  return file;
}
}  // namespace

Result<Video> Service::get(const core::Context& ctx, std::int64_t id) const {
  auto session = db_.read_session(ctx);
  return get_in(session, id);
}

Result<std::optional<Video>> Service::try_get(const core::Context& ctx, std::int64_t id) const {
  auto session = db_.try_read_session(ctx);
  if (!session.held()) return std::optional<Video>{};
  return std::optional<Video>(TELVARO_TRY(get_in(session, id)));
}

Result<VideoFile> Service::file_of(const core::Context& ctx, std::int64_t id) const {
  auto session = db_.read_session(ctx);
  return file_in(session, id);
}

Result<std::optional<VideoFile>> Service::try_file_of(const core::Context& ctx,
                                                      std::int64_t id) const {
  auto session = db_.try_read_session(ctx);
  if (!session.held()) return std::optional<VideoFile>{};
  return std::optional<VideoFile>(TELVARO_TRY(file_in(session, id)));
}

}  // namespace telvaro::library
