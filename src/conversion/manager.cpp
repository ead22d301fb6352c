// The conversions: ffmpeg runs, the cutting of their output into segments, the waits for
// segments, and the limits (how many, how long unused, how much disk).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "conversion/conversion.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace telvaro::conversion {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A request for a segment at most this many after the one ffmpeg writes waits for it; one
// further away starts ffmpeg anew there.
constexpr int kNear = 3;
// ffmpeg runs at most this many segments ahead of the player's last request, then waits (its
// output is not read), so a fast remux does not fill the disk with what nobody watches.
constexpr int kAhead = 8;
// A request gives up when its conversion has finished no segment for this long.
constexpr auto kStallLimit = std::chrono::seconds(60);
// Fragment times and the key frame times of the plan differ by rounding only.
constexpr double kTolerance = 0.002;

std::string folder_name(std::int64_t id, Mode mode, const std::optional<std::int32_t>& audio) {
  return fmt::format("{}.{}.{}", id, mode_name(mode),
                     audio ? std::to_string(*audio) : std::string("none"));
}

std::string segment_name(int n) {
  return n == kInit ? std::string("init.mp4") : fmt::format("{}.m4s", n);
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The boxes directly inside `data` (a box's payload), as type and payload.
template <class Fn>
void each_box(std::string_view data, const Fn& fn) {
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    std::uint64_t size = be32(p);
    std::size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) return;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (size < header || size > data.size() - at) return;
    fn(data.substr(at + 4, 4), data.substr(at + header, size - header));
    at += size;
  }
}

// The video track of an init segment: its id and time scale (the first track; ffmpeg is
// given the video stream first).
struct VideoTrack {
  std::uint32_t id = 0;
  std::uint32_t timescale = 0;
};

VideoTrack video_track(std::string_view moov) {
  VideoTrack track;
  bool first = true;
  each_box(moov, [&](std::string_view type, std::string_view trak) {
    if (type != "trak" || !first) return;
    first = false;
    each_box(trak, [&](std::string_view t, std::string_view body) {
      const auto* p = reinterpret_cast<const unsigned char*>(body.data());
      if (t == "tkhd" && body.size() >= 24) {
        track.id = be32(p + (p[0] == 1 ? 20 : 12));
      } else if (t == "mdia") {
        each_box(body, [&](std::string_view m, std::string_view mdhd) {
          const auto* q = reinterpret_cast<const unsigned char*>(mdhd.data());
          if (m == "mdhd" && mdhd.size() >= 24) track.timescale = be32(q + (q[0] == 1 ? 20 : 12));
        });
      }
    });
  });
  return track;
}

// The composition offset of a track run's first sample (0 when the run has none).
std::int64_t first_offset(std::string_view trun) {
  if (trun.size() < 8) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(trun.data());
  const std::uint32_t flags = be32(p) & 0xffffff;
  if ((flags & 0x800) == 0 || be32(p + 4) == 0) return 0;
  std::size_t at = 8;
  if (flags & 0x1) at += 4;  // data offset
  if (flags & 0x4) at += 4;  // first sample's flags
  if (flags & 0x100) at += 4;
  if (flags & 0x200) at += 4;
  if (flags & 0x400) at += 4;
  if (trun.size() < at + 4) return 0;
  const std::uint32_t offset = be32(p + at);
  // Signed in version 1, unsigned in version 0.
  return p[0] == 1 ? static_cast<std::int32_t>(offset) : static_cast<std::int64_t>(offset);
}

// The presentation time of the first sample of `track` in a moof (its decode time and
// composition offset), in the track's time scale.
std::optional<std::int64_t> fragment_time(std::string_view moof, std::uint32_t track) {
  std::optional<std::int64_t> time;
  each_box(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf") return;
    std::optional<std::uint32_t> id;
    std::optional<std::int64_t> decode;
    std::int64_t offset = 0;
    bool first_run = true;
    each_box(traf, [&](std::string_view t, std::string_view body) {
      const auto* p = reinterpret_cast<const unsigned char*>(body.data());
      if (t == "tfhd" && body.size() >= 8) id = be32(p + 4);
      if (t == "tfdt" && body.size() >= 8) {
        decode =
            static_cast<std::int64_t>(p[0] == 1 && body.size() >= 12 ? be64(p + 4) : be32(p + 4));
      }
      if (t == "trun" && first_run) {
        offset = first_offset(body);
        first_run = false;
      }
    });
    if (id == track && decode) time = *decode + offset;
  });
  return time;
}

