#include "thumbnail/thumbnail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "mediatools/programs.hpp"

namespace telvaro::thumbnail {
namespace {

// The most images one ffmpeg run makes.
constexpr std::size_t kImagesPerRun = 4;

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

core::Result<void> Generator::make(const core::Context& ctx, std::int64_t id, int video,
                                   double duration, const std::vector<std::int32_t>& numbers,
                                   core::Priority priority, mediatools::Tools* tools) const {
  if (numbers.empty()) return {};
  // Every image is written under a hidden name of its own, and only when all of them are made
  // do they take their places: a failed run (a broken file, a full disk, the time limit, a
  // stopped scan) leaves neither a half image, which would pass for a finished one on every
  // later run, nor part of a new set beside the old one. The temporaries go with `made`.
  std::vector<core::ReplacingFile> made;
  made.reserve(numbers.size());
  for (std::int32_t n : numbers) made.push_back(TELVARO_TRY(reserve_name(id, n, path(id, n))));
  std::vector<mediatools::Still> stills;
  stills.reserve(made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    stills.push_back({seek_position(duration, numbers[i], count_), made[i].fd(), made[i].path(),
                      made[i].target()});
  }
  mediatools::ProgramPaths paths;
  {
    std::shared_lock lock(mu_);
    paths.ffmpeg = binary_;
    paths.still_limit = time_limit_;
  }
  paths.priority = priority;
  mediatools::Programs programs(std::move(paths));
  mediatools::Tools& maker = tools != nullptr ? *tools : programs;
  // Each input of a run holds a decoder of its own, and a large video's takes tens of megabytes:
  // a long list of images (a high configured count) is made a few at a time.
  const std::span<const mediatools::Still> all(stills);
  for (std::size_t at = 0; at < all.size(); at += kImagesPerRun) {
    TELVARO_TRY(maker.stills(ctx, video, all.subspan(at, std::min(kImagesPerRun, all.size() - at)),
                             width_));
  }
  for (auto& image : made) TELVARO_TRY(image.commit());
  return {};
}

std::vector<std::int32_t> Generator::missing(std::int64_t id, std::int32_t from) const {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = from; n <= count_; ++n) {
    if (!core::path_exists(path(id, n))) numbers.push_back(n);
  }
  return numbers;
}

core::Result<std::string> Generator::generate(const core::Context& ctx, std::int64_t id, int video,
                                              double duration, core::Priority priority,
                                              mediatools::Tools* tools) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  TELVARO_TRY(make(ctx, id, video, duration, missing(id, 1), priority, tools));
  return path(id, 1);
}

core::Result<std::string> Generator::refresh(const core::Context& ctx, std::int64_t id, int video,
                                             double duration, core::Priority priority,
                                             mediatools::Tools* tools) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  std::vector<std::int32_t> numbers = missing(id, 2);
  numbers.insert(numbers.begin(), 1);
  TELVARO_TRY(make(ctx, id, video, duration, numbers, priority, tools));
  return path(id, 1);
}

core::Result<std::string> Generator::regenerate(const core::Context& ctx, std::int64_t id,
                                                int video, double duration, core::Priority priority,
                                                mediatools::Tools* tools) {
  TELVARO_TRY(core::make_dirs(dir_, 0755));
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = 1; n <= count_; ++n) numbers.push_back(n);
  TELVARO_TRY(make(ctx, id, video, duration, numbers, priority, tools));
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
