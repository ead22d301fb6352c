#pragma once
// Seek previews: small pictures of a video about every ten seconds, shown under the pointer while
// the user seeks. One ffmpeg run per video decodes the key frames alone (a few per cent of the
// cost of decoding every frame), takes one picture per interval from them and packs the pictures
// into JPEG sheets of 10×10 tiles; a WebVTT track names each interval's sheet and rectangle
// ("seek/4096.1700000000/2.jpg#xywh=480,135,240,135": the sheets' address names the version of
// the file, so that a browser may keep them as long as it likes).
//
// Tile n stands for the interval [10n, 10n+10) seconds and shows the last key frame before
// 10n + 5 s (ffmpeg's fps filter rounds each frame's time to the nearest interval and repeats the
// frame before when an interval has none): a video whose key frames are far apart shows the
// key frame the player reaches by seeking there.
//
// The set of one version of a video (its catalogue id, size and modification time) lives in one
// folder "<id>.<size>.<modified>" below the thumbnail folder's "seek": made in a hidden folder
// and renamed into place once complete, so a reader sees a whole set or none, and a changed file
// has none until it is made anew.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace telvaro::seekpreview {

inline constexpr std::int32_t kIntervalSeconds = 10;
inline constexpr std::int32_t kColumns = 10;
inline constexpr std::int32_t kRows = 10;
// The track's name inside a set's folder; the sheets are "1.jpg", "2.jpg", ...
inline constexpr std::string_view kTrackName = "seek.vtt";

// One version of a video file.
struct Version {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;  // Unix seconds
};

// The folder of every video's seek previews for a thumbnail folder.
std::string folder(std::string_view thumbnail_dir);
// The folder of the set of `version` in the seek folder `dir`.
std::string set_dir(std::string_view dir, const Version& version);
// The name of the version as the sheets' address has it: "<size>.<modified>".
std::string version_name(const Version& version);

// The WebVTT track of `tiles` tiles of `tile_width`×`tile_height` pixels in sheets of
// kColumns×kRows, for a video of `duration` seconds (0 when unknown): cue n runs from 10n s to
// 10n+10 s (the last one to the end of the video) and names "<sheets><sheet>.jpg#xywh=x,y,w,h".
// Tiles that start past the end of a video of known length are left out, the first never.
std::string track(std::int64_t tiles, std::int32_t tile_width, std::int32_t tile_height,
                  double duration, std::string_view sheets = "seek/");

// Width and height of the JPEG image at `path`, read from its frame header.
core::Result<std::pair<std::int32_t, std::int32_t>> jpeg_size(const std::string& path);

// Removes every set of video `id` (and what a run left half-done), never those of another video.
// Failures are ignored.
void remove(const std::string& dir, std::int64_t id);

class Maker {
 public:
  // binary: ffmpeg; dir: the seek folder (folder()); width: a tile's width in pixels.
  Maker(std::string binary, std::string dir, std::int32_t width);

  void set_binary(std::string path);
  // The longest a run may take for each started ten minutes of video; zero or negative: none.
  void set_time_limit(std::chrono::nanoseconds per_ten_minutes);

  // The folder of the set of `version`.
  std::string set_dir(const Version& version) const;
  // Whether the set of `version` exists, or making it failed within the last day (a broken file
  // is not decoded again at every pass).
  bool done(const Version& version) const;

  // Makes the set of `version` from the file open as `video` (ffmpeg reads it through that
  // descriptor, in the background: core::Priority::background), `duration` seconds long, and
  // removes the video's other sets. On a failure
  // nothing of the run is left and the failure is remembered for done():
  // "ffmpeg: <run failure> (<ffmpeg's output>)" or "seek previews: <why>".
  core::Result<void> make(const core::Context& ctx, const Version& version, int video,
                          double duration);

  const std::string& dir() const { return dir_; }
  std::int32_t width() const { return width_; }

 private:
  core::Result<void> run(const core::Context& ctx, const Version& version, int video,
                         double duration, const std::string& work);

  std::string binary_;                          // guarded by mu_
  std::chrono::nanoseconds per_ten_minutes_{};  // guarded by mu_
  const std::string dir_;
  const std::int32_t width_;
  mutable std::mutex mu_;
};

}  // namespace telvaro::seekpreview