// Reads a byte stream exactly.
class Reader {
 public:
  explicit Reader(core::Fd fd) : fd_(std::move(fd)) {}
  // false at the end of the stream (or a failed read) before `n` bytes.
  bool read(char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd_.get(), out, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void close() { fd_.reset(); }
  // Moves up to `n` bytes from the stream into the file `out` without copying them through
  // this process; how many it moved (fewer when splicing is refused or the stream ends).
  std::uint64_t splice_to(int out, std::uint64_t n) {
    std::uint64_t moved = 0;
    while (moved < n) {
      const ssize_t got = ::splice(
          fd_.get(), nullptr, out, nullptr,
          static_cast<std::size_t>(std::min<std::uint64_t>(n - moved, 1 << 20)), SPLICE_F_MOVE);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      moved += static_cast<std::uint64_t>(got);
    }
    return moved;
  }

 private:
  core::Fd fd_;
};

// Writes a whole file under its name once complete (the folder is a working copy: nothing is
// flushed to the disk).
bool write_file(const std::string& target, std::string_view data) {
  const std::string part = target + ".part";
  core::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::error_code ec;
  if (!fd || !core::write_all(fd.get(), data, part) || ::close(fd.release()) != 0) {
    fs::remove(part, ec);
    return false;
  }
  fs::rename(part, target, ec);
  return !ec;
}

}  // namespace

// One ffmpeg run of a conversion, from segment `start` on.
struct Run {
  int start = 0;
  double offset = 0;     // the conversion's offset when this run started
  int current = 0;       // the segment being written
  bool stopped = false;  // asked to stop (guarded by the manager's mutex)
  bool read_done = false;
  bool exited = false;
  std::optional<core::Error> failure;
  core::CancelSource cancel;
  std::thread runner;
  std::thread reader;

  bool done() const { return read_done && exited; }
};

struct Conversion {
  std::string name;  // the folder's name
  std::string folder;
  Source source;
  Clock::time_point last_request = Clock::now();
  Clock::time_point last_progress = Clock::now();
  int playhead = 0;
  // How far the run from the start moved every time (see command), which every later run is
  // moved by too, so that segments of different runs join; nothing until a run from the start
  // has shown it.
  std::optional<double> offset;
  std::vector<std::uint64_t> sizes;  // bytes of each made segment; 0: not made
  std::uint64_t init_size = 0;
  std::shared_ptr<Run> run;
  int waiting = 0;
  bool evict = false;  // the disk is full: end it
  bool ended = false;

  bool made(int n) const { return n == kInit ? init_size > 0 : sizes[n] > 0; }
  std::uint64_t bytes() const {
    std::uint64_t sum = init_size;
    for (auto s : sizes) sum += s;
    return sum;
  }
};

struct Manager::Impl {
  Settings settings;
  logging::Logger log;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Conversion>> conversions;  // by folder name
  std::uint64_t total = 0;                                         // bytes in all folders
  bool closing = false;
  std::uint64_t made = 0;  // conversions made, which numbers their folders
  // The offsets runs from the start have shown (see Conversion::offset), by conversion name and
  // file version, kept past the end of their conversion: a player that comes back after a
  // pause gets segments that join those it has.
  std::map<std::string, double> offsets;
  std::thread reaper;

  Impl(Settings s, logging::Logger l) : settings(std::move(s)), log(std::move(l)) {}

  static std::string offset_key(const Conversion& c) {
    return fmt::format("{}.{}.{}", c.name, c.source.size, c.source.modified);
  }

  std::string path(const Conversion& c, int n) const { return c.folder + "/" + segment_name(n); }

