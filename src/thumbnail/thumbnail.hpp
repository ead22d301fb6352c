#pragma once
// Preview images of a video: `count` JPEG stills taken at even intervals through the video,
// scaled to `width`, made by ffmpeg into the thumbnail folder as "<id>.jpg", "<id>-2.jpg",
// "<id>-3.jpg", ... Images already on disk are never made again. One ffmpeg run makes all the
// images a call needs (up to four; a higher count takes a run for each four), each under a
// hidden name first; they take their places only when every one of them is made, so a failed
// run leaves no image of the call behind, neither a half one nor part of a set. One Generator
// serves all scan workers and requests at once; only the ffmpeg path can change while it runs.

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "mediatools/tools.hpp"

namespace telvaro::thumbnail {

class Generator {
 public:
  // binary: path or name (looked up on PATH) of ffmpeg; dir: the thumbnail folder;
  // width: target width in pixels; count: images per video (1 when not above 0).
  Generator(std::string binary, std::string dir, std::int32_t width, std::int32_t count);

  // Replaces the ffmpeg path for the calls that start from now on.
  void set_binary(std::string path);
  // The longest the ffmpeg run of one call (all the images it makes of one video, up to four)
  // may take, for the calls that start from now on; a run still going then is killed and fails with
  // "ffmpeg: timed out after 120s (…)". Zero or negative: none.
  void set_time_limit(std::chrono::nanoseconds limit);

  // The path of image n (1 for any n below 2) of video `id`, joined to the folder and cleaned.
  std::string path(std::int64_t id, std::int32_t n) const;

  // Each call takes the priority ffmpeg runs at: generate and refresh are the scan's work and
  // run in the background by default (pages and streams come first), regenerate is a person's
  // request and runs as the server does. With `tools` (the scan's media helpers) the images are
  // made through them instead of by ffmpeg, as one set all the same: written under hidden names,
  // put in place only once all of them are made.

  // Makes the missing images of the video open as `video` and returns the path of image 1.
  // ffmpeg reads the video through that descriptor, never through a path that may name another
  // file by now. On a failure none of the missing images is made, the images already there
  // stay, and the failure is returned: "ffmpeg: <run failure> (<ffmpeg's output>)", or
  // "ffmpeg: no image written to <path> (…)" when ffmpeg ended well without making one.
  core::Result<std::string> generate(const core::Context& ctx, std::int64_t id, int video,
                                     double duration,
                                     core::Priority priority = core::Priority::background,
                                     mediatools::Tools* tools = nullptr);

  // Makes the video's first image anew and the further images that are missing; those still
  // there are kept. The new ones replace the old first image and fill the gaps only once all of
  // them are written: on a failure the images stay as they were. The images of a rebuild of
  // every video's previews.
  core::Result<std::string> refresh(const core::Context& ctx, std::int64_t id, int video,
                                    double duration,
                                    core::Priority priority = core::Priority::background,
                                    mediatools::Tools* tools = nullptr);

  // Makes the video's images anew and replaces its own (never those of another id), removing
  // further ones beyond the count. On a failure the old images stay as they were.
  core::Result<std::string> regenerate(const core::Context& ctx, std::int64_t id, int video,
                                       double duration,
                                       core::Priority priority = core::Priority::normal,
                                       mediatools::Tools* tools = nullptr);

  const std::string& dir() const { return dir_; }
  std::int32_t width() const { return width_; }
  std::int32_t count() const { return count_; }

 private:
  // Makes the images `numbers` of video `id` (through `tools`, else by ffmpeg, one run for each
  // four) and puts them in place once all of them are written; on a failure none of them is.
  core::Result<void> make(const core::Context& ctx, std::int64_t id, int video, double duration,
                          const std::vector<std::int32_t>& numbers, core::Priority priority,
                          mediatools::Tools* tools) const;
  // The numbers from `from` to `count` whose images are not on disk.
  std::vector<std::int32_t> missing(std::int64_t id, std::int32_t from) const;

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
