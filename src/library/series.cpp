// The series view of the catalogue: the videos whose file names name a series, grouped by the
// series_key column (the name without case, spaces and punctuation), each series' episodes in
// their order, and the episode to go on with.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "library/library.hpp"
#include "library/scan_rows.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;
using database::Value;

namespace {

// The episode statements read the index on (series_key, parsed_season, parsed_episode, filename
// COLLATE NOCASE, id, parsed_series, watched): a series' episodes come in their order without
// sorting. The list and its count read the summary the catalogue keeps of each series (its
// name, counts and covers, made anew by triggers whenever an episode changes), one row per
// series in key order. Movies have an empty key and are never reached.
constexpr std::string_view kEpisodeOrder =
    "parsed_season,parsed_episode,filename COLLATE NOCASE,id";

constexpr std::string_view kListSql =
    "SELECT series_key,name,episodes,seasons,watched,poster_id,thumbnail_id FROM series_summary "
    "ORDER BY series_key LIMIT ? OFFSET ?";

constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM series_summary";

const std::string kEpisodesSql = fmt::format("SELECT {} FROM videos WHERE series_key=? ORDER BY {}",
                                             kVideoColumns, kEpisodeOrder);

constexpr std::string_view kKeyOfSql = "SELECT series_key FROM videos WHERE id=?";

const std::string kVideoSql = fmt::format("SELECT {} FROM videos WHERE id=?", kVideoColumns);

// Only rows that were played are visited: the index on last_played holds the unplayed ones at
// its end, and both statements stop short of them.
const std::string kContinueSql = fmt::format(
    "SELECT {} FROM videos WHERE last_played IS NOT NULL AND playback_position>0 AND watched=0 "
    "ORDER BY last_played DESC, id LIMIT {}",
    kCardColumns, kHomeRowSize);
// More series than the row shows: some have nothing left or go on with an episode begun. Named
// index: for the grouping SQLite would rather walk every episode of every series in the series
// index than sort the few played ones.
const std::string kActiveSeriesSql = fmt::format(
    "SELECT series_key FROM videos INDEXED BY idx_videos_played "
    "WHERE last_played IS NOT NULL AND series_key>'' "
    "GROUP BY series_key ORDER BY MAX(last_played) DESC LIMIT {}",
    3 * kHomeRowSize);
// What next_up reads of each episode beside the card (its watched mark and season are on it).
const std::string kEpisodeCardsSql = fmt::format(
    "SELECT {},last_played FROM videos WHERE series_key=? "
    "ORDER BY {}",
    kCardColumns, kEpisodeOrder);

const std::string kEpisodeIdsSql =
    fmt::format("SELECT id FROM videos WHERE series_key=? ORDER BY {}", kEpisodeOrder);

}  // namespace

std::string_view series_list_sql() {
  return kListSql;
}

std::string_view series_count_sql() {
  return kCountSql;
}

std::string_view series_episodes_sql() {
  return kEpisodesSql;
}

std::optional<std::size_t> next_up(std::span<const Video> episodes) {
  const bool numbered = std::any_of(episodes.begin(), episodes.end(),
                                    [](const Video& v) { return v.parsed_season > 0; });
  auto in_run = [&](const Video& v) { return !numbered || v.parsed_season > 0; };

  std::optional<std::size_t> last;
  std::int64_t last_time = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    const Video& v = episodes[i];
    if (!in_run(v) || (!v.watched && v.playback_position <= 0)) continue;
    const std::int64_t time = v.last_played.value_or(0);
    if (!last || time >= last_time) {
      last = i;
      last_time = time;
    }
  }
  if (last) {
    if (!episodes[*last].watched) return last;  // in progress
    for (std::size_t i = *last + 1; i < episodes.size(); ++i) {
      if (in_run(episodes[i])) return i;
    }
  }
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (in_run(episodes[i]) && !episodes[i].watched) return i;
  }
  return std::nullopt;
}

std::string episode_label(const Video& v) {
  if (v.parsed_episode <= 0) return v.title;
  if (v.parsed_season <= 0) return fmt::format("E{:02}", v.parsed_episode);
  return fmt::format("S{:02}E{:02}", v.parsed_season, v.parsed_episode);
}

bool title_from_file_name(const Video& v) {
  return v.title == title_of_name(v.filename);
}