  // The conversion of `source`, made when missing; with the lock. Conversions to end first (a
  // changed file's, or another of the same video when the limit is reached) go to `gone`.
  core::Result<std::shared_ptr<Conversion>> find_or_make(
      const Source& source, std::vector<std::shared_ptr<Conversion>>& gone) {
    Impl& m = *this;
    const std::string name = folder_name(source.video_id, source.mode, source.audio);
    if (auto it = m.conversions.find(name); it != m.conversions.end()) {
      const Source& had = it->second->source;
      if (!it->second->evict && had.size == source.size && had.modified == source.modified &&
          had.starts == source.starts) {
        it->second->last_request = Clock::now();
        return it->second;
      }
      gone.push_back(it->second);
      m.conversions.erase(it);
    }
    if (m.conversions.size() >= m.settings.max_conversions) {
      // The player of the same video switched its track or mode: its old conversion goes.
      for (auto it = m.conversions.begin(); it != m.conversions.end(); ++it) {
        if (it->second->source.video_id == source.video_id && it->second->waiting == 0) {
          gone.push_back(it->second);
          m.conversions.erase(it);
          break;
        }
      }
    }
    if (m.conversions.size() >= m.settings.max_conversions) {
      return core::fail(fmt::format("{} conversions are running", m.conversions.size()),
                        core::ErrorKind::busy);
    }
    if (source.starts.empty()) return core::fail("no segments", core::ErrorKind::invalid);
    auto c = std::make_shared<Conversion>();
    c->name = name;
    c->folder = fmt::format("{}/{}.{}", m.settings.dir, name, ++m.made);
    c->source = source;
    c->sizes.assign(source.starts.size(), 0);
    if (auto it = m.offsets.find(offset_key(*c)); it != m.offsets.end()) c->offset = it->second;
    std::error_code ec;
    fs::remove_all(c->folder, ec);
    if (auto dirs = core::make_dirs(c->folder, 0755); !dirs) return core::fail(dirs.error());
    m.conversions.emplace(name, c);
    m.log.info("conversion made", "video_id", source.video_id, "mode",
               std::string(mode_name(source.mode)));
    return c;
  }

  // ---- ending

  // Stops a run and waits for its threads; without the lock.
  static void stop(const std::shared_ptr<Run>& run, std::mutex& mu,
                   std::condition_variable& changed) {
    if (!run) return;
    {
      std::lock_guard lock(mu);
      run->stopped = true;
    }
    changed.notify_all();
    run->cancel.cancel();
    if (run->reader.joinable()) run->reader.join();
    if (run->runner.joinable()) run->runner.join();
  }

