#include "web/plugin_routes.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.hpp"
#include "web/app.hpp"
#include "web/http/multipart.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

// The apply request: the video and the hit exactly as the search returned it.
struct ApplyRequest {
  std::int64_t video_id = 0;
  plugins::TMDBResult result;
};

// The first JSON value of the body; keys it does not know are ignored.
core::Result<ApplyRequest> read_apply(std::string_view body) {
  std::istringstream in{std::string(body)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what(), core::ErrorKind::invalid);
  }
  ApplyRequest apply;
  if (doc.is_null()) return apply;
  if (!doc.is_object()) {
    return core::fail("json: cannot read the apply request: not an object",
                      core::ErrorKind::invalid);
  }
  if (auto it = doc.find("video_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      return core::fail("json: cannot read video_id of the apply request: not a 64-bit integer",
                        core::ErrorKind::invalid);
    }
    apply.video_id = it->get<std::int64_t>();
  }
  if (auto it = doc.find("result"); it != doc.end()) {
    apply.result = TELVARO_TRY(plugins::read_tmdb_result(*it));
  }
  return apply;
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
    for (const auto& p : *parts) {
      if (p.name == name && !p.filename) return std::string(p.content);
    }
    return request.query_value(name);
  };
  std::map<std::string, std::string> values;
  values[std::string(plugins::kAniDBClient)] = value(plugins::kAniDBClient);
  values[std::string(plugins::kAniDBClientVer)] = value(plugins::kAniDBClientVer);
  // An empty token field keeps the stored token: the form never shows it, so it comes back
  // empty whenever the user changes only the AniDB fields.
  const std::string token = value(plugins::kTmdbToken);
  if (auto trimmed = core::trim_space(token); !trimmed.empty()) {
    values[std::string(plugins::kTmdbToken)] = std::string(trimmed);
  }
  if (auto saved = plugins.save_settings(request.ctx, plugins::kOnlineMetadata, values); !saved) {
    return Response::failure(saved.error());
  }
  return Response::empty(204);
}

Response PluginRoutes::tmdb_search(const Request& request) const {
  auto found = plugins.tmdb_search(request.ctx, request.query_value("q"));
  if (!found) return Response::text(400, found.error().message());
  return App::write_json(200, plugins::to_json(*found));
}

Response PluginRoutes::tmdb_apply(const Request& request) const {
  auto apply = read_apply(request.body);
  if (!apply) return Response::text(400, apply.error().message());
  if (auto done = plugins.apply_tmdb(request.ctx, apply->video_id, apply->result); !done) {
    return Response::failure(done.error());
  }
  return Response::empty(204);
}

}  // namespace telvaro::web
