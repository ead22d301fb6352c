#include "thumbnail/thumbnail.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace telvaro::thumbnail {
namespace {

// Whether `name` is "<id>-<n>.jpg" for a whole number n of 2 or more, written as `path` writes it
// (no sign, no leading zero).
bool is_further_image(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".jpg")) return false;
  std::string_view n = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (n.empty() || n.front() == '0') return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  return n != "1";
}

}  // namespace

Generator::Generator(std::string binary, std::string dir, std::int32_t width, std::int32_t count)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      width_(width),
      count_(count > 0 ? count : 1) {}

void Generator::set_binary(std::string path) {
  std::unique_lock lock(mu_);
  binary_ = std::move(path);
}

void Generator::set_time_limit(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  time_limit_ = std::max(limit, std::chrono::nanoseconds::zero());
}

std::string Generator::path(std::int64_t id, std::int32_t n) const {
  std::string name = n <= 1 ? fmt::format("{}.jpg", id) : fmt::format("{}-{}.jpg", id, n);
  return (std::filesystem::path(dir_) / name).lexically_normal().string();
}

double seek_position(double duration, std::int32_t n, std::int32_t count) {
  double at = duration * n / (count + 1);
  // A still is taken at least one second in, past black lead-in frames; but a video that is
  // known to be no longer than that second has no frame there, so its own positions are kept.
  bool short_video = duration > 0 && duration <= 1;
  if (at < 1 && !short_video) at = 1;
  return at;
}

core::Result<std::string> Generator::generate(const core::Context& ctx, std::int64_t id,
                                              const std::string& video_path, double duration) {
  std::string binary;
  std::chrono::nanoseconds time_limit{};
  {
    std::shared_lock lock(mu_);
    binary = binary_;
    time_limit = time_limit_;
  }
  TELVARO_TRY(core::make_dirs(dir_, 0755));

  for (std::int32_t n = 1; n <= count_; ++n) {
    std::string image = path(id, n);
    if (core::path_exists(image)) continue;
    core::Command command{
        binary,
        {"-hide_banner", "-loglevel", "error", "-ss",
         fmt::format("{:.2f}", seek_position(duration, n, count_)), "-i",
         core::file_operand(video_path), "-frames:v", "1", "-vf",
         fmt::format("scale={}:-2", width_), "-q:v", "3", "-y", core::file_operand(image)}};
    command.time_limit = time_limit;
    auto run = core::run_process(ctx, command);
    if (!run.ok()) {
      // A failed, killed or cancelled run may have left part of the image; kept, it would pass
      // for a finished one on every later run. The name was free before this run.
      ::unlink(image.c_str());
      return core::fail(
          run.failure->reword(fmt::format("ffmpeg: {} ({})", run.failure->message(), run.output)));
    }
    // ffmpeg ends with status 0 also when it found no frame at the position and wrote nothing.
    if (!core::path_exists(image)) {
      return core::fail(fmt::format("ffmpeg: no image written to {} ({})", image, run.output));
    }
  }
  return path(id, 1);
}

core::Result<std::string> Generator::regenerate(const core::Context& ctx, std::int64_t id,
                                                const std::string& video_path, double duration) {
  // Failures to delete are ignored: `generate` reports what really matters.
  ::unlink(path(id, 1).c_str());
  std::string prefix = fmt::format("{}-", id);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_.empty() ? "." : dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_further_image(name, prefix)) ::unlink(it->path().c_str());
  }
  return generate(ctx, id, video_path, duration);
}

}  // namespace telvaro::thumbnail