  // Ends a conversion taken out of the map: its ffmpeg, its folder; without the lock.
  void end(const std::shared_ptr<Conversion>& c, std::string_view why) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu);
      c->ended = true;
      run = c->run;
    }
    changed.notify_all();
    stop(run, mu, changed);
    std::error_code ec;
    fs::remove_all(c->folder, ec);
    {
      std::lock_guard lock(mu);
      if (!c->evict) total -= std::min(total, c->bytes());  // an evicted one is counted out
      c->sizes.assign(c->sizes.size(), 0);
      c->init_size = 0;
    }
    log.info("conversion ended", "video_id", c->source.video_id, "mode",
             std::string(mode_name(c->source.mode)), "reason", std::string(why));
  }

  void reap() {
    std::unique_lock lock(mu);
    while (!closing) {
      const auto idle = settings.idle_limit;
      const auto tick = std::clamp<Clock::duration>(idle / 4, std::chrono::milliseconds(50),
                                                    std::chrono::seconds(1));
      changed.wait_for(lock, tick);
      if (closing) break;
      std::vector<std::pair<std::shared_ptr<Conversion>, std::string_view>> gone;
      const auto now = Clock::now();
      for (auto it = conversions.begin(); it != conversions.end();) {
        Conversion& c = *it->second;
        const bool unused = c.waiting == 0 && now - c.last_request > idle;
        if (unused || c.evict) {
          gone.emplace_back(it->second, c.evict ? "disk limit" : "unused");
          it = conversions.erase(it);
        } else {
          ++it;
        }
      }
      if (gone.empty()) continue;
      lock.unlock();
      for (auto& [c, why] : gone) end(c, why);
      lock.lock();
    }
  }

  // Keeps the folders under the size limit; with the lock. Segments well behind a player go
  // first, then the conversion asked for least recently (not `writing`) is ended.
  void enforce_size(const Conversion& writing) {
    if (total <= settings.cache_size) return;
    std::vector<std::shared_ptr<Conversion>> order;
    for (auto& [name, c] : conversions) order.push_back(c);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a->last_request < b->last_request; });
    for (auto& c : order) {
      for (int n = 0; n + 1 < c->playhead && total > settings.cache_size; ++n) {
        if (c->sizes[n] == 0) continue;
        std::error_code ec;
        fs::remove(path(*c, n), ec);
        total -= std::min(total, c->sizes[n]);
        c->sizes[n] = 0;
      }
    }
    for (auto& c : order) {
      if (total <= settings.cache_size) break;
      if (c.get() == &writing || c->evict || c->waiting > 0) continue;
      c->evict = true;
      total -= std::min(total, c->bytes());  // counted as gone: the reaper removes it
    }
    changed.notify_all();
  }

  // ---- running ffmpeg

  core::Command command(const Conversion& c, int start, double offset) const {
    const Source& s = c.source;
    std::vector<std::string> args = {"-nostdin", "-hide_banner", "-v", "error", "-nostats"};
    if (start > 0) {
      // Just before the segment's key frame: ffmpeg seeks to the one before and passes nothing
      // on until the time, so the first picture is that key frame, copied or converted, whatever
      // the rounding of the time.
      const double at = s.starts[static_cast<std::size_t>(start)];
      args.insert(args.end(), {"-ss", fmt::format("{:.6f}", std::max(0.0, at - 0.0005))});
    }
    // The file's own timestamps from its start: every segment plays at its time in the file.
    args.insert(args.end(),
                {"-copyts", "-start_at_zero", "-i", core::descriptor_operand(0), "-map", "0:v:0"});
    if (s.audio) args.insert(args.end(), {"-map", fmt::format("0:{}", *s.audio)});
    args.insert(args.end(), {"-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1"});
    if (offset > 0) args.insert(args.end(), {"-output_ts_offset", fmt::format("{:.6f}", offset)});
    if (s.mode == Mode::video) {
      std::string forced;
      for (std::size_t i = 1; i < s.starts.size(); ++i) {
        if (!forced.empty()) forced += ',';
        forced += fmt::format("{:.6f}", s.starts[i]);
      }
      args.insert(args.end(),
                  {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
      if (!forced.empty()) args.insert(args.end(), {"-force_key_frames", forced});
    } else {
      args.insert(args.end(), {"-c:v", "copy"});
      // HEVC as Apple's players (and the MSE of browsers) want it named: parameter sets in the
      // sample description, not only in the stream.
      if (s.video_codec == "hevc") args.insert(args.end(), {"-tag:v", "hvc1"});
    }
    if (s.audio) {
      if (s.mode == Mode::remux) {
        args.insert(args.end(), {"-c:a", "copy"});
        // AAC from MPEG-TS comes with ADTS headers, which MP4 leaves out.
        if (s.audio_codec == "aac") args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
      } else {
        args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k"});
      }
    }
    // A fragment at every key frame of the picture, with the file's decode and presentation
    // times: no edit list (players differ in applying one), and nothing shifted but a start that
    // would decode before 0 (the reordered pictures and the sound encoder's lead-in at the very
    // beginning), which moves the run from the start by those hundredths (and every later run
    // by as much, see Conversion::offset). A copied sound track
    // (AC-3 among them) is only described once its first packet is there, so the header waits
    // for it; a converted one is known at once, and waiting for its encoder would merge the
    // first two fragments.
    const bool copied_sound = s.audio && s.mode == Mode::remux;
    args.insert(
        args.end(),
        {"-f", "mp4", "-movflags",
         copied_sound ? "+frag_keyframe+empty_moov+default_base_moof+delay_moov+frag_discont"
                      : "+frag_keyframe+empty_moov+default_base_moof+frag_discont",
         "-use_editlist", "0", "-avoid_negative_ts", "make_non_negative",
         "pipe:" + std::to_string(4)});
    return core::Command{.program = settings.ffmpeg,
                         .args = std::move(args),
                         .separate_stderr = true,
                         .diagnostic_limit = core::kDiagnosticLimit};
  }

  // Starts a run at segment `start`; with the lock held on entry and exit, released while the
  // old run stops and the file is opened.
  void restart(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Conversion>& c, int start,
               const OpenFn& open) {
    auto old = c->run;
    auto run = std::make_shared<Run>();
    run->start = run->current = start;
    if (start > 0) run->offset = c->offset.value_or(0);
    c->run = run;
    c->last_progress = Clock::now();
    lock.unlock();
    stop(old, mu, changed);
    auto file = open();
    int fds[2] = {-1, -1};
    std::optional<core::Error> failed;
    if (!file) {
      failed = file.error();
    } else if (::pipe2(fds, O_CLOEXEC) != 0) {
      failed = core::Error::from_errno(errno, "pipe");
    } else {
      // A larger pipe: fewer wake-ups of both sides per megabyte (the system may refuse).
      (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    lock.lock();
    if (failed || run->stopped || c->ended) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
      run->failure = failed;
      run->read_done = run->exited = true;
      changed.notify_all();
      return;
    }
    core::Command cmd = command(*c, start, run->offset);
    cmd.descriptors = {file->get(), fds[1]};
    log.info("conversion started", "video_id", c->source.video_id, "mode",
             std::string(mode_name(c->source.mode)), "segment", start);
    run->runner = std::thread([this, c, run, cmd = std::move(cmd), video = std::move(*file),
                               out = core::Fd(fds[1])]() mutable {
      auto result = core::run_process(run->cancel.context(), cmd);
      video.reset();
      out.reset();  // the reader sees the end once ffmpeg's copy is gone too
      std::lock_guard g(mu);
      run->exited = true;
      if (!result.ok() && !run->stopped) {
        std::string errors(core::trim_space(result.errors));
        run->failure = result.failure->reword(
            errors.empty() ? fmt::format("ffmpeg: {}", result.failure->message())
                           : fmt::format("ffmpeg: {} ({})", result.failure->message(), errors));
        log.warn("conversion failed", "video_id", c->source.video_id, "error",
                 run->failure->message());
      }
      changed.notify_all();
    });
    run->reader = std::thread(
        [this, c, run, in = core::Fd(fds[0])]() mutable { cut(c, run, Reader(std::move(in))); });
  }

  // Cuts ffmpeg's fragmented MP4 into the init segment and the media segments of the plan.
  void cut(const std::shared_ptr<Conversion>& c, const std::shared_ptr<Run>& run, Reader in) {
    std::string init;
    VideoTrack track;
    core::Fd file;  // the segment being written, as "<n>.m4s.part"
    int writing = -1;
    bool skipping = true;  // the current fragment's segment is not written (made, or partial)
    std::uint64_t written = 0;
    std::optional<double> shift;
    const auto& starts = c->source.starts;

    auto finish = [&](bool complete) {
      if (writing < 0) return;
      const std::string target = path(*c, writing);
      if (!skipping && file) {
        file.reset();
        std::error_code ec;
        if (complete) {
          fs::rename(target + ".part", target, ec);
        } else {
          fs::remove(target + ".part", ec);
        }
        if (complete && !ec) {
          std::lock_guard lock(mu);
          if (!c->ended && !c->evict) {
            c->sizes[writing] = written;
            total += written;
            c->last_progress = Clock::now();
            enforce_size(*c);
          } else {
            fs::remove(target, ec);
          }
          changed.notify_all();
        }
      }
      writing = -1;
      file.reset();
    };
    // Opens segment n, after waiting while it is far ahead of the player.
    auto open_segment = [&](int n, bool whole) -> bool {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return run->stopped || c->ended || n <= c->playhead + kAhead; });
      if (run->stopped || c->ended) return false;
      run->current = n;
      writing = n;
      written = 0;
      skipping = !whole || c->made(n);
      lock.unlock();
      if (!skipping) {
        const std::string part = path(*c, n) + ".part";
        file = core::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) skipping = true;
      }
      return true;
    };
    auto write = [&](std::string_view data) {
      if (skipping || !file) return;
      if (!core::write_all(file.get(), data, "segment")) {
        file.reset();
        skipping = true;
      }
      written += data.size();
    };

    std::array<char, 16> head{};
    std::string body;
    std::vector<char> piece(256 * 1024);
    bool ok = true;
    bool clean = false;  // the stream ended between two boxes
    while (ok) {
      if (!in.read(head.data(), 8)) {
        clean = true;
        break;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(head.data());
      std::uint64_t size = be32(p);
      std::size_t header = 8;
      if (size == 1) {
        if (!in.read(head.data() + 8, 8)) break;
        size = be64(p + 8);
        header = 16;
      }
      if (size < header) break;
      const std::string_view type(head.data() + 4, 4);
      const std::uint64_t payload = size - header;
      if (type == "mdat") {
        // The samples: moved from the pipe into the file by the kernel where it can, else
        // passed on in pieces, never whole in memory.
        write(std::string_view(head.data(), header));
        std::uint64_t left = payload;
        if (!skipping && file) {
          const std::uint64_t moved = in.splice_to(file.get(), left);
          written += moved;
          left -= moved;
        }
        while (left > 0 && ok) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
          ok = in.read(piece.data(), n);
          if (ok) write(std::string_view(piece.data(), n));
          left -= n;
        }
        continue;
      }
      if (payload > (std::uint64_t{64} << 20)) break;  // no header box is that large
      body.resize(static_cast<std::size_t>(payload));
      if (!in.read(body.data(), body.size())) break;
      if (type == "ftyp" || type == "moov") {
        init.append(head.data(), header);
        init += body;
        if (type != "moov") continue;
        track = video_track(body);
        bool have = false;
        {
          std::lock_guard lock(mu);
          have = c->init_size > 0;
        }
        if (!have && write_file(path(*c, kInit), init)) {
          {
            std::lock_guard lock(mu);
            if (!c->ended && !c->evict) {
              c->init_size = init.size();
              total += init.size();
            }
            changed.notify_all();
          }
        }
        continue;
      }
      if (type != "moof") continue;  // the closing index (mfra) and anything else
      int n = writing;
      bool whole = true;
      if (auto shown = fragment_time(body, track.id); shown && track.timescale > 0) {
        double t = static_cast<double>(*shown) / track.timescale;
        // A run from the start may be moved by a few hundredths (see command): by what its
        // first picture shows, and then every fragment of it starts a whole segment. A later
        // run is moved by as much.
        if (!shift) {
          if (run->start == 0) {
            shift = std::max(0.0, t - c->source.first_key_frame);
            std::lock_guard lock(mu);
            if (!c->offset) {
              c->offset = shift;
              if (offsets.size() > 10000) offsets.clear();  // a bound, never reached in use
              offsets[offset_key(*c)] = *shift;
            }
          } else {
            shift = run->offset;
          }
        }
        t -= *shift;
        auto after = std::upper_bound(starts.begin(), starts.end(), t + kTolerance);
        const int found = static_cast<int>(after - starts.begin()) - 1;
        if (found != writing) {
          n = std::max(found, 0);
          // A segment is whole when its first fragment starts at its key frame.
          whole =
              run->start == 0 || std::abs(t - starts[static_cast<std::size_t>(n)]) <= kTolerance;
        }
      }
      if (n < 0) n = run->start;
      if (n != writing) {
        finish(true);
        if (!open_segment(n, whole)) break;
      }
      write(std::string_view(head.data(), header));
      write(body);
    }
    // Output that cannot be read: ffmpeg goes, it can write nowhere now. (At the end of its
    // output it ends by itself.)
    in.close();
    std::unique_lock lock(mu);
    const bool stopped = run->stopped;
    if (!stopped && !run->exited && !clean) {
      lock.unlock();
      run->cancel.cancel();
      lock.lock();
    }
    // The last segment is complete only when ffmpeg ended well.
    changed.wait(lock, [&] { return run->exited; });
    const bool complete = !stopped && !run->failure;
    lock.unlock();
    finish(complete);
    lock.lock();
    run->read_done = true;
    changed.notify_all();
  }
};

