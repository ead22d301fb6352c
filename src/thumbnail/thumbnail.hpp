#pragma once
// Preview images of a video: `count` JPEG stills taken at even intervals through the video,
// scaled to `width`, made by ffmpeg into the thumbnail folder as "<id>.jpg", "<id>-2.jpg",
// "<id>-3.jpg", ... Images already on disk are never made again. One Generator serves all
// scan workers and requests at once; only the ffmpeg path can change while it runs.

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace telvaro::thumbnail {

class Generator {
 public:
  // binary: path or name (looked up on PATH) of ffmpeg; dir: the thumbnail folder;
  // width: target width in pixels; count: images per video (1 when not above 0).
  Generator(std::string binary, std::string dir, std::int32_t width, std::int32_t count);

  // Replaces the ffmpeg path for the calls that start from now on.
  void set_binary(std::string path);
  // The longest one image may take from the calls that start from now on; a run still going
  // then is killed and fails with "ffmpeg: timed out after 120s (…)". Zero or negative: none.
  void set_time_limit(std::chrono::nanoseconds limit);

  // The path of image n (1 for any n below 2) of video `id`, joined to the folder and cleaned.
  std::string path(std::int64_t id, std::int32_t n) const;

  // Makes the missing images of the video open as `video` and returns the path of image 1.
  // ffmpeg reads the video through that descriptor, never through a path that may name another
  // file by now. On a failure the images made before it stay on disk and the failure is
  // returned: "ffmpeg: <run failure> (<ffmpeg's output>)".
  core::Result<std::string> generate(const core::Context& ctx, std::int64_t id, int video,
                                     double duration);

  // Makes the video's first image anew, replacing the old one only once the new one is
  // written (on a failure the old one stays as it was), and the further images that are
  // missing; those still there are kept. The images of a rebuild of every video's previews.
  core::Result<std::string> refresh(const core::Context& ctx, std::int64_t id, int video,
                                    double duration);

  // Makes the video's images anew and replaces its own (never those of another id), removing
  // further ones beyond the count. On a failure the old images stay as they were.
  core::Result<std::string> regenerate(const core::Context& ctx, std::int64_t id, int video,
                                       double duration);

  const std::string& dir() const { return dir_; }
  std::int32_t width() const { return width_; }
  std::int32_t count() const { return count_; }

 private:
  // Runs ffmpeg for image n into `output`; on a failure nothing is left there.
  core::Result<void> make(const core::Context& ctx, int video, double duration, std::int32_t n,
                          const std::string& output) const;

  std::string binary_;                     // guarded by mu_
  std::chrono::nanoseconds time_limit_{};  // guarded by mu_
  const std::string dir_;
  const std::int32_t width_;
  const std::int32_t count_;
  mutable std::shared_mutex mu_;
};

// The stretch of a video the stills are spread over: the video stream's own duration when it
// is known and shorter than the file's (a subtitle or audio track that runs on past the last
// picture would put the later stills where there is no picture), else the file's.
double preview_span(double duration, double video_duration);

// The seek position in seconds of image n of `count` for a video of `duration` seconds.
double seek_position(double duration, std::int32_t n, std::int32_t count);

}  // namespace telvaro::thumbnail
