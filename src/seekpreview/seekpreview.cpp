/*
 * Turns a video's key frames into tiled JPEG sheets with a WebVTT track, and records the outcome
 * on disk under names built from the video's id, size and modification time. Maker::make()
 * prepares a work folder, run() fills it through ffmpeg and writes the track, and make() then
 * renames it into place or leaves a failure mark. Those names are the state shared between calls:
 * done() looks for the set or its mark, and the cleanups match by id prefix. The mutex covers the
 * ffmpeg path and the time limit, not the folder, so runs for one video must not overlap.
 */
#include "seekpreview/seekpreview.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/duration.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace telvaro::seekpreview {
namespace {

constexpr std::int64_t kFailureMemorySeconds = 24 * 60 * 60;
// 10 × 10 = 100. track() and run() both count sheets with it, so it has to agree with the tile
// filter's layout.
constexpr std::int32_t kTilesPerSheet = kColumns * kRows;
constexpr std::string_view kFramesName = "frames.txt";

std::string set_name(const Version& v) {
  return fmt::format("{}.{}", v.id, version_name(v));
}

// "00:01:05.000"
std::string vtt_time(double seconds) {
  // Rounding to whole milliseconds comes before the split, so 59.9996 s carries over to
  // 00:01:00.000 instead of showing 60 seconds. Hours are not wrapped: 360000 s gives
  // 100:00:00.000.
  const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// A path as part of an image2 output pattern, where "%" starts a number.
std::string pattern_literal(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Doubled, a percent sign is literal: "/a%20b" becomes "/a%%20b".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Reads from offset 0 with pread, so it does not matter where earlier reads or writes left the
// descriptor's position.
core::Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::from_errno(errno, "read frame list"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The frames ffmpeg's metadata filter listed, one "frame:N pts:… pts_time:…" line each.
std::int64_t count_frames(std::string_view list) {
  std::int64_t n = 0;
  for (std::size_t at = 0; at < list.size();) {
    // A last line without a line feed ends at the end of the list; at then passes the size and the
    // loop stops.
    const std::size_t end = std::min(list.find('\n', at), list.size());
    if (list.substr(at, end - at).starts_with("frame:")) ++n;
    at = end + 1;
  }
  return n;
}

void remove_tree(const std::string& path) {
  // With an error code the removal reports failures instead of throwing, and they are dropped
  // here. It takes plain files too, so failure marks go the same way as folders.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::string folder(std::string_view thumbnail_dir) {
  return core::clean_path(fmt::format("{}/seek", thumbnail_dir.empty() ? "." : thumbnail_dir));
}

std::string version_name(const Version& version) {
  return fmt::format("{}.{}", version.size, version.modified_at);
}

std::string set_dir(std::string_view dir, const Version& version) {
  return core::clean_path(fmt::format("{}/{}", dir.empty() ? "." : dir, set_name(version)));
}

// Tile 112 of 240×135 pixels is place 12 on sheet 2: column 2, row 1, so x=480 and y=135. Without
// tiles the result is the header alone.
std::string track(std::int64_t tiles, std::int32_t tile_width, std::int32_t tile_height,
                  double duration, std::string_view sheets) {
  std::string out = "WEBVTT\n";
  for (std::int64_t n = 0; n < tiles; ++n) {
    const double start = static_cast<double>(n) * kIntervalSeconds;
    if (n > 0 && duration > 0 && start >= duration) break;
    double end = start + kIntervalSeconds;
    const bool last = n + 1 == tiles || (duration > 0 && end >= duration);
    // The last cue is stretched or cut to the known length: three tiles of a 47 s video end with
    // 20 to 47 s, those of a 25 s video with 20 to 25 s. With duration 0 the cue keeps its full
    // ten seconds.
    if (last && duration > start) end = duration;
    const std::int64_t sheet = n / kTilesPerSheet + 1;
    const std::int64_t place = n % kTilesPerSheet;
    fmt::format_to(std::back_inserter(out), "\n{} --> {}\n{}{}.jpg#xywh={},{},{},{}\n",
                   vtt_time(start), vtt_time(end), sheets, sheet, place % kColumns * tile_width,
                   place / kColumns * tile_height, tile_width, tile_height);
    if (last) break;
  }
  return out;
}

core::Result<std::pair<std::int32_t, std::int32_t>> jpeg_size(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return core::fail(core::Error::from_errno(errno, "open", path));
  const core::Fd file(raw);
  const std::string data = TELVARO_TRY(read_fd(file.get()));
  // Through plain char, which may be signed, 0xFF could read as -1 and the marker comparisons
  // would fail.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) {
    return core::fail(fmt::format("{}: not a JPEG image", path));
  }
  // Segments follow the start marker, each "FF <marker> <length: 2 bytes>"; a frame header
  // (SOF0…SOF15 but DHT, JPG and DAC) holds the height and the width.
  for (std::size_t at = 2; at + 9 < data.size();) {
    if (byte(at) != 0xFF) break;
    const unsigned marker = byte(at + 1);
    // Extra FF bytes may pad the space before a marker; stepping over one at a time finds the real
    // marker.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Marker, length and one precision byte come first, so the height is at offset 5 and the
      // width at 7, high byte first: 05 46 is 1350. The loop's bound keeps offset 8 readable.
      const std::int32_t height = byte(at + 5) << 8 | byte(at + 6);
      const std::int32_t width = byte(at + 7) << 8 | byte(at + 8);
      return std::pair{width, height};
    }
    if (length < 2) break;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    at += 2 + length;
  }
  return core::fail(fmt::format("{}: no frame header", path));
}

void remove(const std::string& dir, std::int64_t id) {
  // "<id>." begins the video's own sets and failure marks, ".<id>." its unfinished ones; the dot
  // keeps video 1 from taking those of video 10.
  const std::string own = fmt::format("{}.", id);
  const std::string unfinished = fmt::format(".{}.", id);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(own) || name.starts_with(unfinished)) remove_tree(it->path().string());
  }
}

