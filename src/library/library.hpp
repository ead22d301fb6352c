#pragma once
// The catalogue service: the read side of the `videos` table (records, listing with filters
// and paging), the per-video write operations (progress, favourite, user metadata, poster), the
// reports over the whole catalogue (scan problems, statistics, duplicates), the smart
// collections and the media diagnostics. It holds a reference to the shared database, which it
// never closes, and the counts of the catalogue's current state (forgotten at every write).

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "database/database.hpp"

namespace telvaro::library {

// A catalogued file and its container as the probe named it.
struct VideoFile {
  std::string path;
  std::string container;
  bool unavailable = false;  // on a drive that was not connected at the last scan
};

// One row of `videos`. A fresh Video holds what a fresh row holds by default.
struct Video {
  std::int64_t id = 0;
  std::string path;
  std::string filename;
  std::string title;
  std::int64_t size = 0;
  std::string hash;  // empty when not computed
  std::int64_t modified_at = 0;
  double duration = 0;  // seconds; 0 when not determined
  // Seconds of the video stream itself; 0 when not determined (see thumbnail::preview_span).
  double video_duration = 0;
  std::string video_codec;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 0;
  std::int64_t bitrate = 0;
  std::string container;
  bool hdr = false;
  std::string audio_json = "[]";
  std::string subtitle_json = "[]";
  std::string chapters_json = "[]";
  std::string thumbnail;  // image path; empty for none
  std::string poster;     // image path; empty for none
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_played;  // absent when never played
  double playback_position = 0;
  bool watched = false;
  bool favorite = false;
  std::string tags;
  std::string description;
  std::int32_t year = 0;  // 0 when not known
  std::string genres;     // joined by ", "
  double rating = 0;      // out of 10; 0 when not rated
  std::string external_ids = "{}";
  std::string anidb_json = "{}";
  std::string parsed_series;
  std::string release_group;
  std::string detected_quality;
  std::int32_t parsed_season = 0;
  std::int32_t parsed_episode = 0;
  // The file lies on a drive that was not connected at the last scan (its row is kept for the
  // drive's return); every scan that reads the file clears it.
  bool unavailable = false;
  std::string episode_title;     // the episode's own title as its file name gives it
  std::string parsed_title;      // a film's title as its file name gives it
  std::int32_t parsed_year = 0;  // the year after that title; 0 when none
  // What a browser needs to judge the video stream (see metadata::MediaInfo): all absent in a
  // row probed before they were kept, until a scan reads the file again; a scan writes the
  // texts (empty when the file has none) and each number it knows.
  std::optional<std::string> video_profile;
  std::optional<std::int32_t> video_level;
  std::optional<std::string> pix_fmt;
  std::optional<std::int32_t> bit_depth;

