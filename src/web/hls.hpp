#pragma once
// HLS of the videos a browser cannot play as they are: the playlist of a video in one mode with
// one audio track, its init segment and its media segments, made by the conversions.
//
//   GET /hls/{id}/{mode}/{audio}/index.m3u8   mode: remux, audio or video; audio: the stream
//   GET /hls/{id}/{mode}/{audio}/init.mp4           index of the audio track, or "none"
//   GET /hls/{id}/{mode}/{audio}/{n}.m4s

#include <string>

#include "config/config.hpp"
#include "conversion/conversion.hpp"
#include "library/library.hpp"
#include "logging/logging.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

struct Hls {
  const library::Service& lib;
  conversion::Manager& conversions;
  logging::Logger log;
};

// The playlist of the whole video; its key frames are read from the file on the first request
// (and kept with the row). 404 for an unknown video, mode or audio track, 404 "video
// unavailable" when the file is gone, 403 {"error"} for the video mode while converting the
// picture is off, 503 {"error"} with Retry-After when `max_conversions` run already, 422
// {"error"} for a file without a picture. Sentences in `language`.
http::Response hls_playlist(const Hls& hls, const config::Config& cfg, const std::string& language,
                            const http::Request& request);
// The init segment or a media segment ({file}): from the working folder when it is made (on a
// network thread too), else made first, waiting for it on a worker.
http::Response hls_segment(const Hls& hls, const config::Config& cfg, const std::string& language,
                           const http::Request& request);

}  // namespace telvaro::web