Manager::Manager(Settings settings, logging::Logger log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(log))) {
  // The folder itself is made with the first conversion.
  const std::string& dir = impl_->settings.dir;
  // Only what a conversion makes is removed: the folder may be one the user shares with more.
  static const std::regex kOwn(R"(\d+\.(remux|audio|video)\.(\d+|none)\.\d+)");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(entry.path().filename().string(), kOwn)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  impl_->reaper = std::thread([this] { impl_->reap(); });
}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Conversion>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
    all.swap(impl_->conversions);
  }
  impl_->changed.notify_all();
  impl_->reaper.join();
  for (auto& [name, c] : all) impl_->end(c, "shutdown");
}

void Manager::update(const Settings& settings) {
  std::lock_guard lock(impl_->mu);
  const std::string dir = impl_->settings.dir;
  impl_->settings = settings;
  impl_->settings.dir = dir;
  impl_->changed.notify_all();
}

core::Result<void> Manager::touch(const Source& source) {
  std::vector<std::shared_ptr<Conversion>> gone;
  core::Result<void> result;
  {
    std::lock_guard lock(impl_->mu);
    auto c = impl_->find_or_make(source, gone);
    if (!c) result = core::fail(c.error());
  }
  for (auto& old : gone) impl_->end(old, "replaced");
  return result;
}

