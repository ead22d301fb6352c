#pragma once
// The catalogue service: the read side of the `videos` table (records, listing with filters
// and paging), the per-video write operations (progress, favourite, user metadata), the
// reports over the whole catalogue (scan problems, statistics, duplicates), the smart
// collections and the media diagnostics. It holds nothing but a reference to the shared
// database, which it never closes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "database/database.hpp"

namespace telvaro::library {

// One row of `videos`. The columns are matched by name, not by position.
struct Video {
  std::int64_t id = 0;
  std::string path;
  std::string filename;
  std::string title;
  std::int64_t size = 0;
  std::string hash;  // empty when not computed
  std::int64_t modified_at = 0;
  double duration = 0;  // seconds; 0 when not determined
  std::string video_codec;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 0;
  std::int64_t bitrate = 0;
  std::string container;
  bool hdr = false;
  std::string audio_json;
  std::string subtitle_json;
  std::string chapters_json;
  std::string thumbnail;  // image path; empty for none
  std::string poster;     // image path; empty for none
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_played;  // absent when never played
  double playback_position = 0;
  bool watched = false;
  bool favorite = false;
  std::string tags;
  std::string description;
  std::string external_ids;
  std::string anidb_json;
  std::string parsed_series;
  std::string release_group;
  std::string detected_quality;
  std::int32_t parsed_season = 0;
  std::int32_t parsed_episode = 0;

  bool operator==(const Video&) const = default;
};

// The columns every full read of a video takes, in this order.
extern const std::string_view kVideoColumns;

// Where each column of the video column list sits in a result row; resolved once per
// statement so that reading many rows does not look every name up again.
struct VideoColumns {
  int id, path, filename, title, size, hash, modified_at, duration, video_codec, width, height, fps,
      bitrate, container, hdr, audio_json, subtitle_json, chapters_json, thumbnail, poster,
      added_at, last_played, playback_position, watched, favorite, tags, description, external_ids,
      anidb_json, parsed_series, parsed_season, parsed_episode, release_group, detected_quality;

  // Fails when a column of the list is missing from the row.
  static core::Result<VideoColumns> resolve(const database::Row& row);
};

// Fills a fresh Video from a row holding the video column list; a missing column or a NULL
// where a value is required is a failure.
core::Result<Video> scan_video(const database::Row& row, const VideoColumns& columns);
core::Result<Video> scan_video(const database::Row& row);

// A listing request from the library page.
struct Query {
  std::string search;      // matched with LIKE against five text columns; empty = none
  std::string resolution;  // 4k, 1080p, 720p or sd; anything else = none
  std::string codec;       // exact video codec; empty = none
  std::string state;       // watched, favorite or unwatched; anything else = none
  std::string sort;        // recent or name; anything else = newest first
  std::string collection;  // a smart collection id; empty or unknown = none
  std::int32_t limit = 0;  // 1 to 200, anything else = 60
  std::int32_t offset = 0;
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

// One finding of the media diagnostics.
struct Diagnostic {
  std::int64_t video_id = 0;
  std::string title;
  std::string path;
  std::string level;  // error, warning or info
  std::string code;
  std::string message;  // German, for the settings page
};

// Appends the collection's SQL condition to `conditions` and the values of its "?" to `params`;
// an empty or unknown id appends nothing. The `recent` cut-off is computed from the clock on
// every call and bound as a parameter.
void apply_collection(std::vector<std::string>& conditions, std::vector<database::Value>& params,
                      std::string_view collection);

// The seven smart collections in their fixed order, counts zero.
std::vector<SmartCollection> collection_table();

class Service {
 public:
  explicit Service(database::Database& db) : db_(db) {}

  // ---- reading
  core::Result<std::vector<Video>> list(const core::Context& ctx, const Query& query) const;
  // Rows matching the query's filters; sort, limit and offset play no part.
  core::Result<std::int32_t> count(const core::Context& ctx, const Query& query) const;
  // No such row is core::no_rows_error().
  core::Result<Video> get(const core::Context& ctx, std::int64_t id) const;

  // ---- per-video operations
  // Saves the resume position and the time of this report; `watched` is changed only when
  // given. No such row is core::no_rows_error().
  core::Result<void> update_progress(const core::Context& ctx, std::int64_t id, double position,
                                     std::optional<bool> watched) const;
  // No such row fails with "video not found".
  core::Result<void> toggle_favorite(const core::Context& ctx, std::int64_t id) const;
  // Stores the texts with surrounding white space removed; no such row is not a failure.
  core::Result<void> update_metadata(const core::Context& ctx, std::int64_t id,
                                     std::string_view title, std::string_view description,
                                     std::string_view tags) const;
  core::Result<void> reset_progress(const core::Context& ctx, std::int64_t id) const;

  // ---- reports
  // Every remembered scan failure, ignored ones included, newest first.
  core::Result<std::vector<Problem>> problems(const core::Context& ctx) const;
  core::Result<void> ignore_problem(const core::Context& ctx, std::string_view path) const;
  // Forgets the failures that are not ignored, so the next scan tries those files again.
  core::Result<void> clear_problems(const core::Context& ctx) const;
  core::Result<library::Stats> stats(const core::Context& ctx) const;
  // At most 200 groups, largest total size first.
  core::Result<std::vector<Duplicate>> duplicates(const core::Context& ctx) const;

  // ---- collections and diagnostics
  core::Result<std::vector<SmartCollection>> smart_collections(const core::Context& ctx) const;
  // Checks every catalogued file; file-system trouble is a finding, never a failure.
  core::Result<std::vector<Diagnostic>> diagnostics(const core::Context& ctx) const;

 private:
  database::Database& db_;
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
