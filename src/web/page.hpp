#pragma once
// The record every page template is filled from. Each handler starts from an empty Page and
// fills its own fields; render adds the language, the active theme and the configuration.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "plugins/plugins.hpp"
#include "themes/themes.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

struct Page {
  std::string title;                   // shown followed by " · Telvaro"
  std::vector<library::Video> videos;  // library page: the videos of this page
  library::HomeRows rows;              // library page, unfiltered first page: rows to go on with
  library::Query query;                // library page: the listing actually asked for
  config::Config config;               // filled by render
  bool scanning = false;               // library page: a scan is running
  bool saved = false;                  // settings page: just saved
  std::int32_t current_page = 0;
  std::int32_t total_pages = 0;  // 0 when nothing matches
  std::int32_t total_videos = 0;
  std::string prev_url;       // empty on the first page
  std::string next_url;       // empty on the last page
  std::string language;       // filled by render: "de" or "en"
  std::string active_theme;   // filled by render; empty for none
  bool media_source = false;  // player page: its video may play a MediaSource (hls.js)
  std::vector<library::SmartCollection> collections;
  // Library page of one smart collection: its name and description; empty otherwise.
  std::string collection_name;
  std::string collection_description;
  plugins::OnlineSettings plugin;        // settings page: the online-metadata settings
  std::vector<themes::Manifest> themes;  // settings page: the installed themes
  // Style sheets the page links after the base sheet (and before a theme's).
  std::vector<std::string> styles;
};

// Whether the request is a browser's page request, which takes HTML (a link followed, an
// address typed, a form sent), rather than a script's or a media element's.
inline bool wants_page(const http::Request& request) {
  return core::ascii_lower(request.headers.value("Accept")).find("text/html") != std::string::npos;
}

}  // namespace telvaro::web
