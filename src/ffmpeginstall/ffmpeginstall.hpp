#pragma once
// Installing ffmpeg and ffprobe from the settings page. An installer needs a build of the two
// programs for the host; this one has none for Linux, so it refuses at once and leaves the
// disk alone. Users install the distribution's ffmpeg package instead.

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace telvaro::ffmpeginstall {

// Where the two installed programs are.
struct Installed {
  std::string ffmpeg_path;
  std::string ffprobe_path;
};

// Whether this build can install the programs at all; the settings page offers the installer
// only where it can.
inline constexpr bool kAvailable = false;

// The failure every installation ends with on this platform.
inline constexpr std::string_view kUnsupported =
    "automatic installation is currently only available on Windows";

// Installs both programs into the folder `target`. Here: fails with kUnsupported without
// creating, reading or writing anything.
core::Result<Installed> install(const core::Context& ctx, const std::string& target);

}  // namespace telvaro::ffmpeginstall