  bool operator==(const Video&) const = default;
};

// The member of Video that holds a column; its type says how the column is read and bound
// (a bool is stored as 0 or 1, an absent optional as NULL, and only an optional reads a NULL).
using VideoMember =
    std::variant<std::int64_t Video::*, std::int32_t Video::*, double Video::*, bool Video::*,
                 std::string Video::*, std::optional<std::int64_t> Video::*,
                 std::optional<std::int32_t> Video::*, std::optional<std::string> Video::*>;

// Who writes a column.
enum class ColumnKind {
  row_id,      // the database, when the row is inserted
  first_scan,  // the scan that first stores the file; kept when the file changes
  scan,        // every scan that reads the file
  catalogue,   // the catalogue's own operations (images, playback, user data, online data)
};

struct VideoColumn {
  std::string_view name;
  VideoMember member;
  ColumnKind kind;
};

// The `videos` columns the program reads and writes, in the order of every full read. The
// column list, the row reader and the writers of whole rows are derived from this table.
inline constexpr std::array<VideoColumn, 46> kVideoTable = {{
    {"id", &Video::id, ColumnKind::row_id},
    {"path", &Video::path, ColumnKind::first_scan},
    {"filename", &Video::filename, ColumnKind::scan},
    {"title", &Video::title, ColumnKind::first_scan},
    {"size", &Video::size, ColumnKind::scan},
    {"hash", &Video::hash, ColumnKind::scan},
    {"modified_at", &Video::modified_at, ColumnKind::scan},
    {"duration", &Video::duration, ColumnKind::scan},
    {"video_codec", &Video::video_codec, ColumnKind::scan},
    {"width", &Video::width, ColumnKind::scan},
    {"height", &Video::height, ColumnKind::scan},
    {"fps", &Video::fps, ColumnKind::scan},
    {"bitrate", &Video::bitrate, ColumnKind::scan},
    {"container", &Video::container, ColumnKind::scan},
    {"hdr", &Video::hdr, ColumnKind::scan},
    {"audio_json", &Video::audio_json, ColumnKind::scan},
    {"subtitle_json", &Video::subtitle_json, ColumnKind::scan},
    {"chapters_json", &Video::chapters_json, ColumnKind::scan},
    {"thumbnail", &Video::thumbnail, ColumnKind::catalogue},
    {"poster", &Video::poster, ColumnKind::catalogue},
    {"added_at", &Video::added_at, ColumnKind::first_scan},
    {"last_played", &Video::last_played, ColumnKind::catalogue},
    {"playback_position", &Video::playback_position, ColumnKind::catalogue},
    {"watched", &Video::watched, ColumnKind::catalogue},
    {"favorite", &Video::favorite, ColumnKind::catalogue},
    {"tags", &Video::tags, ColumnKind::catalogue},
    {"description", &Video::description, ColumnKind::catalogue},
    {"external_ids", &Video::external_ids, ColumnKind::catalogue},
    {"anidb_json", &Video::anidb_json, ColumnKind::catalogue},
    {"parsed_series", &Video::parsed_series, ColumnKind::scan},
    {"parsed_season", &Video::parsed_season, ColumnKind::scan},
    {"parsed_episode", &Video::parsed_episode, ColumnKind::scan},
    {"release_group", &Video::release_group, ColumnKind::scan},
    {"detected_quality", &Video::detected_quality, ColumnKind::scan},
    {"unavailable", &Video::unavailable, ColumnKind::scan},
    {"episode_title", &Video::episode_title, ColumnKind::scan},
    {"parsed_title", &Video::parsed_title, ColumnKind::scan},
    {"parsed_year", &Video::parsed_year, ColumnKind::scan},
    {"video_duration", &Video::video_duration, ColumnKind::scan},
    {"year", &Video::year, ColumnKind::catalogue},
    {"genres", &Video::genres, ColumnKind::catalogue},
    {"rating", &Video::rating, ColumnKind::catalogue},
    {"video_profile", &Video::video_profile, ColumnKind::scan},
    {"video_level", &Video::video_level, ColumnKind::scan},
    {"pix_fmt", &Video::pix_fmt, ColumnKind::scan},
    {"bit_depth", &Video::bit_depth, ColumnKind::scan},
}};

namespace detail {
constexpr std::size_t joined_size() {
  std::size_t size = kVideoTable.size() - 1;  // the commas
  for (const auto& column : kVideoTable) size += column.name.size();
  return size;
}
constexpr std::array<char, joined_size()> joined_names() {
  std::array<char, joined_size()> out{};
  std::size_t at = 0;
  for (const auto& column : kVideoTable) {
    if (at > 0) out[at++] = ',';
    for (char c : column.name) out[at++] = c;
  }
  return out;
}
inline constexpr auto kJoinedNames = joined_names();
}  // namespace detail

// The columns every full read of a video takes, in this order: "id,path,filename,…".
inline constexpr std::string_view kVideoColumns{detail::kJoinedNames.data(),
                                                detail::kJoinedNames.size()};

// Playback reports: a video is watched once a report's position passes this share of its
// duration, and a report before peek_limit is a peek that counts as no playback at all.
inline constexpr double kWatchedShare = 0.9;
inline constexpr double kPeekSeconds = 30;
inline constexpr double kPeekShare = 0.1;

// The first 30 seconds, or the first tenth of a video shorter than five minutes; nothing for
// a video without a known duration.
constexpr double peek_limit(double duration) {
  return duration > 0 ? std::min(kPeekSeconds, duration * kPeekShare) : 0;
}

// What a listing reads of each video: every column, or only what a card of the library page
// shows (id, title, width, height, duration, thumbnail, favorite, playback_position,
// unavailable, watched, year, and what its display name is made of: the file name and the
// parsed names), which leaves the other members of each Video at their defaults. A page of
// sixty cards reads less than half of the columns and copies none of the long texts.
enum class Fields { all, card };
inline constexpr std::string_view kCardColumns =
    "id,title,width,height,duration,thumbnail,favorite,playback_position,unavailable,filename,"
    "parsed_series,parsed_season,parsed_episode,episode_title,parsed_title,parsed_year,watched,"
    "year";

// Where each column of the table sits in a result row; resolved once per statement so that
// reading many rows does not look every name up again.
struct VideoColumns {
  std::array<int, kVideoTable.size()> index{};  // -1: not in the row (Fields::card)

