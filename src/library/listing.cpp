// Video records and the listing queries of the library page.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "library/library.hpp"

namespace telvaro::library {

using core::Result;
using database::Row;
using database::Value;

const std::string_view kVideoColumns =
    "id,path,filename,title,size,hash,modified_at,duration,video_codec,width,height,fps,bitrate,"
    "container,hdr,audio_json,subtitle_json,chapters_json,thumbnail,poster,added_at,last_played,"
    "playback_position,watched,favorite,tags,description,external_ids,anidb_json,parsed_series,"
    "parsed_season,parsed_episode,release_group,detected_quality";

namespace {

// Every column of the list with the member of VideoColumns that records its position.
constexpr std::array<std::pair<std::string_view, int VideoColumns::*>, 34> kColumnSlots = {{
    {"id", &VideoColumns::id},
    {"path", &VideoColumns::path},
    {"filename", &VideoColumns::filename},
    {"title", &VideoColumns::title},
    {"size", &VideoColumns::size},
    {"hash", &VideoColumns::hash},
    {"modified_at", &VideoColumns::modified_at},
    {"duration", &VideoColumns::duration},
    {"video_codec", &VideoColumns::video_codec},
    {"width", &VideoColumns::width},
    {"height", &VideoColumns::height},
    {"fps", &VideoColumns::fps},
    {"bitrate", &VideoColumns::bitrate},
    {"container", &VideoColumns::container},
    {"hdr", &VideoColumns::hdr},
    {"audio_json", &VideoColumns::audio_json},
    {"subtitle_json", &VideoColumns::subtitle_json},
    {"chapters_json", &VideoColumns::chapters_json},
    {"thumbnail", &VideoColumns::thumbnail},
    {"poster", &VideoColumns::poster},
    {"added_at", &VideoColumns::added_at},
    {"last_played", &VideoColumns::last_played},
    {"playback_position", &VideoColumns::playback_position},
    {"watched", &VideoColumns::watched},
    {"favorite", &VideoColumns::favorite},
    {"tags", &VideoColumns::tags},
    {"description", &VideoColumns::description},
    {"external_ids", &VideoColumns::external_ids},
    {"anidb_json", &VideoColumns::anidb_json},
    {"parsed_series", &VideoColumns::parsed_series},
    {"parsed_season", &VideoColumns::parsed_season},
    {"parsed_episode", &VideoColumns::parsed_episode},
    {"release_group", &VideoColumns::release_group},
    {"detected_quality", &VideoColumns::detected_quality},
}};

// Reads the columns of one row, remembering the first column that held NULL where the
// record needs a value.
class Reader {
 public:
  explicit Reader(const Row& row) : row_(row) {}

  std::string text(int col) {
    if (null(col)) return {};
    return row_.text(col);
  }
  std::int64_t int64(int col) { return null(col) ? 0 : row_.int64(col); }
  std::int32_t int32(int col) { return static_cast<std::int32_t>(int64(col)); }
  double real(int col) { return null(col) ? 0 : row_.real(col); }
  bool flag(int col) { return int64(col) != 0; }
  std::optional<std::int64_t> nullable_int64(int col) {
    if (row_.is_null(col)) return std::nullopt;
    return row_.int64(col);
  }

  Result<void> status() const {
    if (null_column_ < 0) return {};
    return core::fail(fmt::format("scan video: column {} is NULL", null_column_));
  }

 private:
  bool null(int col) {
    if (!row_.is_null(col)) return false;
    if (null_column_ < 0) null_column_ = col;
    return true;
  }
  const Row& row_;
  int null_column_ = -1;
};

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

Result<VideoColumns> VideoColumns::resolve(const Row& row) {
  VideoColumns columns{};
  for (const auto& [name, slot] : kColumnSlots) {
    int index = row.index(name);
    if (index < 0) return core::fail(fmt::format("scan video: missing column {}", name));
    columns.*slot = index;
  }
  return columns;
}

Result<Video> scan_video(const Row& row, const VideoColumns& c) {
  Reader r(row);
  Video v;
  v.id = r.int64(c.id);
  v.path = r.text(c.path);
  v.filename = r.text(c.filename);
  v.title = r.text(c.title);
  v.size = r.int64(c.size);
  v.hash = r.text(c.hash);
  v.modified_at = r.int64(c.modified_at);
  v.duration = r.real(c.duration);
  v.video_codec = r.text(c.video_codec);
  v.width = r.int32(c.width);
  v.height = r.int32(c.height);
  v.fps = r.real(c.fps);
  v.bitrate = r.int64(c.bitrate);
  v.container = r.text(c.container);
  v.hdr = r.flag(c.hdr);
  v.audio_json = r.text(c.audio_json);
  v.subtitle_json = r.text(c.subtitle_json);
  v.chapters_json = r.text(c.chapters_json);
  v.thumbnail = r.text(c.thumbnail);
  v.poster = r.text(c.poster);
  v.added_at = r.int64(c.added_at);
  v.last_played = r.nullable_int64(c.last_played);
  v.playback_position = r.real(c.playback_position);
  v.watched = r.flag(c.watched);
  v.favorite = r.flag(c.favorite);
  v.tags = r.text(c.tags);
  v.description = r.text(c.description);
  v.external_ids = r.text(c.external_ids);
  v.anidb_json = r.text(c.anidb_json);
  v.parsed_series = r.text(c.parsed_series);
  v.release_group = r.text(c.release_group);
  v.detected_quality = r.text(c.detected_quality);
  v.parsed_season = r.int32(c.parsed_season);
  v.parsed_episode = r.int32(c.parsed_episode);
  if (auto ok = r.status(); !ok) return core::fail(ok.error());
  return v;
}

Result<Video> scan_video(const Row& row) {
  auto columns = TELVARO_TRY(VideoColumns::resolve(row));
  return scan_video(row, columns);
}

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
  constexpr std::string_view kSql =
      "SELECT id,path,filename,title,size,hash,modified_at,duration,video_codec,width,height,fps,"
      "bitrate,container,hdr,audio_json,subtitle_json,chapters_json,thumbnail,poster,added_at,"
      "last_played,playback_position,watched,favorite,tags,description,external_ids,anidb_json,"
      "parsed_series,parsed_season,parsed_episode,release_group,detected_quality FROM videos "
      "WHERE id=?";
  std::optional<Result<Video>> video;
  TELVARO_TRY(db_.query_one(ctx, kSql, {id}, [&](const Row& row) { video = scan_video(row); }));
  return std::move(*video);
}

}  // namespace telvaro::library
