#pragma once
// The per-video lookup every handler with {id} starts with, and the three media handlers the
// pages embed: the video file itself with byte ranges, the preview image or poster, and a
// subtitle file beside the video converted to WebVTT.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"
#include "logging/logging.hpp"
#include "tracks/tracks.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

// The video named by the route's {id}, or the reply that was decided instead: 404 "404 page
// not found" for an id that is not a decimal integer or that no row has, 500 with the failure's
// text when the lookup failed.
std::expected<library::Video, http::Response> get_video(const library::Service& lib,
                                                        const http::Request& request);

// The content type a video file is sent with. ffprobe names every MP4 file's container "mov"
// (the first name of its format list), so QuickTime is only claimed for files that are named
// .mov; browsers refuse to play some MP4 files announced as QuickTime.
std::string_view mime_for(std::string_view container, std::string_view path);

// The Content-Disposition that saves a file under the base name of `path`: a plain ASCII
// `filename` (unsafe characters as "_") and the exact name as `filename*` in UTF-8.
std::string attachment(std::string_view path);

// GET /stream/{id}: the file as the scan finds it below its folder of `libraries`; with the
// query parameter `download` as an attachment under the file's own name.
http::Response stream(const library::Service& lib, const std::vector<std::string>& libraries,
                      const http::Request& request);
// GET /thumbnail/{id}, with ?poster for the poster
http::Response thumbnail(const library::Service& lib, const http::Request& request);

// GET /api/videos/{id}/seek.vtt and GET /api/videos/{id}/seek/{version}/{sheet}: the seek
// previews' track and sheets from the seek folder `dir`, those of the file as the catalogue has
// it now (404 when it has none). The sheets' address names the file's version, so they may be
// kept for good; the track is asked again, and answered 304 while it is unchanged.
http::Response seek_track(const library::Service& lib, const std::string& dir,
                          const http::Request& request);
http::Response seek_sheet(const library::Service& lib, const std::string& dir,
                          const http::Request& request);
// GET /subtitles/{id}/{index}: the sidecar subtitle of that index as WebVTT. 404 when it is
// gone or no file; 422 for an ASS/SSA line over 64 KiB and 500 for a file that cannot be read,
// each naming the file by its name (the failure with its path is logged as "subtitle").
http::Response external_subtitle(const library::Service& lib, const logging::Logger& log,
                                 const http::Request& request);

// GET /subtitles/{id}/embedded/{stream}: the text subtitle track of that stream index inside
// the video file, as WebVTT from the cache (extracted by `tool` on first request, which is
// logged as "subtitle track extracted") from the file as the scan finds it below its folder of
// `libraries`. 404 for a stream that is no text subtitle track of
// the video, 404 "video unavailable" when the file is gone, 500 with ffmpeg's failure when the
// extraction fails. On a network thread it answers from the cache or asks for a worker.
http::Response embedded_subtitle(const library::Service& lib,
                                 const std::vector<std::string>& libraries, tracks::Cache& cache,
                                 const tracks::Tool& tool, const logging::Logger& log,
                                 const http::Request& request);

}  // namespace telvaro::web
