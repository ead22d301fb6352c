#include "thumbnail/thumbnail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace telvaro::thumbnail {
namespace {

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `name` is "<id>-<n>.jpg" for a whole number n above `count`, written as `path` writes
// it (no sign, no leading zero).
bool is_further_image(std::string_view name, std::string_view prefix, std::int32_t count) {
  if (!name.starts_with(prefix) || !name.ends_with(".jpg")) return false;
  std::string_view n = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (n.empty() || n.front() == '0' || !all_digits(n)) return false;
  if (n.size() > 9) return true;  // more digits than any count has
  std::int32_t number = 0;
  std::from_chars(n.data(), n.data() + n.size(), number);
  return number > count;
}

// The replacement of image n of video `id` at `target`, made under a hidden name of its own
// with the mode ffmpeg gives the images it creates: 0666 less the umask, which the kernel
// applies. The umask itself is never read by changing it: it belongs to the whole process, and
// a file another thread created meanwhile (a database journal, a poster) would get the changed
// one.
core::Result<core::ReplacingFile> reserve_name(std::int64_t id, std::int32_t n,
                                               const std::string& target) {
  return core::ReplacingFile::create(target, 0666, fmt::format(".{}-{}-", id, n), ".jpg");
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
  time_limit_ = limit;
}

std::string Generator::path(std::int64_t id, std::int32_t n) const {
  std::string name = n <= 1 ? fmt::format("{}.jpg", id) : fmt::format("{}-{}.jpg", id, n);
  return (std::filesystem::path(dir_) / name).lexically_normal().string();
}

double preview_span(double duration, double video_duration) {
  return video_duration > 0 && video_duration < duration ? video_duration : duration;
}

double seek_position(double duration, std::int32_t n, std::int32_t count) {
  double at = duration * n / (count + 1);
  // A still is taken at least one second in, past black lead-in frames; but a video that is
  // known to be no longer than that second has no frame there, so its own positions are kept.
  bool short_video = duration > 0 && duration <= 1;
  if (at < 1 && !short_video) at = 1;
  return at;
}

core::Result<void> Generator::make(const core::Context& ctx, int video, double duration,
                                   std::int32_t n, const std::string& output) const {
  std::string binary;
  std::chrono::nanoseconds time_limit{};
  {
    std::shared_lock lock(mu_);
    binary = binary_;
    time_limit = time_limit_;
  }
  core::Command command{
      binary,
      {"-hide_banner", "-loglevel", "error", "-ss",
       fmt::format("{:.2f}", seek_position(duration, n, count_)), "-i", core::descriptor_operand(0),
       "-frames:v", "1", "-vf", fmt::format("scale={}:-2", width_), "-q:v", "3", "-y",
       core::file_operand(output)}};
  command.time_limit = time_limit;
  command.descriptors = {video};
  command.diagnostic_limit = core::kDiagnosticLimit;
  auto run = core::run_process(ctx, command);
  if (!run.ok()) {
    // A failed, killed or cancelled run may have left part of the image (a full disk, a stopped
    // scan); kept, it would pass for a finished one on every later run.
    ::unlink(output.c_str());
    return core::fail(
        run.failure->reword(fmt::format("ffmpeg: {} ({})", run.failure->message(), run.output)));
  }
  // ffmpeg ends with status 0 also when it found no frame at the position and wrote nothing.
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(output.c_str());
    return core::fail(fmt::format("ffmpeg: no image written to {} ({})", output, run.output));
  }
  return {};
}

core::Result<std::string> Generator::generate(const core::Context& ctx, std::int64_t id, int video,
                                              double duration) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  for (std::int32_t n = 1; n <= count_; ++n) {
    std::string image = path(id, n);
    if (core::path_exists(image)) continue;
    // The name was free before this run, so a failed run removes what it wrote there.
    TELVARO_TRY(make(ctx, video, duration, n, image));
  }
  return path(id, 1);
}

core::Result<std::string> Generator::refresh(const core::Context& ctx, std::int64_t id, int video,
                                             double duration) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  // The new first image is made under a hidden name and replaces the old one only once it is
  // written: a full disk or a broken file leaves the old one shown.
  auto first = TELVARO_TRY(reserve_name(id, 1, path(id, 1)));
  TELVARO_TRY(make(ctx, video, duration, 1, first.path()));
  TELVARO_TRY(first.commit());
  return generate(ctx, id, video, duration);
}

core::Result<std::string> Generator::regenerate(const core::Context& ctx, std::int64_t id,
                                                int video, double duration) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  // Every new image is made under a hidden name of its own first, and only when all of them
  // are done do they replace the old ones: a failure (a full disk, a broken file, a time limit)
  // leaves the old images as they were.
  std::vector<core::ReplacingFile> made;
  for (std::int32_t n = 1; n <= count_; ++n) {
    made.push_back(TELVARO_TRY(reserve_name(id, n, path(id, n))));
    TELVARO_TRY(make(ctx, video, duration, n, made.back().path()));
  }
  for (auto& image : made) TELVARO_TRY(image.commit());
  // Further images beyond the current count (made when more were wanted) go; those of other
  // videos never do. Failures to delete are ignored.
  const std::string prefix = fmt::format("{}-", id);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_.empty() ? "." : dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_further_image(name, prefix, count_)) ::unlink(it->path().c_str());
  }
  return path(id, 1);
}

}  // namespace telvaro::thumbnail
