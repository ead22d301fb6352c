/*
 * Turns the web requests for plugin settings, online lookups and NFO files into calls on the
 * plugin service, and its results into JSON, plain text or an empty 204. Handlers that parse their
 * input do so first and answer 400 before the service is touched; a failure of the service then
 * becomes a status and its message. The handlers are const and keep nothing between requests. The
 * AniDB lookup does one thing more: it reads the Referer to find the video whose page asked, and
 * saves the cover for it.
 */
#include "web/plugin_routes.hpp"

#include <boost/url/parse.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.hpp"
#include "i18n/i18n.hpp"
#include "web/app.hpp"
#include "web/http/multipart.hpp"
#include "web/json_bodies.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// A decimal integer with an optional sign; the failure says which way the text is wrong.
template <class Int>
core::Result<Int> parse_integer(std::string_view text) {
  // The error is rebuilt with the quoted text in front, so the NFO handlers can send its message
  // as it is. The AniDB lookup puts a fixed text in its place, and the Referer check only asks
  // whether parsing worked.
  auto value = core::parse_integer<Int>(text);
  if (!value) {
    return core::fail(
        fmt::format("parsing {}: {}", core::quote(text), core::describe(value.error())),
        core::ErrorKind::invalid);
  }
  return *value;
}

}  // namespace

Response PluginRoutes::list_plugins(const Request& request) const {
  return App::write_json(200, plugins::to_json(plugins.list(request.ctx)));
}

Response PluginRoutes::plugin_settings(const Request& request) const {
  auto parts = http::parse_multipart(request.headers.value("Content-Type"), request.body);
  if (!parts) return Response::text(400, parts.error().message());
  // A field of the body first, then the URL's query; missing is empty. File parts are no values.
  auto value = [&](std::string_view name) -> std::string {
    // The first plain field of that name wins, even when it is empty, so a field left blank in the
    // form is not filled from the query.
    for (const auto& p : *parts) {
      if (p.name == name && !p.filename) return std::string(p.content);
    }
    return request.query_value(name);
  };
  std::map<std::string, std::string> values;
  // Both AniDB values go into the map even when empty, so clearing a field reaches save_settings.
  // The token differs: an empty one is left out of the map.
  values[std::string(plugins::kAniDBClient)] = value(plugins::kAniDBClient);
  values[std::string(plugins::kAniDBClientVer)] = value(plugins::kAniDBClientVer);
  // An empty token field keeps the stored token: the form never shows it, so it comes back
  // empty whenever the user changes only the AniDB fields.
  const std::string token = value(plugins::kTmdbToken);
  // A token of nothing but spaces counts as empty too, and a pasted one loses the spaces around
  // it.
  if (auto trimmed = core::trim_space(token); !trimmed.empty()) {
    values[std::string(plugins::kTmdbToken)] = std::string(trimmed);
  }
  if (auto saved = plugins.save_settings(request.ctx, plugins::kOnlineMetadata, values); !saved) {
    return Response::failure(saved.error());
  }
  return Response::empty(204);
}

Response PluginRoutes::tmdb_search(const Request& request) const {
  const std::string query = request.query_value("q");
  auto found = plugins.tmdb_search(request.ctx, query);
  if (!found) {
    // Without a token the search fails as malformed input before it asks TMDB; the stored
    // settings tell that failure from an empty query, and the page shows it in its language.
    if (found.error().is(core::ErrorKind::invalid) && !core::trim_space(query).empty() &&
        !plugins.online_settings(request.ctx).tmdb_configured) {
      return Response::text(400,
                            std::string(i18n::t(language(request), "plugins.tmdb_unconfigured")));
    }
    // Other failures, a blank query among them, show the service's own message.
    return Response::text(400, found.error().message());
  }
  return App::write_json(200, plugins::to_json(*found));
}

Response PluginRoutes::tmdb_apply(const Request& request) const {
  auto apply = read_tmdb_apply(request.body);
  if (!apply) return Response::text(400, apply.error().message());
  if (auto done = plugins.apply_tmdb(request.ctx, apply->video_id, apply->result); !done) {
    return Response::failure(done.error());
  }
  return Response::empty(204);
}

std::int64_t video_id_from_referer(const Request& request) {
  const auto referer = request.headers.value("Referer");
  auto url = boost::urls::parse_uri_reference(referer);
  if (!url) return 0;
  // A Referer without a host is accepted. One with a host must equal the Host header as text, port
  // included.
  if (url->has_authority() && !url->encoded_host_and_port().empty() &&
      url->encoded_host_and_port() != request.headers.value("Host")) {
    return 0;
  }
  // The query is not part of the path. The views below point into this string, so it has to
  // outlive them.
  std::string path = url->path();
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.find('/');
  // An empty Referer ends here as well: it parses as a reference with an empty path, which has no
  // slash.
  if (slash == std::string_view::npos || rest.substr(0, slash) != "video") return 0;
  const std::string_view id = rest.substr(slash + 1);
  if (id.find('/') != std::string_view::npos) return 0;
  auto parsed = parse_integer<std::int64_t>(id);
  return parsed ? *parsed : 0;
}

Response PluginRoutes::anidb_lookup(const Request& request) const {
  auto aid = parse_integer<std::int32_t>(request.param("aid"));
  if (!aid) return Response::text(400, "invalid AID");
  auto record = plugins.anidb_lookup(request.ctx, *aid);
  if (!record) return Response::text(400, record.error().message());
  // The cover is saved before the record is sent, so a failed download answers 502 and the page
  // does not get the record. Without a video in the Referer or a picture in the record, the lookup
  // only returns the record.
  if (const std::int64_t video_id = video_id_from_referer(request);
      video_id != 0 && !record->picture.empty()) {
    if (auto saved = plugins.download_anidb_poster(request.ctx, video_id, record->picture);
        !saved) {
      // In German, as every failure of the lookup reads.
      return Response::text(
          502, std::string(i18n::t("de", "anidb.cover_not_saved")) + saved.error().message());
    }
  }
  return App::write_json(200, plugins::to_json(*record));
}

Response PluginRoutes::anidb_apply(const Request& request) const {
  auto apply = read_anidb_apply(request.body);
  if (!apply) return Response::text(400, apply.error().message());
  // The record is moved into the service, so apply->result must not be read after this call.
  if (auto done = plugins.apply_anidb(request.ctx, apply->video_id, std::move(apply->result));
      !done) {
    return Response::text(500, done.error().message());
  }
  return Response::empty(204);
}

Response PluginRoutes::nfo_read(const Request& request) const {
  auto id = parse_integer<std::int64_t>(request.param("id"));
  if (!id) return Response::text(400, id.error().message());
  if (auto done = plugins.read_nfo(request.ctx, *id); !done) {
    return Response::text(400, done.error().message());
  }
  return Response::empty(204);
}

Response PluginRoutes::nfo_write(const Request& request) const {
  auto id = parse_integer<std::int64_t>(request.param("id"));
  if (!id) return Response::text(400, id.error().message());
  if (auto done = plugins.write_nfo(request.ctx, *id); !done) {
    return Response::text(400, done.error().message());
  }
  return Response::empty(204);
}

Response PluginRoutes::nfo_write_all(const Request& request) const {
  const auto outcome = plugins.write_all_nfo(request.ctx);
  // A failure decides the reply alone; the number written is reported only when there was none.
  if (outcome.failure) return Response::text(500, outcome.failure->message());
  std::string body;
  core::JsonWriter w(body);
  w.begin_object().field("written", outcome.written).end_object();
  return App::write_json(200, body);
}

}  // namespace telvaro::web
