#pragma once
// How a scan reads the facts of a video and makes its preview images: the one interface the
// scan and the preview generator call, with two ways behind it, ffprobe and ffmpeg run once per
// call (Programs) and the long-running media helper (HelperTools). Both read the file the
// caller opened, never a path, and both give the same values and images.

#include <cstdint>
#include <span>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "metadata/metadata.hpp"

namespace telvaro::mediatools {

// One preview image to make: where in the video, and the file it goes into, made and opened for
// writing by the caller (empty). The caller names and renames it; a tool only fills it.
struct Still {
  double position = 0;  // seconds
  int fd = -1;
  std::string path;  // for a program that writes the file by its name
  std::string name;  // what a failure calls it (the image it will become); `path` when empty
};

class Tools {
 public:
  virtual ~Tools() = default;

  // The facts of the video open as `file`, named `path` in failures: "ffprobe <path>: …".
  virtual core::Result<metadata::MediaInfo> probe(const core::Context& ctx, int file,
                                                  const std::string& path) = 0;
  // Writes every still of the video open as `video`, scaled to `width` (the height even and
  // keeping the aspect ratio), as JPEG. On a failure ("ffmpeg: …") what the files hold is of no
  // use: the caller removes them.
  virtual core::Result<void> stills(const core::Context& ctx, int video,
                                    std::span<const Still> stills, std::int32_t width) = 0;
};

}  // namespace telvaro::mediatools