  // Fails when a column of the table is missing from the row; for Fields::card the row's
  // columns are read, whichever they are.
  static core::Result<VideoColumns> resolve(const database::Row& row, Fields fields = Fields::all);
};

// Fills a fresh Video from a row holding the video column list; a missing column or a NULL
// where a value is required is a failure.
core::Result<Video> scan_video(const database::Row& row, const VideoColumns& columns);
core::Result<Video> scan_video(const database::Row& row);
// Every row of `sql`, which selects the video column list (or the card's columns, for
// Fields::card), as a Video in the statement's order, read through one of the read-only
// connections.
core::Result<std::vector<Video>> read_videos(const core::Context& ctx, database::Database& db,
                                             std::string_view sql, database::Params params,
                                             Fields fields = Fields::all);

// Stores every column of `video` but its id as a new row; returns the new row's id. Fills
// catalogues for tests, benchmarks and imports.
core::Result<std::int64_t> insert_video(database::Session& session, const Video& video);
core::Result<std::int64_t> insert_video(const core::Context& ctx, database::Database& db,
                                        const Video& video);

// Stores what a scan read from a file: a new row gets the scan's columns (path, title and
// added_at included); an existing row with the same path gets the columns every scan
// writes and keeps its id, title, added_at, images, playback state and user data. Returns the
// row's id.
core::Result<std::int64_t> store_scanned(const core::Context& ctx, database::Database& db,
                                         const Video& video);

// A folder of a library (the library folder itself included), or an entry in one, that a scan
// could not read, with the system's failure.
struct WalkFailure {
  std::string path;
  std::string error;
  bool operator==(const WalkFailure&) const = default;
};

// A listing request from the library page.
struct Query {
  std::string search;      // matched with LIKE against eight text columns; empty = none
  std::string resolution;  // 4k, 1080p, 720p or sd; anything else = none
  std::string codec;       // exact video codec; empty = none
  std::string state;       // watched, favorite or unwatched; anything else = none
  std::string sort;        // recent or name; anything else = newest first
  std::string collection;  // a smart collection id; empty or unknown = none
  std::int32_t limit = 0;  // 1 to 200, anything else = 60
  std::int32_t offset = 0;
};

// The descriptive columns of a video as an NFO file carries them.
struct ImportedMetadata {
  std::string title;
  std::string description;
  std::string tags;
  std::string external_ids = "{}";
  std::string anidb_json = "{}";
  std::int32_t year = 0;
  std::string genres;  // joined by ", "
  double rating = 0;

