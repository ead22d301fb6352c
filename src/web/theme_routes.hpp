#pragma once
// The two routes of the theme packages: the upload that installs one, and the files of the
// active theme under /theme-assets/.

#include <cstdint>
#include <string_view>

#include "logging/logging.hpp"
#include "themes/themes.hpp"
#include "web/http/message.hpp"
#include "web/http/router.hpp"

namespace telvaro::web {

// The largest upload request, whole body; a larger one is refused before it is read.
inline constexpr std::uint64_t kThemeBodyLimit = 21 * 1024 * 1024;
inline constexpr http::RouteOptions kThemeInstallRoute{
    .body_limit = kThemeBodyLimit, .too_large_text = "Theme-ZIP ist ungültig oder zu groß"};

// POST /api/themes/install: the file field "theme" of a multipart form is installed; the
// browser goes back to the appearance tab of the settings. Installing does not activate.
http::Response install_theme(const themes::Manager& themes, const logging::Logger& log,
                             const http::Request& request);

// GET /theme-assets/*: a file of the active theme (`active_theme`, empty for none), never
// cached without asking, with ranges and conditional requests. Every reply carries a content
// policy that lets an opened SVG run nothing.
http::Response theme_asset(const themes::Manager& themes, std::string_view active_theme,
                           const http::Request& request);

}  // namespace telvaro::web
