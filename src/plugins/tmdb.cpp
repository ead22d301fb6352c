// The TMDB search by title and applying one hit to a video.

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/url.hpp"
#include "plugins/plugins.hpp"

namespace telvaro::plugins {
namespace {

using nlohmann::json;

core::Error invalid(std::string message) {
  return core::Error(std::move(message), core::ErrorKind::invalid);
}

// A text member: missing or null leaves `out` as it is.
core::Result<void> read_text(const json& object, std::string_view key, std::string& out) {
  // Absent or null is a success without a change, a string overwrites `out`, and another type
  // fails with the key in the message. read_tmdb_result relies on the first case when it tries a
  // second key for the same field.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return core::fail(
        invalid(fmt::format("json: cannot read {} of a TMDB result: not a string", key)));
  }
  out = it->get<std::string>();
  return {};
}

// One JSON value from the front of `text`; what follows it is not looked at. A page of TMDB
// hits is some 20 objects of 15 values; a larger tree is not built.
core::Result<json> parse_first(std::string_view text) {
  return core::read_json(text, {.max_values = kTmdbValueLimit});
}

}  // namespace

core::Result<TMDBResult> read_tmdb_result(const json& value) {
  TMDBResult r;
  // A null hit is a default result with id 0 and empty texts, not a failure.
  if (value.is_null()) return r;
  if (!value.is_object()) {
    return core::fail(invalid("json: cannot read a TMDB result: not an object"));
  }
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    // The unsigned case comes first because a number above the int64 range would wrap when read as
    // signed. 2147483647 fits; 2147483648 does not, and neither does 1.0, which is not held as an
    // integer.
    const bool fits =
        it->is_number_integer() &&
        (it->is_number_unsigned()
             ? it->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             : it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                   it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) {
      return core::fail(invalid("json: cannot read id of a TMDB result: not a 32-bit integer"));
    }
    r.id = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  TELVARO_TRY(read_text(value, "title", r.title));
  TELVARO_TRY(read_text(value, "original_title", r.original_title));
  TELVARO_TRY(read_text(value, "overview", r.overview));
  TELVARO_TRY(read_text(value, "release_date", r.release_date));
  TELVARO_TRY(read_text(value, "poster_path", r.poster_path));
  TELVARO_TRY(read_text(value, "media_type", r.media_type));
  // Series carry their title, original title and first air date under other keys; without
  // them applying a series hit would wipe the video's title.
  if (r.title.empty()) TELVARO_TRY(read_text(value, "name", r.title));
  // The second key is also tried when the first holds an empty text, not just when it is missing.
  // If both are filled, the first one wins.
  if (r.original_title.empty()) TELVARO_TRY(read_text(value, "original_name", r.original_title));
  if (r.release_date.empty()) TELVARO_TRY(read_text(value, "first_air_date", r.release_date));
  return r;
}

core::Result<std::vector<TMDBResult>> read_tmdb_results(std::string_view text) {
  auto doc = TELVARO_TRY(parse_first(text));
  std::vector<TMDBResult> list;
  if (doc.is_null()) return list;
  if (!doc.is_array()) return core::fail(invalid("json: cannot read TMDB results: not an array"));
  // One unreadable hit fails the whole list; no partial list is returned.
  for (const auto& hit : doc) list.push_back(TELVARO_TRY(read_tmdb_result(hit)));
  return list;
}

// These keys must stay the ones read_tmdb_result tries first, because tmdb_search caches this form
// and reads it back. A series name is already in `title` by then, so the second keys are not
// written.
void write_json(core::JsonWriter& w, const TMDBResult& r) {
  w.begin_object()
      .field("id", r.id)
      .field("title", r.title)
      .field("original_title", r.original_title)
      .field("overview", r.overview)
      .field("release_date", r.release_date)
      .field("poster_path", r.poster_path)
      .field("media_type", r.media_type)
      .end_object();
}

std::string to_json(std::span<const TMDBResult> results) {
  return core::json_array(results);
}

core::Result<std::vector<TMDBResult>> Service::tmdb_search(const core::Context& ctx,
                                                           std::string_view query) const {
  const std::string_view trimmed = core::trim_space(query);
  if (trimmed.empty()) return core::fail("empty query", core::ErrorKind::invalid);
  const std::string key = "search:" + core::to_lower(trimmed);
  if (auto cached = cache_get(ctx, key)) return read_tmdb_results(*cached);

  // Read here and only ever sent in the Authorization header: never logged, never part of a
  // URL or a failure text.
  const std::string token = setting(ctx, kOnlineMetadata, kTmdbToken);
  if (token.empty()) return core::fail("TMDB token is not configured", core::ErrorKind::invalid);
  HttpRequest request;
  request.url = base_address(ctx, kTmdbApiBase) +
                "/3/search/multi?language=de-DE&query=" + core::form_escape(trimmed);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.body_limit = kTmdbBodyLimit;
  auto reply = TELVARO_TRY(client_.get(ctx, request));
  if (reply.status != 200) return core::fail(fmt::format("TMDB HTTP {}", reply.status_line));

  // An answer cut at the limit is refused, not read as far as it goes.
  if (reply.truncated) {
    return core::fail(fmt::format("TMDB: the answer is longer than {} bytes", kTmdbBodyLimit),
                      core::ErrorKind::too_large);
  }
  auto envelope = TELVARO_TRY(parse_first(reply.body));
  std::vector<TMDBResult> kept;
  if (!envelope.is_null()) {
    if (!envelope.is_object()) {
      return core::fail(invalid("json: cannot read the TMDB answer: not an object"));
    }
    if (auto it = envelope.find("results"); it != envelope.end() && !it->is_null()) {
      if (!it->is_array()) {
        return core::fail(invalid("json: cannot read results of the TMDB answer: not an array"));
      }
      for (const auto& hit : *it) {
        auto r = TELVARO_TRY(read_tmdb_result(hit));
        if (r.media_type == "movie" || r.media_type == "tv") kept.push_back(std::move(r));
      }
    }
  }
  cache_put(ctx, key, to_json(kept), kTmdbCacheLifetime);
  return kept;
}

core::Result<void> Service::apply_tmdb(const core::Context& ctx, std::int64_t video_id,
                                       const TMDBResult& hit) const {
  TELVARO_TRY(check_title(hit.title));
  TELVARO_TRY(check_description(hit.overview));
  return lib_.set_online_metadata(ctx, video_id, hit.title, hit.overview,
                                  tmdb_external_ids(hit.id, hit.media_type));
}

}  // namespace telvaro::plugins
