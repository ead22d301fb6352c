/*
 * Runs media probing and still making in separate helper processes, and turns to the external
 * programs once a helper cannot be started. A HelperTools call takes a helper from the pool, idle
 * or newly started, sends it requests through exchange and talk, and hands it back. The alive_
 * flag carries the outcome between these layers: talk clears it when the connection can no longer
 * be used, exchange then reaps the process, and give_back drops the helper instead of pooling it.
 * Answers are matched to requests by order alone, so a helper must serve one caller at a time.
 */
#include "mediatools/helper.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"
#include "mediahelper/protocol.hpp"

namespace telvaro::mediatools {
namespace {

using Clock = std::chrono::steady_clock;
namespace protocol = mediahelper;

// The regular-file test keeps folders out: for a folder X_OK only means that it can be searched.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable file named `name` in PATH's folders.
std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the current folder: "/usr/bin::/opt" tries /usr/bin/NAME, ./NAME
    // and /opt/NAME in that order.
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string seconds(std::chrono::nanoseconds limit) {
  return fmt::format("{}s", std::chrono::duration<double>(limit).count());
}

// The helper's complaints as a failure quotes them after the file: trimmed, or a word saying
// there were none.
std::string diagnostic(std::string_view complaints) {
  std::string text(core::trim(complaints));
  return text.empty() ? std::string("no diagnostic output") : text;
}

}  // namespace

// A chosen name with a slash is taken as a path, one without is looked up in PATH alone, and
// neither falls back to the default places. With nothing chosen, the folder of the running program
// comes before PATH.
core::Result<std::string> find_helper(const std::string& chosen) {
  if (!chosen.empty()) {
    if (chosen.find('/') != std::string::npos) {
      if (executable_file(chosen)) return chosen;
      return core::fail(core::Error::from_errno(executable_file(chosen) ? EACCES : ENOENT,
                                                "media helper", chosen));
    }
    if (auto found = on_path(chosen)) return *found;
    return core::fail(fmt::format("media helper: \"{}\" not found in $PATH", chosen),
                      core::ErrorKind::not_exist);
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string folder = ec ? std::string() : self.parent_path().string();
  if (!folder.empty()) {
    std::string beside = fmt::format("{}/{}", folder, kHelperName);
    if (executable_file(beside)) return beside;
  }
  if (auto found = on_path(kHelperName)) return *found;
  return core::fail(fmt::format("media helper: {} not found in {} nor in $PATH", kHelperName,
                                folder.empty() ? "the program's folder" : folder),
                    core::ErrorKind::not_exist);
}

core::Confinement helper_confinement(bool limit_memory) {
  core::Confinement c;
  c.no_new_privileges = true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized helper (the test builds) reserves terabytes of shadow memory at its start.
  limit_memory = false;
#endif
  c.address_space = limit_memory ? kHelperAddressSpace : 0;
  c.file_size = kHelperFileSize;
  c.no_core_file = true;
  return c;
}

Helper::Helper(const HelperSetup& setup, core::ChildProcess child, core::Fd socket)
    : setup_(setup), child_(std::move(child)), socket_(std::move(socket)) {}

Helper::~Helper() {
  // Closing the socket lets a helper that is well end by itself; it is killed anyway, as it
  // belongs to the scan.
  socket_.reset();
  // Killed before the wait, which could otherwise block for as long as a busy helper keeps
  // working.
  child_.kill();
  (void)child_.wait();
}

// Starts the program and greets it before anyone gets the helper, so a program that runs but does
// not speak the protocol fails here and not on the first file. On a failed greeting the local
// unique_ptr destroys the helper, which kills and reaps the process.
core::Result<std::unique_ptr<Helper>> Helper::start(const core::Context& ctx,
                                                    const HelperSetup& setup) {
  int pair[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the helper gets its end
  // through command.descriptors.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return core::fail(core::Error::from_errno(errno, "media helper: socketpair"));
  }
  core::Fd ours(pair[0]);
  core::Fd theirs(pair[1]);
  core::Command command{setup.program, {}};
  command.descriptors = {theirs.get()};
  auto child = core::ChildProcess::start(ctx, command, setup.confinement);
  if (!child) return core::fail(child.error().wrap("media helper"));
  // Our copy of the helper's end has to go: while it stayed open, the death of the helper would
  // not show as an end of file on our socket.
  theirs.reset();
  std::unique_ptr<Helper> helper(new Helper(setup, std::move(*child), std::move(ours)));

  Exchange hello = helper->exchange(
      ctx, protocol::request_json({.op = protocol::Op::hello, .positions = {}, .width = 0}), {},
      setup.probe_limit);
  const auto failed = [&](std::string_view why, core::ErrorKind kind = core::ErrorKind::other) {
    return core::fail(core::Error(
        fmt::format("media helper {}: {}: {}", setup.program, why, diagnostic(hello.complaints)),
        kind));
  };
  // An exchange leaves exactly one of failure, ended and answer set, so after these two checks the
  // answer can be dereferenced.
  if (hello.failure) {
    return failed(hello.failure->message(), hello.failure->kind());
  }
  if (hello.ended) return failed(fmt::format("ended before it answered ({})", helper->ending_));
  auto answer = protocol::parse_answer(*hello.answer, protocol::Op::hello);
  if (!answer) return failed(answer.error().message());
  if (!answer->ok) return failed(answer->error);
  helper->versions_ = std::move(answer->versions);
  return helper;
}

// Reads until nothing is left, so the descriptor must be non-blocking; otherwise the last read
// would hang on a quiet helper.
void Helper::drain_errors(core::EndsText& into) {
  if (child_.errors() < 0) return;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(child_.errors(), buf.data(), buf.size());
    if (n > 0) {
      into.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // nothing more for now (EAGAIN), or its end
  }
}

Helper::Exchange Helper::exchange(const core::Context& ctx, const std::string& request,
                                  std::span<const int> descriptors,
                                  std::chrono::nanoseconds limit) {
  Exchange ex;
  if (auto err = ctx.err()) {
    ex.failure = std::move(*err);
    return ex;
  }
  core::EndsText complaints(core::kDiagnosticLimit);
  drain_errors(complaints);  // what it said since the last request goes with this one
  std::atomic<bool> cancelled{false};
  {
    // Unregistered before the helper is reaped below, so its group cannot be another's by the
    // time the callback kills it.
    const core::CancelCallback on_cancel = ctx.on_cancel([this, &cancelled] {
      // The flag is set before the kill: the kill closes the helper's socket, which wakes talk,
      // and by then the ending must already count as a cancellation.
      cancelled.store(true);
      child_.kill();
    });
    talk(request, descriptors, limit, complaints, ex);
  }
  if (!alive_) {
    // A cleared alive_ does not mean the process has ended: after a timeout or a bad frame it may
    // still run, and the wait would block without the kill.
    child_.kill();
    ending_ = child_.wait();
  }
  // Drained again after the reaping, since the last words of a dying helper stay readable in the
  // pipe.
  drain_errors(complaints);
  ex.complaints = complaints.take();
  // A cancellation that comes once the answer is in leaves the answer standing. Without one,
  // whatever talk recorded, usually a closed connection, is replaced by the cancellation.
  if (cancelled.load() && !ex.answer) {
    ex.failure = core::Error("signal: killed", core::ErrorKind::cancelled);
    ex.ended = false;
  }
  return ex;
}

// Sends the request, then watches the socket and standard error together: a helper blocked on a
// full error pipe would never get to its answer. The deadline counts from before the sending; a
// limit of zero or less means none.
void Helper::talk(const std::string& request, std::span<const int> descriptors,
                  std::chrono::nanoseconds limit, core::EndsText& complaints, Exchange& ex) {
  std::optional<Clock::time_point> deadline;
  if (limit > std::chrono::nanoseconds::zero()) deadline = Clock::now() + limit;
  const auto timed_out = [&] {
    // A helper that timed out cannot be used again, as its late answer would be taken for the
    // answer to the next request.
    alive_ = false;
    ex.failure = core::Error(fmt::format("timed out after {}", seconds(limit)),
                             core::ErrorKind::deadline_exceeded);
  };
  if (auto sent = protocol::write_frame(socket_.get(), request, descriptors); !sent) {
    // A helper that has ended cannot take the request.
    alive_ = false;
    ex.ended = true;
    return;
  }
  for (;;) {
    // poll skips a negative descriptor, so this still works once standard error has been closed.
    std::array<pollfd, 2> fds{pollfd{socket_.get(), POLLIN, 0}, pollfd{child_.errors(), POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms and does not time out early. A deadline already
      // past clamps to 0, which polls once without waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      alive_ = false;
      ex.failure = core::Error::from_errno(errno, "poll");
      return;
    }
    if (ready == 0) return timed_out();
    // A closed pipe with data left reports POLLIN as well, so the data is drained first and the
    // closing waits for a later round. Left in the set, a closed pipe would make poll return at
    // once each time.
    if (fds[1].revents != 0) {
      drain_errors(complaints);
      // Its standard error closed: from now on only the socket is waited for.
      if ((fds[1].revents & POLLIN) == 0) child_.close_errors();
    }
    if (fds[0].revents == 0) continue;
    // The answer has begun; the rest of it must come before the deadline too.
    if (deadline) {
      // At least one microsecond, because a zero SO_RCVTIMEO means no timeout at all. With 1.5 s
      // left, tv becomes 1 s and 500000 us.
      const auto left =
          std::max(std::chrono::microseconds(1),
                   std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()));
      const timeval tv{static_cast<time_t>(left.count() / 1000000),
                       static_cast<suseconds_t>(left.count() % 1000000)};
      (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto frame = protocol::read_frame(socket_.get());
    if (!frame) {
      // An expired receive timeout shows up as a failed read; the clock tells it from a bad frame
      // or a broken connection.
      if (deadline && Clock::now() >= *deadline) return timed_out();
      alive_ = false;
      // A bad frame is the helper's fault; a broken connection (reset by a helper that ended
      // with our request unread) is its end.
      if (frame.error().is(core::ErrorKind::invalid) ||
          frame.error().is(core::ErrorKind::too_large)) {
        ex.failure = frame.error();
      } else {
        ex.ended = true;
      }
      return;
    }
    if (!*frame) {
      alive_ = false;
      ex.ended = true;
      return;
    }
    ex.answer = std::move((*frame)->json);
    return;
  }
}

core::Result<metadata::MediaInfo> Helper::probe(const core::Context& ctx, int file,
                                                const std::string& path) {
  const int descriptors[] = {file};
  Exchange ex = exchange(
      ctx, protocol::request_json({.op = protocol::Op::probe, .positions = {}, .width = 0}),
      descriptors, setup_.probe_limit);
  // Logged even when the probe succeeds, since a good answer does not carry what the helper wrote
  // to standard error.
  if (!ex.complaints.empty()) {
    setup_.log.warn("media helper", "path", path, "stderr", std::string(core::trim(ex.complaints)));
  }
  if (ex.failure) {
    return core::fail(ex.failure->reword(
        fmt::format("ffprobe {}: {}: {}", path, ex.failure->message(), diagnostic(ex.complaints))));
  }
  if (ex.ended) {
    return core::fail(
        fmt::format("ffprobe {}: the media helper ended while reading the file "
                    "({}): {}",
                    path, ending_, diagnostic(ex.complaints)));
  }
  auto answer = protocol::parse_answer(*ex.answer, protocol::Op::probe);
  if (!answer) {
    // After an answer that cannot be decoded the helper is not trusted with another file. A
    // well-formed "not ok" below concerns this file alone and leaves the helper in use.
    alive_ = false;
    return core::fail(answer.error().wrap(fmt::format("ffprobe {}", path)));
  }
  if (!answer->ok) return core::fail(fmt::format("ffprobe {}: {}", path, answer->error));
  return metadata::parse_report(answer->report);
}

core::Result<void> Helper::stills(const core::Context& ctx, int video,
                                  std::span<const Still> stills, std::int32_t width) {
  // A request carries at most kMaxPositions outputs; more are asked for in turn.
  for (std::size_t first = 0; first < stills.size(); first += protocol::kMaxPositions) {
    // With 15 positions to a request, 32 stills go out as 15, 15 and 2. The time limit applies to
    // each request, and images of earlier batches stay written when a later one fails.
    const auto batch =
        stills.subspan(first, std::min(protocol::kMaxPositions, stills.size() - first));
    protocol::Request request{protocol::Op::stills, {}, width};
    // The video goes first and the outputs follow in the order of the positions, so the file for
    // position i is descriptor i + 1.
    std::vector<int> descriptors{video};
    for (const Still& still : batch) {
      request.positions.push_back(still.position);
      descriptors.push_back(still.fd);
    }
    Exchange ex = exchange(ctx, protocol::request_json(request), descriptors, setup_.still_limit);
    if (!ex.complaints.empty()) {
      setup_.log.warn("media helper", "stderr", std::string(core::trim(ex.complaints)));
    }
    if (ex.failure) {
      return core::fail(ex.failure->reword(
          fmt::format("ffmpeg: {} ({})", ex.failure->message(), core::trim(ex.complaints))));
    }
    if (ex.ended) {
      return core::fail(
          fmt::format("ffmpeg: the media helper ended while making the images "
                      "({}) ({})",
                      ending_, core::trim(ex.complaints)));
    }
    auto answer = protocol::parse_answer(*ex.answer, protocol::Op::stills);
    if (!answer) {
      alive_ = false;
      return core::fail(answer.error().wrap("ffmpeg"));
    }
    if (!answer->ok) {
      return core::fail(fmt::format("ffmpeg: {} ({})", answer->error, core::trim(ex.complaints)));
    }
    // An empty file counts as a failure even after an ok answer. The check relies on the outputs
    // being empty beforehand, as old content would pass for an image.
    for (const Still& still : batch) {
      struct stat st {};
      if (::fstat(still.fd, &st) != 0 || st.st_size == 0) {
        return core::fail(fmt::format("ffmpeg: no image written to {} ()",
                                      still.name.empty() ? still.path : still.name));
      }
    }
  }
  return {};
}

HelperPool::~HelperPool() = default;

// Reuses the helper given back last, or starts one. The start runs outside the lock because it
// waits for the greeting, so callers arriving together may each start their own, and the pool sets
// no upper bound.
core::Result<std::unique_ptr<Helper>> HelperPool::take(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto helper = std::move(idle_.back());
      idle_.pop_back();
      return helper;
    }
  }
  auto helper = TELVARO_TRY(Helper::start(ctx, setup_));
  std::lock_guard lock(mu_);
  ++started_;
  if (versions_.empty()) versions_ = helper->versions();
  return helper;
}

void HelperPool::give_back(std::unique_ptr<Helper> helper) {
  // A helper turned away here is destroyed with the parameter, which kills its process; the lock
  // has not been taken yet, so other callers do not wait for that.
  if (!helper || !helper->alive()) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(helper));
}

// Empty until a first helper has started.
Versions HelperPool::versions() const {
  std::lock_guard lock(mu_);
  return versions_;
}

// Counts successful starts, not the helpers now running; reusing an idle one adds nothing.
std::int64_t HelperPool::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

HelperTools::HelperTools(HelperPool& pool, Programs& programs,
                         std::function<void(const core::Error&)> fallback,
                         std::function<void(const Versions&)> started)
    : pool_(pool),
      programs_(programs),
      fallback_(std::move(fallback)),
      started_(std::move(started)) {}

// Gives a helper, or nullptr with use_programs set, so callers must test the flag before using the
// pointer. It fails only when the context was cancelled.
core::Result<std::unique_ptr<Helper>> HelperTools::helper(const core::Context& ctx,
                                                          bool& use_programs) {
  use_programs = broken_.load();
  if (use_programs) return nullptr;
  auto helper = pool_.take(ctx);
  if (helper) {
    std::call_once(told_started_, [&] {
      if (started_) started_((*helper)->versions());
    });
    return helper;
  }
  // A start cut short by cancellation says nothing about the helper itself, so broken_ stays
  // unset.
  if (ctx.cancelled()) return core::fail(helper.error());
  // No helper starts: the scan goes on with the programs rather than fail every file.
  use_programs = true;
  broken_.store(true);
  // Several workers may fail to start a helper at the same moment; only the first error is
  // reported.
  std::call_once(told_, [&] {
    if (fallback_) fallback_(helper.error());
  });
  return nullptr;
}

core::Result<metadata::MediaInfo> HelperTools::probe(const core::Context& ctx, int file,
                                                     const std::string& path) {
  bool use_programs = false;
  auto helper = TELVARO_TRY(this->helper(ctx, use_programs));
  if (use_programs) return programs_.probe(ctx, file, path);
  // A file the helper fails on is not tried again with the programs: they step in only when no
  // helper starts.
  auto probed = helper->probe(ctx, file, path);
  pool_.give_back(std::move(helper));
  return probed;
}

core::Result<void> HelperTools::stills(const core::Context& ctx, int video,
                                       std::span<const Still> stills, std::int32_t width) {
  bool use_programs = false;
  auto helper = TELVARO_TRY(this->helper(ctx, use_programs));
  if (use_programs) return programs_.stills(ctx, video, stills, width);
  auto made = helper->stills(ctx, video, stills, width);
  // Given back whatever the outcome, since failed images alone do not make a helper unusable.
  pool_.give_back(std::move(helper));
  return made;
}

}  // namespace telvaro::mediatools
