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

// Spaces, dots, underscores and dashes in a search are interchangeable separators, and a run of
// them stands for any run of them in the texts: "Kaze no Tabi 03" finds "Kaze.no.Tabi.03" and
// "Kaze no Tabi - 03". A "%" typed by the user keeps its LIKE meaning (a search for "50%" finds
// every "50"). The text is always a bound parameter.
bool is_separator(char c) {
  return c == ' ' || c == '.' || c == '_' || c == '-';
}

// A search without separators compares the texts as they are: folding separators changes no
// run of other characters, so it would find the same rows, only slower.
constexpr std::string_view kSearchCondition =
    "(filename LIKE ? OR title LIKE ? OR tags LIKE ? OR description LIKE ? OR parsed_series "
    "LIKE ? OR parsed_title LIKE ? OR episode_title LIKE ? OR genres LIKE ?)";

// `column` with each run of separators made one space, by SQLite's own functions: the
// separators become spaces, each space "\x01\x02", and "\x02\x01" between two of them goes.
std::string folded(std::string_view column) {
  std::string text(column);
  for (std::string_view separator : {".", "_", "-"}) {
    text = fmt::format("replace({},'{}',' ')", text, separator);
  }
  return fmt::format("replace(replace(replace({},' ',char(1,2)),char(2,1),''),char(1,2),' ')",
                     text);
}

const std::string kFoldedSearchCondition = fmt::format(
    "({} LIKE ? OR {} LIKE ? OR {} LIKE ? OR {} LIKE ? OR {} LIKE ? OR {} LIKE ? OR {} LIKE ? OR "
    "{} "
    "LIKE ?)",
    folded("filename"), folded("title"), folded("tags"), folded("description"),
    folded("parsed_series"), folded("parsed_title"), folded("episode_title"), folded("genres"));

// The LIKE pattern of a search: each run of separators one space, and whether there was one.
std::pair<std::string, bool> search_pattern(std::string_view search) {
  std::string pattern = "%";
  bool separators = false;
  for (std::size_t i = 0; i < search.size(); ++i) {
    if (!is_separator(search[i])) {
      pattern += search[i];
      continue;
    }
    separators = true;
    if (i == 0 || !is_separator(search[i - 1])) pattern += ' ';
  }
  pattern += '%';
  return {std::move(pattern), separators};
}

// The rows whose texts contain every literal piece of the search (see search_match); the LIKE
// above still decides, this only spares it the rows that cannot match.
constexpr std::string_view kSearchIndexCondition =
    "id IN (SELECT rowid FROM videos_search WHERE videos_search MATCH ?)";

// Counts (and search index queries) remembered are dropped all at once past this many.
constexpr std::size_t kMaxCachedCounts = 256;

// The literal pieces of a search text, each as a quoted phrase of the search index: its words
// between the wildcard "%" and the separators, of at least three characters. Every piece is
// part of every text the LIKE matches, and the index folds case (of more than the ASCII letters
// LIKE folds), so a row holding all of them may match and no other row can. Empty when no piece
// is long enough to be looked up by trigrams, and for text that is not valid UTF-8 or holds a
// NUL (which LIKE and the index would read differently).
std::vector<std::string> search_pieces(std::string_view search) {
  std::vector<std::string> pieces;
  std::string word = "\"";
  std::size_t characters = 0;
  auto finish_word = [&] {
    if (characters >= 3) {
      word += '"';
      pieces.push_back(std::move(word));
    }
    word.assign(1, '"');  // not `= "\""`: GCC 12 warns falsely (-Wrestrict) on that assignment
    characters = 0;
  };
  while (!search.empty()) {
    const core::Rune rune = core::decode_rune(search);
    if ((rune.code == core::kReplacementChar && rune.size == 1) || rune.code == 0) return {};
    if (rune.code == '%' || (rune.code < 0x80 && is_separator(static_cast<char>(rune.code)))) {
      finish_word();
    } else {
      if (rune.code == '"') word += '"';  // a quote inside a phrase is written twice
      word.append(search.substr(0, rune.size));
      ++characters;
    }
    search.remove_prefix(rune.size);
  }
  finish_word();
  return pieces;
}

