#pragma once
// The plugin service: the fixed list of optional features the interface shows, the settings of
// the online lookups (table plugin_settings), the shared cache of online answers (table
// plugin_cache), the external identifiers of a video (column videos.external_ids), the TMDB
// search and apply, the AniDB lookup, apply and cover download, and the NFO files beside the
// videos. What it remembers lives in the database; the one thing it keeps itself is the time
// of the next allowed AniDB request. Changes to videos go through the catalogue service.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
#include "plugins/anidb.hpp"
#include "plugins/http_client.hpp"

namespace telvaro::plugins {

// The plugin whose settings and cache rows these are.
inline constexpr std::string_view kOnlineMetadata = "online-metadata";

// Setting keys of the online lookups, and the base addresses with their defaults.
inline constexpr std::string_view kTmdbToken = "tmdb_token";
inline constexpr std::string_view kAniDBClient = "anidb_client";
inline constexpr std::string_view kAniDBClientVer = "anidb_clientver";
inline constexpr std::string_view kTmdbApiBase = "tmdb_api_base";
inline constexpr std::string_view kAniDBApiBase = "anidb_api_base";
inline constexpr std::string_view kAniDBImageBase = "anidb_image_base";
inline constexpr std::string_view kDefaultTmdbApiBase = "https://api.themoviedb.org";
inline constexpr std::string_view kDefaultAniDBApiBase = "http://api.anidb.net:9001";
inline constexpr std::string_view kDefaultAniDBImageBase = "https://cdn.anidb.net";

// Lifetime of a cached TMDB search.
inline constexpr std::chrono::seconds kTmdbCacheLifetime{30 * 24 * 3600};
// The most bytes of a TMDB answer read, and the most JSON values built from one (a page of 20
// hits is some 30 KiB of 300 values).
inline constexpr std::size_t kTmdbBodyLimit = 1024 * 1024;
inline constexpr std::size_t kTmdbValueLimit = 20'000;

// Lifetime of a cached AniDB record.
inline constexpr std::chrono::seconds kAniDBCacheLifetime{24 * 3600};
// The most bytes read of an AniDB record, of an AniDB error text, of a cover image. The record
// of a series of a thousand episodes is about a megabyte.
inline constexpr std::size_t kAniDBBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kAniDBErrorTextLimit = 4096;
inline constexpr std::size_t kCoverLimit = 12 * 1024 * 1024;
// AniDB bans clients that ask more often than about once every two seconds.
inline constexpr std::chrono::seconds kAniDBRequestSpacing{2};

// The most a video keeps from an online source or an NFO file: a title, a description, the
// number of tags and the length of one, the stored AniDB record (its JSON form) and the
// external identifiers (theirs). Real ones
// are a small part of this; longer input is refused whole, never cut.
inline constexpr std::size_t kMaxTitleBytes = 4096;
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr std::size_t kMaxTags = 1000;
inline constexpr std::size_t kMaxTagBytes = 256;
inline constexpr std::size_t kMaxRecordBytes = 3 * 1024 * 1024;
inline constexpr std::size_t kMaxExternalIdsBytes = 64 * 1024;

// Fails with a text naming what is too long and the limit ("the title is longer than 4096
// bytes", of the kind too_large) when one of the texts passes its limit above.
core::Result<void> check_title(std::string_view title);
core::Result<void> check_description(std::string_view description);
core::Result<void> check_tags(std::span<const std::string> tags);
core::Result<void> check_record(std::string_view record_json);
core::Result<void> check_external_ids(std::string_view external_ids_json);

// One entry of the plugin list.
struct Info {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = true;
  bool configured = false;
};

// What the settings page may know of the online settings: never the token itself.
struct OnlineSettings {
  bool tmdb_configured = false;
  std::string anidb_client;
  std::string anidb_client_ver;
};

// One TMDB search hit, as read from TMDB and as exchanged with the browser and the cache.
struct TMDBResult {
  std::int32_t id = 0;
  std::string title;
  std::string original_title;
  std::string overview;
  std::string release_date;
  std::string poster_path;
  std::string media_type;