  bool operator==(const ImportedMetadata&) const = default;
};

// One remembered scan failure.
struct Problem {
  std::string path;
  std::string error;
  std::int64_t failed_at = 0;
  std::int64_t size = 0;
  bool ignored = false;
};

struct Stats {
  std::int32_t videos = 0;
  std::int64_t bytes = 0;
  double duration = 0;
  std::int32_t watched = 0;
  std::int32_t favorites = 0;
  std::int32_t problems = 0;  // scan failures not ignored
  std::int32_t four_k = 0;    // at least 3840 pixels wide
  std::int32_t full_hd = 0;   // 1920 to 3839 pixels wide
};

// Videos sharing one content hash.
struct Duplicate {
  std::string hash;
  std::int32_t count = 0;
  std::int64_t bytes = 0;
  std::string paths;  // joined by line feeds
};

struct SmartCollection {
  std::string id;
  std::string name_de;
  std::string name_en;
  std::string description_de;
  std::string description_en;
  std::int32_t count = 0;
};

// One card of the series list: the videos whose file names read as one series, their names
// grouped without regard to case, spaces and punctuation.
struct SeriesSummary {
  std::string key;   // the grouping key, which names the series in its address
  std::string name;  // the series as its file names spell it (the first spelling in byte order)
  std::int32_t episodes = 0;
  std::int32_t seasons = 0;  // numbered seasons; 1 for a series numbered by episode alone
  std::int32_t watched = 0;
  // The video whose image the card shows: the first episode with a poster, else the first
  // with a preview image; 0 for none.
  std::int64_t cover_id = 0;
  bool cover_is_poster = false;
};

// One series with all its episodes in their order: by season (specials, season 0, first),
// episode, then file name.
struct Series {
  std::string key;
  std::string name;
  std::vector<Video> episodes;
  // The episode to go on with (see next_up); nothing when every episode is watched.
  std::optional<std::size_t> next_up;
};

// The episode to go on with, as an index into `episodes` (in their order): the one in progress
// when the episode played last is unfinished; else the episode after the one played last; else
// (after the last one, or before anything was played) the first unwatched episode. Played last
// means the latest progress report (a watched episode without one counts as played before all
// others; equal times go to the later episode). Specials (season 0) are left out when the
// series has numbered seasons: they neither move the place nor come up next.
std::optional<std::size_t> next_up(std::span<const Video> episodes);

// The rows at the top of the library's first page, each of at most a handful of cards
// (Fields::card) with the latest activity first: the videos begun and not finished, and for each
// series being watched (one of its episodes played) its next episode (see next_up) unless that
// one is begun, and so already in the first row. Empty rows when nothing was played.
struct HomeRows {
  std::vector<Video> continue_watching;
  std::vector<Video> next_up;
};
inline constexpr std::size_t kHomeRowSize = 8;

// "S01E05", or "E05" for an episode without a season, or the title when the episode's number
// is unknown.
std::string episode_label(const Video& video);

// Whether the title is still the one a scan gives a new file (its file name without the
// extension): nobody edited it, and no online source or NFO file set it.
bool title_from_file_name(const Video& video);
// The name the pages show for a video. While the title comes from the file name and the name
// reads as an episode or a film: "Series · S02E01", "Series · S02E01 · Episode Title",
// "Series · E12", "Title (2008)" or "Title"; otherwise the title.
std::string display_name(const Video& video);
// The same within its series, whose name the page already shows: the episode's own title while
// the title comes from the file name (empty when the name gives none), else the title. It
// follows the episode's label ("S01E05 · Tiger and Dragon").
std::string title_in_series(const Video& video);

// The statements behind the series list and a series' episodes (their "?" unbound): the list
// takes a limit and an offset, the count nothing, the episodes the key.
std::string_view series_list_sql();
std::string_view series_count_sql();
std::string_view series_episodes_sql();

// One finding of the media diagnostics.
struct Diagnostic {
  std::int64_t video_id = 0;
  std::string title;
  std::string path;
  std::string level;  // error, warning or info
  std::string code;
  std::string message;  // German, for the settings page
  // What the finding names inside its text ("AC-3", "PGS, VobSub"), so that a page can put
  // the text of the code together in its own language; empty for most findings.
  std::string subject;
};

// What the diagnostics learn of one catalogued video from its row, before the file system is
// asked: the row checks that failed, as bits in the order of their findings (small file,
// duration, video track, bitrate, audio track, artwork, container), the name of the audio
// format of the track a browser would play when no common browser decodes it ("AC-3"), and
// the picture-based formats of the embedded subtitles when there are no others ("PGS").
struct DiagnosticRow {
  std::int64_t id = 0;
  std::string title;
  std::string path;
  std::uint16_t failed = 0;
  std::string_view silent_audio;  // a name from a fixed table; empty when the audio plays
  std::string picture_subtitles;  // empty when there are text subtitles or none at all
};

// The findings of the media diagnostics for these rows, sorted by title as SQLite's NOCASE
// collation orders (equal titles by id). Asks the file system about every row; touches no
// database. File-system trouble is a finding, never a failure.
core::Result<std::vector<Diagnostic>> diagnose(const core::Context& ctx,
                                               std::vector<DiagnosticRow> rows);

// Appends the collection's SQL condition to `conditions` and the values of its "?" to `params`;
// an empty or unknown id appends nothing. The `recent` cut-off is computed from the clock on
// every call and bound as a parameter.
void apply_collection(std::vector<std::string>& conditions, std::vector<database::Value>& params,
                      std::string_view collection);

// The seven smart collections in their fixed order, counts zero.
std::vector<SmartCollection> collection_table();

// The statement `list` runs for `query` (its "?" unbound): with `use_indexes` the search and
// the codec reach their rows through their indexes, without them the rows are read in the
// listing's order. Both give the same rows in the same order.
std::string listing_sql(const Query& query, bool use_indexes);

class Service {
 public:
  explicit Service(database::Database& db);

