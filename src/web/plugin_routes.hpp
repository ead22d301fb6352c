#pragma once
// The plugin endpoints: the plugin list, the online settings form, the TMDB search and apply
// and the AniDB lookup and apply the detail page calls, and reading and writing NFO files.

#include <functional>
#include <string>

#include "plugins/plugins.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

struct PluginRoutes {
  const plugins::Service& plugins;
  // The interface language of a reply to the request, for the failures a person reads on the
  // page.
  std::function<std::string(const http::Request&)> language = [](const http::Request&) {
    return std::string("de");
  };

  // GET /api/plugins
  http::Response list_plugins(const http::Request& request) const;
  // POST /api/plugins/online/settings (multipart form)
  http::Response plugin_settings(const http::Request& request) const;
  // GET /api/plugins/tmdb/search?q=
  http::Response tmdb_search(const http::Request& request) const;
  // POST /api/plugins/tmdb/apply
  http::Response tmdb_apply(const http::Request& request) const;
  // GET /api/plugins/anidb/{aid}: the record; sent from a video's detail page, its cover
  // becomes that video's poster.
  http::Response anidb_lookup(const http::Request& request) const;
  // POST /api/plugins/anidb/apply
  http::Response anidb_apply(const http::Request& request) const;
  // POST /api/plugins/nfo/{id}/read and /write
  http::Response nfo_read(const http::Request& request) const;
  http::Response nfo_write(const http::Request& request) const;
  // POST /api/plugins/nfo/write-all
  http::Response nfo_write_all(const http::Request& request) const;
};

// The answer to an online lookup while as many as the server takes are running or waiting.
inline constexpr std::string_view kLookupsBusyText =
    "Zu viele Online-Abfragen auf einmal: bitte in ein paar Sekunden erneut versuchen.";

// The largest AniDB apply request: a whole record as the lookup sent it, at most as long as a
// stored one.
inline constexpr std::uint64_t kAniDBApplyBodyLimit = plugins::kMaxRecordBytes + 64 * 1024;

// The id of the video whose detail page sent the request ("/video/<id>" in its Referer, of
// this server's own host or without a host), or 0.
std::int64_t video_id_from_referer(const http::Request& request);

}  // namespace telvaro::web
