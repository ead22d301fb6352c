#pragma once
// The plugin service: the fixed list of optional features the interface shows, the settings of
// the online lookups (table plugin_settings), the shared cache of online answers (table
// plugin_cache), the external identifiers of a video (column videos.external_ids) and the TMDB
// search and apply. It keeps nothing itself: everything lives in the database.

#include <chrono>
#include <cstdint>
#include <map>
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
// The most bytes of a TMDB answer read.
inline constexpr std::size_t kTmdbBodyLimit = 4 * 1024 * 1024;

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

// TMDB's form of a search text in a query: ASCII letters, digits and "-_.~" stay, a blank is
// "+", every other byte "%XX" (upper-case hex).
std::string query_escape(std::string_view text);

class Service {
 public:
  Service(database::Database& db, const HttpClient& client) : db_(db), client_(client) {}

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

  // ---- the columns online sources write
  // Replaces title, description and external_ids of one video (bound parameters only).
  core::Result<void> update_video_metadata(const core::Context& ctx, std::int64_t video_id,
                                           std::string_view title, std::string_view description,
                                           std::string_view external_ids) const;

  // A base address setting, its default when none is stored; without a trailing "/".
  std::string base_address(const core::Context& ctx, std::string_view key) const;
  const HttpClient& client() const { return client_; }

 private:
  database::Database& db_;
  const HttpClient& client_;
};

}  // namespace telvaro::plugins
