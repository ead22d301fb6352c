#pragma once
// The two routes of the theme packages: the upload that installs one, and the files of the
// active theme under /theme-assets/.

#include <cstdint>
#include <optional>
#include <string>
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
// A refused upload is answered 400 with a plain text for scripts; a browser's page request
// (the settings page's form) goes back to the appearance tab with the reason in the field
// kThemeRefusedField of the address, and the failure itself goes to the log.
http::Response install_theme(const themes::Manager& themes, const logging::Logger& log,
                             const http::Request& request);
// The same refusal for an upload over kThemeBodyLimit, answered before its body is read.
http::Response theme_upload_too_large(const http::Request& head);

inline constexpr std::string_view kThemeRefusedField = "theme_refused";
// The interface text that says a refusal reason of the settings page's address; none for a
// reason no refusal gives.
std::optional<std::string> theme_refusal_key(std::string_view reason);

// GET /theme-assets/*: a file of the active theme (`active_theme`, empty for none), never
// cached without asking, with ranges and conditional requests. Every reply carries a content
// policy that lets an opened SVG run nothing.
http::Response theme_asset(const themes::Manager& themes, std::string_view active_theme,
                           const http::Request& request);

}  // namespace telvaro::web
