#pragma once
// The media tools as external programs: ffprobe once per probe, ffmpeg once per set of images.

#include <chrono>
#include <mutex>
#include <string>

#include "core/process.hpp"
#include "mediatools/tools.hpp"

namespace telvaro::mediatools {

struct ProgramPaths {
  std::string ffprobe = "ffprobe";  // a path, or a name looked up on PATH
  std::string ffmpeg = "ffmpeg";
  // The longest one probe and one image may take; zero or negative: no limit.
  std::chrono::nanoseconds probe_limit{};
  std::chrono::nanoseconds still_limit{};                // for one call of stills: one ffmpeg run
  core::Priority priority = core::Priority::background;  // what the ffmpeg of stills runs at
};

// Safe to call from many threads at once; `set` changes the paths for the calls that start
// from then on.
class Programs final : public Tools {
 public:
  explicit Programs(ProgramPaths paths = {}) : paths_(std::move(paths)) {}

  void set(ProgramPaths paths);
  ProgramPaths paths() const;

  // metadata::probe with the ffprobe path and limit.
  core::Result<metadata::MediaInfo> probe(const core::Context& ctx, int file,
                                          const std::string& path) override;
  // One ffmpeg run for all the stills: one input per still, each opened anew from the
  // descriptor and seeking before it is read (so each is decoded only around its own position),
  // one output per input. Starting ffmpeg (and its libraries) costs more than the stills
  // themselves, so one run is less than half the time of one run each. Failures: "ffmpeg: <run
  // failure> (<ffmpeg's output>)", or "ffmpeg: no image written to <target> (…)" for a run that
  // succeeded without writing one; what the files hold then is of no use.
  core::Result<void> stills(const core::Context& ctx, int video, std::span<const Still> stills,
                            std::int32_t width) override;

 private:
  mutable std::mutex mu_;
  ProgramPaths paths_;  // guarded by mu_
};

}  // namespace telvaro::mediatools
