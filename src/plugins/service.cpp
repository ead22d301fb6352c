/*
 * Reads and writes the plugin settings and the cached online answers in the database, builds the
 * feature list from them, and holds the size checks and small JSON builders for video metadata.
 * The list, the online settings and the base addresses all read through the one settings getter,
 * and nothing is kept in memory here, so a saved value counts from the next call on. Failures are
 * treated by their cost: a failed settings or cache read looks like an absent value and a failed
 * cache write is dropped, while saving settings and the size checks report theirs to the caller.
 */
#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/text.hpp"
#include "i18n/i18n.hpp"
#include "plugins/plugins.hpp"

namespace telvaro::plugins {

void write_json(core::JsonWriter& w, const Info& info) {
  w.begin_object()
      .field("ID", info.id)
      .field("Name", info.name)
      .field("Description", info.description)
      .field("Enabled", info.enabled)
      .field("Configured", info.configured)
      .end_object();
}

std::string to_json(std::span<const Info> list) {
  return core::json_array(list);
}

namespace {

// Counts bytes, not characters, so a UTF-8 umlaut counts as two. The limit itself still passes: a
// title of 4096 bytes is accepted, one of 4097 fails. `what` must bring its own verb, since the
// message goes on with "longer than".
core::Result<void> check_length(std::string_view what, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return core::fail(fmt::format("{} longer than {} bytes", what, limit),
                    core::ErrorKind::too_large);
}

}  // namespace

core::Result<void> check_title(std::string_view title) {
  return check_length("the title is", title, kMaxTitleBytes);
}

core::Result<void> check_description(std::string_view description) {
  return check_length("the description is", description, kMaxDescriptionBytes);
}

// The number of tags is checked before any length, and the first tag that is too long ends the
// loop with its failure. Exactly 1000 tags of 256 bytes each still pass.
core::Result<void> check_tags(std::span<const std::string> tags) {
  if (tags.size() > kMaxTags) {
    return core::fail(fmt::format("more than {} tags", kMaxTags), core::ErrorKind::too_large);
  }
  for (const auto& tag : tags) TELVARO_TRY(check_length("a tag is", tag, kMaxTagBytes));
  return {};
}

core::Result<void> check_record(std::string_view record_json) {
  return check_length("the AniDB record is", record_json, kMaxRecordBytes);
}

core::Result<void> check_external_ids(std::string_view external_ids_json) {
  return check_length("the external identifiers are", external_ids_json, kMaxExternalIdsBytes);
}

// For id 603 and type "movie" this gives {"tmdb":603,"type":"movie"}.
std::string tmdb_external_ids(std::int32_t tmdb_id, std::string_view media_type) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().field("tmdb", tmdb_id).field("type", media_type).end_object();
  return out;
}

std::string anidb_external_ids(std::int64_t aid) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().field("anidb", aid).end_object();
  return out;
}

// Only the first entry depends on stored data: it counts as configured once a TMDB token is
// stored, whatever the AniDB client settings are. An unreadable token shows as not configured.
std::vector<Info> Service::list(const core::Context& ctx) const {
  const bool token = !setting(ctx, kOnlineMetadata, kTmdbToken).empty();
  // Each feature's name and description are the texts "plugin.<id>.name" and
  // "plugin.<id>.description" (in German, as the list shows them).
  auto info = [](std::string_view id, bool configured) {
    return Info{std::string(id), std::string(i18n::t("de", fmt::format("plugin.{}.name", id))),
                std::string(i18n::t("de", fmt::format("plugin.{}.description", id))), true,
                configured};
  };
  return {
      info("online-metadata", token),  info("nfo", true),
      info("metadata-editor", true),   info("filename-recognition", true),
      info("subtitle-manager", true),  info("track-manager", true),
      info("smart-collections", true), info("media-diagnostics", true),
  };
}

// Each value is a separate query, so a save running at the same time can fall between them.
OnlineSettings Service::online_settings(const core::Context& ctx) const {
  OnlineSettings s;
  s.tmdb_configured = !setting(ctx, kOnlineMetadata, kTmdbToken).empty();
  s.anidb_client = setting(ctx, kOnlineMetadata, kAniDBClient);
  s.anidb_client_ver = setting(ctx, kOnlineMetadata, kAniDBClientVer);
  return s;
}

std::string Service::setting(const core::Context& ctx, std::string_view plugin,
                             std::string_view key) const {
  std::string value;
  // A flag rather than a test for an empty `value`, because a stored value may itself be empty.
  bool first = true;
  auto read = db_.query(ctx, "SELECT value FROM plugin_settings WHERE plugin=? AND key=?",
                        {plugin, key}, [&](const database::Row& row) {
                          if (first) value = row.text(0);
                          first = false;
                        });
  if (!read) return {};
  return value;
}

core::Result<void> Service::save_settings(const core::Context& ctx, std::string_view plugin,
                                          const std::map<std::string, std::string>& values) const {
  auto session = db_.session(ctx);
  return session.transaction([&](database::Session& s) -> core::Result<void> {
    // Keys missing from the map keep their rows. Saving an empty value keeps a row holding "",
    // which reads the same as no row, so a base address goes back to its default.
    for (const auto& [key, value] : values) {
      TELVARO_TRY(s.execute(
          "INSERT INTO plugin_settings(plugin,key,value) VALUES(?,?,?) "
          "ON CONFLICT(plugin,key) DO UPDATE SET value=excluded.value",
          std::vector<database::Value>{plugin, std::string_view(key), core::trim_space(value)}));
    }
    return {};
  });
}

std::string Service::base_address(const core::Context& ctx, std::string_view key) const {
  std::string base = std::string(core::trim_space(setting(ctx, kOnlineMetadata, key)));
  // The defaults cover only the three base address keys; any other key without a stored value
  // gives "".
  if (base.empty()) {
    if (key == kTmdbApiBase) base = kDefaultTmdbApiBase;
    if (key == kAniDBApiBase) base = kDefaultAniDBApiBase;
    if (key == kAniDBImageBase) base = kDefaultAniDBImageBase;
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The expiry second itself no longer counts: a row with expires_at 5000 is returned at 4999 but
// not at 5000. An empty payload is still a hit, distinct from nothing.
std::optional<std::string> Service::cache_get(const core::Context& ctx,
                                              std::string_view key) const {
  std::optional<std::string> payload;
  auto read = db_.query(ctx,
                        "SELECT payload FROM plugin_cache WHERE plugin='online-metadata' AND "
                        "cache_key=? AND expires_at>?",
                        {key, core::unix_now()}, [&](const database::Row& row) {
                          if (!payload) payload = row.text(0);
                        });
  if (!read) return std::nullopt;
  return payload;
}

void Service::cache_put(const core::Context& ctx, std::string_view key, std::string_view payload,
                        std::chrono::seconds lifetime) const {
  // One clock reading serves both columns, so they differ by exactly the lifetime. Replacing a row
  // starts its lifetime anew.
  const std::int64_t now = core::unix_now();
  (void)db_.execute(ctx,
                    "INSERT INTO plugin_cache(plugin,cache_key,payload,fetched_at,expires_at)"
                    "VALUES('online-metadata',?,?,?,?) ON CONFLICT(plugin,cache_key) DO UPDATE "
                    "SET payload=excluded.payload,fetched_at=excluded.fetched_at,"
                    "expires_at=excluded.expires_at",
                    {key, payload, now, now + static_cast<std::int64_t>(lifetime.count())});
}

}  // namespace telvaro::plugins
