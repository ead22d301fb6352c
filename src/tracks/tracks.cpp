#include "tracks/tracks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace telvaro::tracks {
namespace {

constexpr std::array<std::string_view, 6> kTextCodecs{"subrip", "ass",      "ssa",
                                                      "webvtt", "mov_text", "text"};
constexpr std::array<std::string_view, 4> kPictureCodecs{"hdmv_pgs_subtitle", "dvb_subtitle",
                                                         "dvd_subtitle", "xsub"};
bool in(std::string_view codec, std::span<const std::string_view> codecs) {
  for (auto c : codecs) {
    if (c == codec) return true;
  }
  return false;
}

// Removes the files of `dir` whose names `doomed` picks; failures are ignored.
template <class Pick>
void remove_where(const std::string& dir, Pick doomed) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (doomed(name)) ::unlink(it->path().c_str());
  }
}

}  // namespace

Kind kind_of(std::string_view codec) {
  const std::string c = core::ascii_lower(codec);
  if (in(c, kTextCodecs)) return Kind::text;
  if (in(c, kPictureCodecs)) return Kind::picture;
  return Kind::other;
}

std::string cache_dir(std::string_view thumbnail_dir) {
  return core::clean_path(fmt::format("{}/subtitles", thumbnail_dir.empty() ? "." : thumbnail_dir));
}

void remove_cached(const std::string& dir, std::int64_t id) {
  // "<id>." begins the video's own cache files and ".<id>." its unfinished ones; the dot keeps
  // video 1 from taking those of video 10.
  const std::string own = fmt::format("{}.", id);
  const std::string unfinished = fmt::format(".{}.", id);
  remove_where(dir, [&](std::string_view name) {
    return (name.starts_with(own) || name.starts_with(unfinished)) && name.ends_with(".vtt");
  });
}

Cache::Cache(std::string dir) : dir_(std::move(dir)) {}

std::string Cache::path(const TrackKey& key) const {
  return core::clean_path(fmt::format("{}/{}.{}.{}.{}.vtt", dir_.empty() ? "." : dir_, key.video_id,
                                      key.stream, key.size, key.modified));
}

std::size_t Cache::waiting(const TrackKey& key) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(path(key));
  return it == flights_.end() ? 0 : it->second->waiting;
}

core::Result<Cached> Cache::get(const core::Context& ctx, const Tool& tool, const TrackKey& key,
                                int video) {
  const std::string target = path(key);
  // A cache file is only ever renamed into place complete, so one that exists is done.
  if (core::path_exists(target)) return Cached{target, false};
  // A request that goes away stops waiting for someone else's extraction.
  auto wake = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    TELVARO_TRY(ctx.check());
    auto it = flights_.find(target);
    if (it == flights_.end()) {
      // Looked at again under the lock: an extraction may have ended since.
      if (core::path_exists(target)) return Cached{target, false};
      auto flight = std::make_shared<Flight>();
      flights_.emplace(target, flight);
      lock.unlock();
      auto extracted = extract(ctx, tool, key, video, target);
      lock.lock();
      flight->done = true;
      if (!extracted) {
        flight->failure = extracted.error();
        flight->abandoned = ctx.cancelled();
      }
      flights_.erase(target);
      changed_.notify_all();
      if (!extracted) return core::fail(extracted.error());
      return Cached{target, true};
    }
    auto flight = it->second;
    ++flight->waiting;
    changed_.wait(lock, [&] { return flight->done || ctx.cancelled(); });
    --flight->waiting;
    if (!flight->done) return core::fail(*ctx.err());
    // Its own request went away: the extraction is this request's to do.
    if (flight->abandoned) continue;
    if (flight->failure) return core::fail(*flight->failure);
    return Cached{target, false};
  }
}

core::Result<void> Cache::extract(const core::Context& ctx, const Tool& tool, const TrackKey& key,
                                  int video, const std::string& target) const {
  TELVARO_TRY(core::make_dirs(dir_.empty() ? "." : dir_, 0755));
  // Written under a hidden name of its own first: a failed, killed or cancelled run leaves no
  // file that could pass for a finished one.
  auto file = TELVARO_TRY(core::ReplacingFile::create(
      target, 0600, fmt::format(".{}.{}.", key.video_id, key.stream), ".vtt"));
  core::Command command{
      tool.ffmpeg,
      {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", core::descriptor_operand(0), "-map",
       fmt::format("0:{}", key.stream), "-f", "webvtt", "-y", core::file_operand(file.path())}};
  // ffmpeg may complain of every damaged frame and still write the track; its complaint
  // says why only when it fails, and then its start and end are what tells.
  command.diagnostic_limit = core::kDiagnosticLimit;
  command.time_limit = tool.time_limit;
  command.descriptors = {video};
  auto run = core::run_process(ctx, command);
  if (!run.ok()) {
    return core::fail(run.failure->reword(
        fmt::format("ffmpeg: {} ({})", run.failure->message(), core::trim(run.output))));
  }
  // On disk before it is named as done (the commit flushes it), so that a crash right after
  // cannot leave an empty file under the finished name.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || st.st_size == 0) {
    return core::fail(fmt::format("ffmpeg: no subtitles written ({})", core::trim(run.output)));
  }
  TELVARO_TRY(file.commit());
  // The file has changed since the tracks cached before were extracted: they are no use now.
  const std::string own = fmt::format("{}.", key.video_id);
  const std::string version = fmt::format(".{}.{}.vtt", key.size, key.modified);
  remove_where(dir_.empty() ? "." : dir_, [&](std::string_view name) {
    return name.starts_with(own) && name.ends_with(".vtt") && !name.ends_with(version);
  });
  return {};
}

}  // namespace telvaro::tracks
