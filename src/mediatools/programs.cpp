#include "mediatools/programs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"

namespace telvaro::mediatools {

void Programs::set(ProgramPaths paths) {
  std::lock_guard lock(mu_);
  paths_ = std::move(paths);
}

ProgramPaths Programs::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

core::Result<metadata::MediaInfo> Programs::probe(const core::Context& ctx, int file,
                                                  const std::string& path) {
  const ProgramPaths now = paths();
  return metadata::probe(ctx, now.ffprobe, file, path, now.probe_limit);
}

core::Result<void> Programs::stills(const core::Context& ctx, int video,
                                    std::span<const Still> stills, std::int32_t width) {
  const ProgramPaths now = paths();
  // A single frame gains nothing from decoding threads, which only add a copy of the decoder's
  // memory each.
  core::Command command{now.ffmpeg, {"-hide_banner", "-loglevel", "error"}};
  for (const Still& still : stills) {
    command.args.insert(command.args.end(),
                        {"-threads", "1", "-ss", fmt::format("{:.2f}", still.position), "-i",
                         core::descriptor_operand(0)});
  }
  command.args.emplace_back("-y");
  for (std::size_t i = 0; i < stills.size(); ++i) {
    // The picture of the video, never a cover picture stored beside it as a video stream.
    command.args.insert(command.args.end(), {"-map", fmt::format("{}:V:0", i), "-frames:v", "1",
                                             "-vf", fmt::format("scale={}:-2", width), "-q:v", "3",
                                             core::file_operand(stills[i].path)});
  }
  command.time_limit = now.still_limit;
  command.descriptors = {video};
  command.diagnostic_limit = core::kDiagnosticLimit;
  command.priority = now.priority;
  auto run = core::run_process(ctx, command);
  if (!run.ok()) {
    return core::fail(
        run.failure->reword(fmt::format("ffmpeg: {} ({})", run.failure->message(), run.output)));
  }
  // ffmpeg ends with status 0 also when it found no frame at a position and wrote nothing.
  for (const Still& still : stills) {
    struct stat st {};
    if (::stat(still.path.c_str(), &st) != 0 || st.st_size == 0) {
      return core::fail(fmt::format("ffmpeg: no image written to {} ({})",
                                    still.name.empty() ? still.path : still.name, run.output));
    }
  }
  return {};
}

}  // namespace telvaro::mediatools