Maker::Maker(std::string binary, std::string dir, std::int32_t width)
    : binary_(std::move(binary)), dir_(std::move(dir)), width_(width > 0 ? width : 240) {}

void Maker::set_binary(std::string path) {
  std::lock_guard lock(mu_);
  binary_ = std::move(path);
}

void Maker::set_time_limit(std::chrono::nanoseconds per_ten_minutes) {
  std::lock_guard lock(mu_);
  per_ten_minutes_ = per_ten_minutes;
}

std::string Maker::set_dir(const Version& version) const {
  // The qualifier is needed because the member of the same name hides the free function.
  return seekpreview::set_dir(dir_, version);
}

bool Maker::done(const Version& version) const {
  struct stat st {};
  const std::string set = set_dir(version);
  // A folder under the final name is enough, since make() renames it there only after run() has
  // succeeded.
  if (::stat(set.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return ::stat((set + ".failed").c_str(), &st) == 0 &&
         core::unix_now() - st.st_mtime < kFailureMemorySeconds;
}

core::Result<void> Maker::run(const core::Context& ctx, const Version& version, int video,
                              double duration, const std::string& work) {
  std::string binary;
  std::chrono::nanoseconds limit{};
  {
    // Copied under the lock and used after it, so the setters need not wait for a whole ffmpeg
    // run; a change applies from the next run.
    std::lock_guard lock(mu_);
    binary = binary_;
    limit = per_ten_minutes_;
  }
  const std::string frames_path = work + "/" + std::string(kFramesName);
  const int raw = ::open(frames_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0)
    return core::fail(core::Error::from_errno(errno, "seek previews: open", frames_path));
  const core::Fd frames(raw);
  // The frame list is written through a descriptor: a thumbnail folder whose path holds a
  // character of the filter syntax (":", ",", "'") cannot break the filter chain.
  const std::string filter = fmt::format(
      "setpts=PTS-STARTPTS,fps=1/{}:eof_action=pass,metadata=mode=add:key=seek:value=1,"
      "metadata=mode=print:file={},scale={}:-2,tile={}x{}",
      kIntervalSeconds, core::descriptor_operand(1), width_, kColumns, kRows);
  // In the filter, the added "seek" entry makes the print step list each frame, as frames without
  // metadata would be passed over. Listing after fps and before tile counts tiles, not decoded
  // frames or sheets.
  core::Command command{binary,
                        {"-hide_banner",
                         "-nostdin",
                         "-loglevel",
                         "error",
                         "-skip_frame",
                         "nokey",
                         "-i",
                         core::descriptor_operand(0),
                         "-map",
                         "0:v:0",
                         "-an",
                         "-sn",
                         "-dn",
                         "-vf",
                         filter,
                         "-q:v",
                         "5",
                         "-f",
                         "image2",
                         "-start_number",
                         "1",
                         core::file_operand(pattern_literal(work) + "/%d.jpg")}};
  if (limit > std::chrono::nanoseconds::zero()) {
    // Each started ten minutes counts: 1500 s gives 3 times the limit. An unknown duration of 0
    // still gets one share.
    const double tens = std::max(1.0, std::ceil(duration / 600));
    command.time_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limit * tens);
  }
  // Made when the machine is idle: pages and streams keep the processor and the disk.
  command.priority = core::Priority::background;
  // The order is fixed by the operands above: 0 is the video ffmpeg reads, 1 the frame list it
  // writes.
  command.descriptors = {video, frames.get()};
  command.diagnostic_limit = core::kDiagnosticLimit;
  const auto result = core::run_process(ctx, command);
  if (!result.ok()) {
    return core::fail(result.failure->reword(
        fmt::format("ffmpeg: {} ({})", result.failure->message(), result.output)));
  }
  // The list tells how many tiles are real; the sheets cannot, because the last one is filled up
  // with blank tiles. It is deleted next so that it does not end up in the published set.
  const std::int64_t tiles = count_frames(TELVARO_TRY(read_fd(frames.get())));
  ::unlink(frames_path.c_str());
  if (tiles == 0) return core::fail("seek previews: no picture in the video");
  // Rounded up: 200 tiles need 2 sheets, 201 need 3. The track will name each of them, so each
  // must exist and hold data.
  const std::int64_t sheets = (tiles + kTilesPerSheet - 1) / kTilesPerSheet;
  for (std::int64_t n = 1; n <= sheets; ++n) {
    struct stat st {};
    const std::string sheet = fmt::format("{}/{}.jpg", work, n);
    if (::stat(sheet.c_str(), &st) != 0 || st.st_size == 0) {
      return core::fail(
          fmt::format("seek previews: sheet {} of {} not written ({})", n, sheets, result.output));
    }
  }
  // The tile height follows from the video's shape, so it is measured: a sheet of 2400×1350 has
  // tiles of 240×135. The first sheet stands for all, as they share one size. A remainder would
  // shift the rectangles in the track.
  const auto [width, height] = TELVARO_TRY(jpeg_size(work + "/1.jpg"));
  if (width % kColumns != 0 || height % kRows != 0 || width == 0 || height == 0) {
    return core::fail(fmt::format("seek previews: sheet of {}x{} pixels", width, height));
  }
  auto vtt = TELVARO_TRY(
      core::ReplacingFile::create(work + "/" + std::string(kTrackName), 0666, ".track-", ".vtt"));
  TELVARO_TRY(vtt.write(track(tiles, width / kColumns, height / kRows, duration,
                              fmt::format("seek/{}/", version_name(version)))));
  TELVARO_TRY(vtt.commit());
  return {};
}

core::Result<void> Maker::make(const core::Context& ctx, const Version& version, int video,
                               double duration) {
  TELVARO_TRY(core::make_dirs(dir_.empty() ? "." : dir_, 0755));
  const std::string target = set_dir(version);
  // What a run of this video that the program's end cut short left behind. One pass makes the
  // sets, one video at a time, so no other run of this video is under way.
  const std::string unfinished = fmt::format(".{}.", version.id);
  std::error_code listed;
  for (auto it = std::filesystem::directory_iterator(dir_.empty() ? "." : dir_, listed);
       !listed && it != std::filesystem::directory_iterator(); it.increment(listed)) {
    if (it->path().filename().string().starts_with(unfinished)) remove_tree(it->path().string());
  }
  // The work folder lies beside the target, which keeps the rename within one directory. Its
  // leading dot keeps it out of done() and of the cleanup below.
  std::string work =
      core::clean_path(fmt::format("{}/.{}.XXXXXX", dir_.empty() ? "." : dir_, version.id));
  if (::mkdtemp(work.data()) == nullptr) {
    return core::fail(core::Error::from_errno(errno, "seek previews: mkdtemp", work));
  }
  ::chmod(work.c_str(), 0755);
  auto made = run(ctx, version, video, duration, work);
  if (!made) {
    remove_tree(work);
    // A cancelled run is no failure of the file: the next pass makes it.
    if (!ctx.cancelled()) {
      // Problems with the mark are ignored, since the caller needs the original error; without a
      // mark, done() simply does not hold the video back.
      if (auto mark = core::ReplacingFile::create(target + ".failed", 0644, ".fail-")) {
        (void)mark->write(made.error().message());
        (void)mark->commit();
      }
    }
    return made;
  }
  // The whole set appears at once. Another set of the same version already there (made by a
  // run that raced this one) is as good as this one.
  if (::rename(work.c_str(), target.c_str()) != 0) {
    // Saved first, because removing the work folder may overwrite errno.
    const int error = errno;
    remove_tree(work);
    if (error != EEXIST && error != ENOTEMPTY) {
      return core::fail(core::Error::from_errno(error, "seek previews: rename", target));
    }
  }
  (void)core::sync_folder(dir_.empty() ? "." : dir_);
  // The sets of earlier versions of the file, and failure marks, go.
  const std::string keep = set_name(version);
  // Reached only after success, so a failed attempt leaves older sets in place. A failure mark of
  // this same version begins with the id too but differs from the set's name, so it is removed as
  // well.
  const std::string own = fmt::format("{}.", version.id);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir_.empty() ? "." : dir_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(own) && name != keep) remove_tree(it->path().string());
  }
  return {};
}

}  // namespace telvaro::seekpreview