  // ---- reading
  core::Result<std::vector<Video>> list(const core::Context& ctx, const Query& query,
                                        Fields fields = Fields::all) const;
  // Rows matching the query's filters; sort, limit and offset play no part.
  core::Result<std::int32_t> count(const core::Context& ctx, const Query& query) const;
  // No such row is core::no_rows_error().
  core::Result<Video> get(const core::Context& ctx, std::int64_t id) const;
  // The same without waiting: nothing when the database connection is busy.
  core::Result<std::optional<Video>> try_get(const core::Context& ctx, std::int64_t id) const;
  // Where a video's file is and its container, all a stream needs: one indexed read of two
  // columns, for the route every seek of a player goes through. No such row is
  // core::no_rows_error(); try_file_of gives nothing when no read connection is free.
  core::Result<VideoFile> file_of(const core::Context& ctx, std::int64_t id) const;
  core::Result<std::optional<VideoFile>> try_file_of(const core::Context& ctx,
                                                     std::int64_t id) const;
  // How many videos are marked as on a drive that is not connected (remembered until the
  // catalogue changes).
  core::Result<std::int32_t> unavailable_count(const core::Context& ctx) const;
  // How many videos were probed before the facts a browser judges a stream by were kept
  // (their pixel format is NULL); a full rescan reads them (remembered until the catalogue
  // changes).
  core::Result<std::int32_t> unjudged_count(const core::Context& ctx) const;

  // ---- series
  // One page of the series list, in the order of their keys.
  core::Result<std::vector<SeriesSummary>> series_list(const core::Context& ctx, std::int32_t limit,
                                                       std::int32_t offset) const;
  // How many series there are (remembered until the catalogue changes).
  core::Result<std::int32_t> series_count(const core::Context& ctx) const;
  // A series by its key; no such series is core::no_rows_error().
  core::Result<Series> series(const core::Context& ctx, std::string_view key) const;
  // The episode after this video in its series; nothing after the last one and for a video that
  // belongs to no series. No such video is core::no_rows_error().
  core::Result<std::optional<Video>> next_episode(const core::Context& ctx, std::int64_t id) const;
  // The start page's rows of videos to go on with (remembered until the catalogue changes).
  core::Result<HomeRows> home_rows(const core::Context& ctx) const;

  // ---- per-video operations
  // Saves the resume position and the time of this report. The video becomes watched when
  // `watched` is true or the position passes kWatchedShare of its duration; a report never
  // clears the mark (only set_watched and reset_progress do). A position before
  // peek_limit(duration) is a peek and changes neither the position nor the time, so a look
  // at the first seconds neither makes a video "in progress" nor loses where it was left.
  // No such row is core::no_rows_error().
  core::Result<void> update_progress(const core::Context& ctx, std::int64_t id, double position,
                                     std::optional<bool> watched) const;
  // The user's own mark. Unmarking a video whose position is past kWatchedShare also moves it
  // back to the start, so that it does not turn up as "in progress" a few seconds before its
  // end. No such row fails with "video not found".
  core::Result<void> set_watched(const core::Context& ctx, std::int64_t id, bool watched) const;
  // No such row fails with "video not found".
  core::Result<void> toggle_favorite(const core::Context& ctx, std::int64_t id) const;
  // Stores the texts with surrounding white space removed; no such row is not a failure.
  core::Result<void> update_metadata(const core::Context& ctx, std::int64_t id,
                                     std::string_view title, std::string_view description,
                                     std::string_view tags) const;
  core::Result<void> reset_progress(const core::Context& ctx, std::int64_t id) const;
  // Points the video at its poster image; no such row is not a failure.
  core::Result<void> set_poster(const core::Context& ctx, std::int64_t id,
                                std::string_view path) const;

