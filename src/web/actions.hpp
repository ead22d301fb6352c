#pragma once
// The per-video actions behind the detail and player pages: saving the playback position,
// the favourite and watched marks, the hand-edited metadata, new preview images, poster
// uploads, resetting the viewing state and showing the file in the desktop's file manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/process.hpp"
#include "library/library.hpp"
#include "web/http/message.hpp"
#include "web/http/router.hpp"
#include "web/json_bodies.hpp"

namespace telvaro::web {

// Makes new preview images for a video and stores the first one's path (the scanner's).
using RegenerateThumbnailFn = std::function<core::Result<std::string>(
    const core::Context& ctx, std::int64_t id, const std::string& path, double duration)>;

// The largest poster upload, whole request body.
inline constexpr std::uint64_t kPosterBodyLimit = 12 * 1024 * 1024;

// How the two routes with small bodies take them: a body over the limit gets the action's own
// 400 reply before it is read.
inline constexpr http::RouteOptions kProgressRoute{.body_limit = kProgressLimit,
                                                   .too_large_text = "invalid JSON"};
inline constexpr http::RouteOptions kPosterRoute{.body_limit = kPosterBodyLimit,
                                                 .too_large_text = "Bild ungültig oder zu groß"};

// Whether the detail page offers to show the file in the desktop's file manager. That helps
// only where the server runs on the desktop of the person at the browser, as on Windows with
// explorer.exe; on this platform it runs as a service, often on another machine than the
// browser, so the page offers no button. The route stays and answers as before (here: 500).
inline constexpr bool kRevealOffered = false;

// How many file managers the reveal action keeps running at once; one more is refused.
inline constexpr std::size_t kMaxFileManagers = 8;

struct Actions {
  const library::Service& lib;
  RegenerateThumbnailFn regenerate;
  // Where uploaded posters go, relative to the working directory.
  std::string posters_dir = "data/posters";
  // The program the reveal action starts.
  std::string file_manager = "explorer.exe";
  // Starts it without waiting and collects it when it ends.
  std::unique_ptr<core::Launcher> file_managers =
      std::make_unique<core::Launcher>(kMaxFileManagers);

  http::Response progress(const http::Request& request) const;
  http::Response favorite(const http::Request& request) const;
  http::Response update_metadata(const http::Request& request) const;
  http::Response regenerate_thumbnail(const http::Request& request) const;
  http::Response upload_poster(const http::Request& request) const;
  // PUT {"watched":true|false}: the user's own mark, which only this and the reset change.
  http::Response set_watched(const http::Request& request) const;
  http::Response reset_progress(const http::Request& request) const;
  http::Response reveal_video(const http::Request& request) const;
};

}  // namespace telvaro::web
