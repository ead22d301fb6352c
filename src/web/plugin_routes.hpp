#pragma once
// The plugin endpoints: the plugin list, the online settings form, and the TMDB search and
// apply the detail page calls.

#include "plugins/plugins.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

struct PluginRoutes {
  const plugins::Service& plugins;

  // GET /api/plugins
  http::Response list_plugins(const http::Request& request) const;
  // POST /api/plugins/online/settings (multipart form)
  http::Response plugin_settings(const http::Request& request) const;
  // GET /api/plugins/tmdb/search?q=
  http::Response tmdb_search(const http::Request& request) const;
  // POST /api/plugins/tmdb/apply
  http::Response tmdb_apply(const http::Request& request) const;
};

}  // namespace telvaro::web