std::optional<std::string> Manager::made(const Source& source, int segment) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conversions.find(folder_name(source.video_id, source.mode, source.audio));
  if (it == impl_->conversions.end() || it->second->evict) return std::nullopt;
  Conversion& c = *it->second;
  if (segment >= static_cast<int>(c.sizes.size()) || segment < kInit) return std::nullopt;
  c.last_request = Clock::now();
  if (segment >= 0) {
    c.playhead = segment;
    impl_->changed.notify_all();
  }
  if (!c.made(segment)) return std::nullopt;
  return impl_->path(c, segment);
}

core::Result<std::string> Manager::segment(const core::Context& ctx, const Source& source,
                                           int segment, const OpenFn& open) {
  Impl& m = *impl_;
  std::vector<std::shared_ptr<Conversion>> gone;
  std::shared_ptr<Conversion> c;
  {
    std::lock_guard lock(m.mu);
    auto found = m.find_or_make(source, gone);
    if (found) c = *found;
    if (found && (segment < kInit || segment >= static_cast<int>(c->sizes.size()))) {
      return core::fail(fmt::format("segment {} not found", segment), core::ErrorKind::not_found);
    }
    if (!found && gone.empty()) return core::fail(found.error());
  }
  for (auto& old : gone) m.end(old, "replaced");
  // Room was made by ending others: ask again.
  if (!c) return this->segment(ctx, source, segment, open);

  auto wake = ctx.on_cancel([&m] {
    std::lock_guard lock(m.mu);
    m.changed.notify_all();
  });
  std::unique_lock lock(m.mu);
  ++c->waiting;
  struct Leave {
    Conversion& c;
    ~Leave() { --c.waiting; }
  } leave{*c};
  c->last_request = Clock::now();
  if (segment >= 0) c->playhead = segment;
  m.changed.notify_all();
  bool restarted = false;
  for (;;) {
    if (c->made(segment)) {
      c->last_request = Clock::now();
      return m.path(*c, segment);
    }
    if (c->ended || c->evict) return core::fail("conversion ended", core::ErrorKind::busy);
    if (auto err = ctx.err()) return core::fail(*err);
    const auto& run = c->run;
    const int want = std::max(segment, 0);
    // Every run writes the init segment first, wherever it started.
    const bool alive = run && !run->stopped && !run->done();
    const bool coming =
        alive && (segment == kInit || (run->start <= want && want <= run->current + kNear));
    if (!coming) {
      if (restarted && run && run->failure) return core::fail(*run->failure);
      if (restarted && run && run->done()) {
        return core::fail(fmt::format("ffmpeg ended before segment {}", segment));
      }
      // The init segment comes with any run: one starts where the player is.
      m.restart(lock, c, segment == kInit ? c->playhead : want, open);
      restarted = true;
      continue;
    }
    if (Clock::now() - c->last_progress > kStallLimit) {
      return core::fail("conversion stalled", core::ErrorKind::deadline_exceeded);
    }
    m.changed.wait_for(lock, std::chrono::seconds(1));
  }
}

std::size_t Manager::conversions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conversions.size();
}

std::size_t Manager::runs() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [name, c] : impl_->conversions) n += c->run && !c->run->done();
  return n;
}

const std::string& Manager::dir() const {
  return impl_->settings.dir;
}

}  // namespace telvaro::conversion