std::string search_match(std::string_view search) {
  return fmt::format("{}", fmt::join(search_pieces(search), " AND "));
}

// A piece found in at least this many rows is common: the rows of the other pieces are
// fewer, and looking a common piece up beside them costs more than checking their rows.
constexpr std::int64_t kCommonPiece = 100;
const std::string kPieceRowsSql = fmt::format(
    "SELECT count(*) FROM (SELECT 1 FROM videos_search WHERE videos_search MATCH ? LIMIT {})",
    kCommonPiece);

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

// `match` is the search index's query for the search text.
void build_filter(const Query& query, Filter& filter, Plan plan, std::string match) {
  std::vector<std::string> conditions;
  apply_collection(conditions, filter.params, query.collection);
  if (!query.search.empty()) {
    filter.match = std::move(match);
    if (plan == Plan::selective && !filter.match.empty()) {
      conditions.emplace_back(kSearchIndexCondition);
      filter.params.emplace_back(std::string_view(filter.match));
    }
    auto [pattern, separators] = search_pattern(query.search);
    conditions.emplace_back(separators ? std::string_view(kFoldedSearchCondition)
                                       : kSearchCondition);
    filter.pattern = std::move(pattern);
    for (int i = 0; i < 8; ++i) filter.params.emplace_back(std::string_view(filter.pattern));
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

std::string select_sql(const Query& query, const Filter& filter, Fields fields = Fields::all) {
  return fmt::format("SELECT {} FROM videos{} ORDER BY {} LIMIT ? OFFSET ?",
                     fields == Fields::card ? kCardColumns : kVideoColumns, filter.where,
                     order_clause(query.sort));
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

// Counts of the current generation of the catalogue, by statement and parameters, the search
// index's queries chosen for search texts, and the start page's rows. The library page, its
// search and the collections page ask for the same few counts again and again, and each can
// take a pass over many rows (the rows, a statement per series being watched); any write
// anywhere in the catalogue forgets them all.
struct Service::CountCache {
  std::mutex mu;
  std::optional<std::int64_t> epoch;
  std::unordered_map<std::string, std::int64_t> counts;
  std::unordered_map<std::string, std::string> matches;
  std::optional<HomeRows> home;

  // Under `mu`: makes room for a value of generation `now`, forgetting those of another one
  // (and all of them when either table is full).
  void make_room(std::int64_t now) {
    if (epoch != now || counts.size() >= kMaxCachedCounts || matches.size() >= kMaxCachedCounts) {
      counts.clear();
      matches.clear();
      home.reset();
      epoch = now;
    }
  }
};

Service::Service(database::Database& db) : db_(db), counts_(std::make_shared<CountCache>()) {}

std::string listing_sql(const Query& query, bool use_indexes) {
  Filter filter;
  build_filter(query, filter, use_indexes ? Plan::selective : Plan::ordered,
               search_match(query.search));
  return select_sql(query, filter);
}

// The index is asked for the rows of the search's rarest piece only, unless every piece is
// common: in "Episode 77777" the word "Episode" is in every row of a series, and the index
// spends several times longer going through its rows beside those of "77777" than the LIKE
// takes for the few rows "77777" leaves. How common each piece is, is looked up once per
// search text and generation of the catalogue.
Result<std::string> Service::search_index_query(const core::Context& ctx,
                                                std::string_view search) const {
  const std::vector<std::string> pieces = search_pieces(search);
  if (pieces.size() < 2) return pieces.empty() ? std::string() : pieces.front();
  auto session = db_.read_session(ctx);
  const std::int64_t epoch = TELVARO_TRY(session.generation()).epoch;
  const std::string key(search);
  {
    std::lock_guard lock(counts_->mu);
    if (counts_->epoch == epoch) {
      if (auto it = counts_->matches.find(key); it != counts_->matches.end()) return it->second;
    }
  }
  const std::string* rarest = nullptr;
  std::int64_t fewest = kCommonPiece;
  for (const auto& piece : pieces) {
    std::int64_t rows = 0;
    const Value params[] = {std::string_view(piece)};
    TELVARO_TRY(
        session.query_one(kPieceRowsSql, params, [&](const Row& row) { rows = row.int64(0); }));
    if (rows < fewest) {
      fewest = rows;
      rarest = &piece;
    }
  }
  std::string match = rarest != nullptr ? *rarest : fmt::format("{}", fmt::join(pieces, " AND "));
  std::lock_guard lock(counts_->mu);
  counts_->make_room(epoch);
  counts_->matches.emplace(key, match);
  return match;
}

Result<std::vector<Video>> Service::list(const core::Context& ctx, const Query& query,
                                         Fields fields) const {
  const std::int64_t limit = clamp_limit(query.limit);
  Plan plan = Plan::selective;
  std::string match = TELVARO_TRY(search_index_query(ctx, query.search));
  if (!query.search.empty() || !query.codec.empty()) {
    // How many rows match decides the plan: read in order, a page of rows that one in k
    // matches takes about k * (offset + limit) rows; through the indexes it takes the matches
    // and sorting them.
    const std::int64_t matches = TELVARO_TRY(count(ctx, query, match));
    if (matches == 0) return std::vector<Video>{};
    const std::int64_t rows = TELVARO_TRY(count(ctx, Query{}));
    const std::int64_t wanted = std::max<std::int64_t>(query.offset, 0) + limit;
    if (wanted * rows < 2 * matches * matches) plan = Plan::ordered;
  }
  Filter filter;
  build_filter(query, filter, plan, std::move(match));
  const auto sql = select_sql(query, filter, fields);
  filter.params.emplace_back(limit);
  filter.params.emplace_back(static_cast<std::int64_t>(query.offset));

  return read_videos(ctx, db_, sql, filter.params, fields);
}

Result<std::int32_t> Service::count(const core::Context& ctx, const Query& query) const {
  return count(ctx, query, TELVARO_TRY(search_index_query(ctx, query.search)));
}

Result<std::int32_t> Service::count(const core::Context& ctx, const Query& query,
                                    std::string match) const {
  Filter filter;
  build_filter(query, filter, Plan::selective, std::move(match));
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
  counts_->make_room(epoch);
  counts_->counts.emplace(key, count);
  return static_cast<std::int32_t>(count);
}

Result<HomeRows> Service::home_rows(const core::Context& ctx) const {
  std::int64_t epoch = 0;
  {
    // Let go before the rows are read, which takes connections of its own.
    auto session = db_.read_session(ctx);
    epoch = TELVARO_TRY(session.generation()).epoch;
  }
  {
    std::lock_guard lock(counts_->mu);
    if (counts_->epoch == epoch && counts_->home) return *counts_->home;
  }
  HomeRows rows = TELVARO_TRY(read_home_rows(ctx));
  std::lock_guard lock(counts_->mu);
  counts_->make_room(epoch);
  counts_->home = rows;
  return rows;
}

namespace {
const std::string kGetSql = fmt::format("SELECT {} FROM videos WHERE id=?", kVideoColumns);

Result<Video> get_in(database::ReadSession& session, std::int64_t id) {
  std::optional<Result<Video>> video;
  const Value params[] = {id};
  TELVARO_TRY(session.query_one(kGetSql, params, [&](const Row& row) { video = scan_video(row); }));
  return std::move(*video);
}
constexpr std::string_view kFileSql = "SELECT path, container, unavailable FROM videos WHERE id=?";

Result<VideoFile> file_in(database::ReadSession& session, std::int64_t id) {
  VideoFile file;
  const Value params[] = {id};
  TELVARO_TRY(session.query_one(kFileSql, params, [&](const Row& row) {
    file.path = row.text(0);
    file.container = row.text(1);
    file.unavailable = row.int64(2) != 0;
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

Result<std::int32_t> Service::unavailable_count(const core::Context& ctx) const {
  return cached_count(ctx, "SELECT COUNT(*) FROM videos WHERE unavailable=1", {});
}

Result<std::int32_t> Service::unjudged_count(const core::Context& ctx) const {
  return cached_count(ctx, "SELECT COUNT(*) FROM videos WHERE pix_fmt IS NULL", {});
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