  // ---- metadata from online sources and NFO files (stored as given; no such row is not a
  // failure)
  // Title, description and external identifiers from an online hit (TMDB).
  core::Result<void> set_online_metadata(const core::Context& ctx, std::int64_t id,
                                         std::string_view title, std::string_view description,
                                         std::string_view external_ids) const;
  // The same and the stored AniDB record.
  core::Result<void> set_anidb_metadata(const core::Context& ctx, std::int64_t id,
                                        std::string_view title, std::string_view description,
                                        std::string_view external_ids,
                                        std::string_view anidb_json) const;
  // What an NFO file holds replaces all eight columns.
  core::Result<void> import_metadata(const core::Context& ctx, std::int64_t id,
                                     const ImportedMetadata& metadata) const;
  // The stored key frame times of a video's file ("0 2.002 4.004", see conversion), when they
  // were read from the file as it is now (its size and modification time); nothing otherwise.
  core::Result<std::optional<std::string>> key_frames(const core::Context& ctx, std::int64_t id,
                                                      std::int64_t size,
                                                      std::int64_t modified_at) const;
  // Keeps the key frame times read from the file of that size and modification time, in place
  // of any earlier ones; not_found when the video is gone.
  core::Result<void> store_key_frames(const core::Context& ctx, std::int64_t id, std::int64_t size,
                                      std::int64_t modified_at, std::string_view times) const;
  // Every video id in the order the rows come back; the result is complete before it returns,
  // so the caller holds no database connection while it works through the list.
  core::Result<std::vector<std::int64_t>> ids(const core::Context& ctx) const;

  // ---- reports
  // Every remembered scan failure, ignored ones included, newest first.
  core::Result<std::vector<Problem>> problems(const core::Context& ctx) const;
  core::Result<void> ignore_problem(const core::Context& ctx, std::string_view path) const;
  // The folders the last scan could not read (ignored ones included), by path.
  core::Result<std::vector<WalkFailure>> walk_failures(const core::Context& ctx) const;
  // Forgets the failures that are not ignored, so the next scan tries those files again.
  core::Result<void> clear_problems(const core::Context& ctx) const;
  core::Result<library::Stats> stats(const core::Context& ctx) const;
  // At most 200 groups, largest total size first.
  core::Result<std::vector<Duplicate>> duplicates(const core::Context& ctx) const;

  // ---- collections and diagnostics
  core::Result<std::vector<SmartCollection>> smart_collections(const core::Context& ctx) const;
  // Every row as the diagnostics need it, read in short batches so that the connection is
  // free for others in between.
  core::Result<std::vector<DiagnosticRow>> diagnostic_rows(const core::Context& ctx) const;
  // diagnose(diagnostic_rows()): checks every catalogued file.
  core::Result<std::vector<Diagnostic>> diagnostics(const core::Context& ctx) const;

 private:
  struct CountCache;
  // The search index's query for a search text: its pieces that are not common, or all of
  // them (see listing.cpp).
  core::Result<std::string> search_index_query(const core::Context& ctx,
                                               std::string_view search) const;
  // count() with the search index's query already chosen.
  core::Result<std::int32_t> count(const core::Context& ctx, const Query& query,
                                   std::string match) const;
  // home_rows() read afresh: a statement for each series being watched.
  core::Result<HomeRows> read_home_rows(const core::Context& ctx) const;
  // The one number `sql` counts, remembered until the catalogue next changes.
  core::Result<std::int32_t> cached_count(const core::Context& ctx, std::string_view sql,
                                          database::Params params) const;
  database::Database& db_;
  std::shared_ptr<CountCache> counts_;
};

// ---- JSON forms of the report records (fixed keys, in this order).
void write_json(core::JsonWriter& w, const Problem& problem);
void write_json(core::JsonWriter& w, const library::Stats& stats);
void write_json(core::JsonWriter& w, const Duplicate& duplicate);
void write_json(core::JsonWriter& w, const Diagnostic& diagnostic);
// A whole reply: an object, or an array (empty list = "[]").
std::string to_json(const library::Stats& stats);
std::string to_json(std::span<const Problem> problems);
std::string to_json(std::span<const Duplicate> duplicates);
std::string to_json(std::span<const Diagnostic> diagnostics);

}  // namespace telvaro::library