std::string display_name(const Video& v) {
  if (!title_from_file_name(v)) return v.title;
  if (!v.parsed_series.empty() && v.parsed_episode > 0) {
    std::string name = fmt::format("{} \u00b7 {}", v.parsed_series, episode_label(v));
    if (!v.episode_title.empty()) name += fmt::format(" \u00b7 {}", v.episode_title);
    return name;
  }
  if (v.parsed_title.empty()) return v.title;
  if (v.parsed_year > 0) return fmt::format("{} ({})", v.parsed_title, v.parsed_year);
  return v.parsed_title;
}

std::string title_in_series(const Video& v) {
  if (title_from_file_name(v) && v.parsed_episode > 0) return v.episode_title;
  return v.title;
}

Result<std::vector<SeriesSummary>> Service::series_list(const core::Context& ctx,
                                                        std::int32_t limit,
                                                        std::int32_t offset) const {
  std::vector<SeriesSummary> list;
  const Value params[] = {std::int64_t{limit}, std::int64_t{offset}};
  TELVARO_TRY(db_.read(ctx, kListSql, params, [&](const Row& row) {
    SeriesSummary s;
    s.key = row.text(0);
    s.name = row.text(1);
    s.episodes = static_cast<std::int32_t>(row.int64(2));
    s.seasons = std::max<std::int32_t>(1, static_cast<std::int32_t>(row.int64(3)));
    s.watched = static_cast<std::int32_t>(row.int64(4));
    if (!row.is_null(5)) {
      s.cover_id = row.int64(5);
      s.cover_is_poster = true;
    } else if (!row.is_null(6)) {
      s.cover_id = row.int64(6);
    }
    list.push_back(std::move(s));
  }));
  return list;
}

Result<std::int32_t> Service::series_count(const core::Context& ctx) const {
  return cached_count(ctx, kCountSql, {});
}

Result<Series> Service::series(const core::Context& ctx, std::string_view key) const {
  Series series;
  series.key = std::string(key);
  const Value params[] = {key};
  // An empty key would be every video outside a series.
  if (!key.empty()) series.episodes = TELVARO_TRY(read_videos(ctx, db_, kEpisodesSql, params));
  if (series.episodes.empty()) return core::fail(core::no_rows_error());
  series.name = std::min_element(series.episodes.begin(), series.episodes.end(),
                                 [](const Video& a, const Video& b) {
                                   return a.parsed_series < b.parsed_series;
                                 })
                    ->parsed_series;
  series.next_up = next_up(series.episodes);
  return series;
}

Result<std::optional<Video>> Service::next_episode(const core::Context& ctx,
                                                   std::int64_t id) const {
  auto session = db_.read_session(ctx);
  std::string key;
  const Value id_param[] = {id};
  TELVARO_TRY(session.query_one(kKeyOfSql, id_param, [&](const Row& row) {
    if (!row.is_null(0)) key = row.text(0);
  }));
  if (key.empty()) return std::optional<Video>{};
  std::vector<std::int64_t> ids;
  const Value key_param[] = {std::string_view(key)};
  TELVARO_TRY(session.query(kEpisodeIdsSql, key_param,
                            [&](const Row& row) { ids.push_back(row.int64(0)); }));
  auto at = std::find(ids.begin(), ids.end(), id);
  if (at == ids.end() || std::next(at) == ids.end()) return std::optional<Video>{};
  const std::int64_t next = *std::next(at);
  std::optional<Result<Video>> video;
  const Value next_param[] = {next};
  TELVARO_TRY(
      session.query_one(kVideoSql, next_param, [&](const Row& row) { video = scan_video(row); }));
  return std::optional<Video>(TELVARO_TRY(std::move(*video)));
}

Result<HomeRows> Service::read_home_rows(const core::Context& ctx) const {
  HomeRows rows;
  rows.continue_watching = TELVARO_TRY(read_videos(ctx, db_, kContinueSql, {}, Fields::card));
  std::vector<std::string> keys;
  TELVARO_TRY(
      db_.read(ctx, kActiveSeriesSql, {}, [&](const Row& row) { keys.push_back(row.text(0)); }));
  for (const auto& key : keys) {
    if (rows.next_up.size() == kHomeRowSize) break;
    const Value params[] = {std::string_view(key)};
    auto episodes = TELVARO_TRY(read_videos(ctx, db_, kEpisodeCardsSql, params, Fields::card));
    const auto next = next_up(episodes);
    if (!next) continue;
    Video& video = episodes[*next];
    if (video.playback_position > 0 && !video.watched) continue;  // in the first row
    rows.next_up.push_back(std::move(video));
  }
  return rows;
}

}  // namespace telvaro::library