  bool operator==(const TMDBResult&) const = default;
};

// ---- JSON forms
void write_json(core::JsonWriter& w, const Info& info);
void write_json(core::JsonWriter& w, const TMDBResult& result);
std::string to_json(std::span<const Info> list);
std::string to_json(std::span<const TMDBResult> results);

// One hit from a JSON object: the keys above; a missing or null key leaves the field empty.
// A hit without a title (TMDB names series under "name") takes "name", and likewise
// "original_name" and "first_air_date". A value of the wrong type is a failure.
core::Result<TMDBResult> read_tmdb_result(const nlohmann::json& value);
// A JSON array of hits (a cache payload).
core::Result<std::vector<TMDBResult>> read_tmdb_results(std::string_view json);

// The external_ids objects the online sources write; each replaces the whole column.
std::string tmdb_external_ids(std::int32_t tmdb_id, std::string_view media_type);
std::string anidb_external_ids(std::int64_t aid);

// An AniDB reply: the anime record, with its title chosen from its titles (the last "main"
// one, else its own title element, else the first "official" one); an `error` document fails
// with "AniDB: <its text>".
core::Result<AniDBResult> decode_anidb(std::string_view reply);

// A text as one URL path segment: ASCII letters, digits and "-_.~$&+:=@" stay, every other
// byte is "%XX" (upper-case hex).
std::string path_escape(std::string_view text);

// ---- NFO files

struct UniqueID {
  std::string type;
  std::string value;
  bool operator==(const UniqueID&) const = default;
};

// The document of an NFO file (root element `movie`).
struct NFO {
  std::string title;
  std::string original_title;
  std::string plot;
  std::vector<std::string> tags;
  std::vector<UniqueID> unique_ids;
  std::optional<AniDBResult> anidb;
  std::int32_t year = 0;  // 0 when the file names none
  std::vector<std::string> genres;
  double rating = 0;  // out of 10; 0 when the file has none
  bool operator==(const NFO&) const = default;
};

// The most bytes of an NFO file read: one holding the longest record stored (kMaxRecordBytes
// in its JSON form, less in XML) with the tags, title and plot at their limits.
inline constexpr std::size_t kNfoReadLimit = kMaxRecordBytes + 2 * 1024 * 1024;

// The NFO file of a video: its path with the extension (from the file name's last ".")
// replaced by ".nfo", or ".nfo" appended when the file name has no ".".
std::string nfo_path(std::string_view video_path);
// The whole file: the XML declaration line, then the document indented by two blanks per
// level, without a line feed at the end.
std::string write_nfo_document(const NFO& nfo);
// A document whose root must be `movie`; elements it does not list are ignored. A title, plot
// or tags past the limits above fail. The year is that of `year`, else of the date `premiered`
// or `aired`; each `genre` may name several genres apart by "/"; the rating is `rating`, else
// the default (or first) one of `ratings`, scaled to 10 by its `max`.
core::Result<NFO> read_nfo_document(std::string_view bytes);
// The catalogue's columns from an NFO document, as reading a video's NFO file stores them:
// the tags and the genres joined by ", ", the identifiers as a JSON object of texts, the AniDB
// record's JSON form ("{}" for none).
core::Result<library::ImportedMetadata> nfo_metadata(std::string bytes);

// What writing every NFO file did: the files written, and the failure that stopped it.
struct WriteAllOutcome {
  std::int64_t written = 0;
  std::optional<core::Error> failure;
};

// Keeps requests to one peer apart: every caller takes the next free time (at least the
// spacing after the previous caller's) under a short lock and waits for it outside the lock,
// so callers go in the order they came and none holds the others up while it waits.
class Pacer {
 public:
  explicit Pacer(std::chrono::steady_clock::duration spacing) : spacing_(spacing) {}
  // Returns at this caller's time, or with the cancellation failure when `ctx` fires first.
  core::Result<void> wait_turn(const core::Context& ctx);

 private:
  std::chrono::steady_clock::duration spacing_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> next_;  // guarded by mu_
};

class Service {
 public:
  Service(database::Database& db, const library::Service& lib, const HttpClient& client)
      : db_(db), lib_(lib), client_(client) {}

  // The eight plugins in their fixed order.
  std::vector<Info> list(const core::Context& ctx) const;
  OnlineSettings online_settings(const core::Context& ctx) const;
  // The stored value; "" when there is none or it cannot be read.
  std::string setting(const core::Context& ctx, std::string_view plugin,
                      std::string_view key) const;
  // Stores every value trimmed, all in one transaction: on a failure none is stored.
  core::Result<void> save_settings(const core::Context& ctx, std::string_view plugin,
                                   const std::map<std::string, std::string>& values) const;

  // ---- the answer cache (rows of "online-metadata")
  // The payload while the row has not expired; nothing for no row, an expired one or a
  // failing read.
  std::optional<std::string> cache_get(const core::Context& ctx, std::string_view key) const;
  // Stores (or replaces) the payload; a failure is ignored.
  void cache_put(const core::Context& ctx, std::string_view key, std::string_view payload,
                 std::chrono::seconds lifetime) const;

  // ---- TMDB
  core::Result<std::vector<TMDBResult>> tmdb_search(const core::Context& ctx,
                                                    std::string_view query) const;
  // Title, description and external_ids of the video from the hit; no such video is no failure.
  core::Result<void> apply_tmdb(const core::Context& ctx, std::int64_t video_id,
                                const TMDBResult& hit) const;

  // ---- AniDB
  // The record of one anime: from the cache (24 hours, also without client settings), else
  // from the AniDB API, at most one request every two seconds in the whole process.
  core::Result<AniDBResult> anidb_lookup(const core::Context& ctx, std::int32_t aid) const;
  // Title, description, external_ids and the stored record of the video, then its NFO file;
  // the database change stays when the file cannot be written. The record is taken, so that it
  // is not held twice while the file is built.
  core::Result<void> apply_anidb(const core::Context& ctx, std::int64_t video_id,
                                 AniDBResult record) const;
  // Saves the cover `picture` beside the video ("<name>.anidb-cover<ext>") and makes it the
  // video's poster; an existing cover of that name is reused without a download. Returns the
  // cover's path.
  core::Result<std::string> download_anidb_poster(const core::Context& ctx, std::int64_t video_id,
                                                  std::string_view picture) const;

  // ---- NFO files
  core::Result<void> write_nfo(const core::Context& ctx, std::int64_t video_id) const;
  // Replaces title, description, tags, external_ids and anidb_json of the video from its NFO
  // file; on any failure the video stays as it was.
  core::Result<void> read_nfo(const core::Context& ctx, std::int64_t video_id) const;
  // The NFO file of every video, in the order of the ids; stops at the first failure. The
  // database is not held while files are written.
  WriteAllOutcome write_all_nfo(const core::Context& ctx) const;

  // A base address setting, its default when none is stored; without a trailing "/".
  std::string base_address(const core::Context& ctx, std::string_view key) const;
  const HttpClient& client() const { return client_; }

 private:
  database::Database& db_;
  const library::Service& lib_;
  const HttpClient& client_;
  mutable Pacer anidb_pacer_{kAniDBRequestSpacing};
};

}  // namespace telvaro::plugins
