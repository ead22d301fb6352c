#pragma once
// The media helper as the server sees it: the program telvaro-media, kept running and asked
// over a socket to probe files and make stills (mediahelper/protocol.hpp). One helper answers
// one request at a time, so a scan keeps one per worker: a HelperPool hands an idle one to each
// call and starts another when none is idle. A request over its time limit kills the helper (the
// file fails as it would with the programs: "… timed out after 60s …"), and so does a cancelled
// scan; a helper that ended (a crash on a hostile file) fails that one request with a sentence.
// Either way the next request gets a new helper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "logging/logging.hpp"
#include "mediatools/programs.hpp"
#include "mediatools/tools.hpp"

namespace telvaro::mediatools {

// The program's file name.
inline constexpr std::string_view kHelperName = "telvaro-media";

// Where the helper program is: `chosen` when it is not empty (a path or a name looked up on
// PATH), else telvaro-media in the folder of the running program, else on PATH. A failure says
// where it was looked for.
core::Result<std::string> find_helper(const std::string& chosen = {});

// The limits a helper runs under: the address space its libraries, a decoder's frames and a
// still's buffers need with room to spare, so that a file that makes the decoder allocate without
// bound fails alone instead of driving a small machine into swapping; a file size far beyond any
// still, so a runaway writer ends. `limit_memory` false leaves the address space as it is (a
// sanitizer's shadow memory, an emulator's reservation of the guest's space).
core::Confinement helper_confinement(bool limit_memory = true);
inline constexpr std::uint64_t kHelperAddressSpace = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kHelperFileSize = std::uint64_t{64} << 20;

using Versions = std::vector<std::pair<std::string, std::string>>;

struct HelperSetup {
  std::string program;  // the path find_helper gave
  core::Confinement confinement = helper_confinement();
  // The longest one probe and one video's set of stills may take (as one ffmpeg run making
  // them all); zero or negative: no limit.
  std::chrono::nanoseconds probe_limit{};
  std::chrono::nanoseconds still_limit{};
  logging::Logger log;
};

// One running helper. Used by one thread at a time.
class Helper {
 public:
  // Starts the program and asks for its libraries' versions.
  static core::Result<std::unique_ptr<Helper>> start(const core::Context& ctx,
                                                     const HelperSetup& setup);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  const Versions& versions() const { return versions_; }
  int pid() const { return child_.pid(); }
  // false once it was killed or ended, or a frame went wrong: it takes no further request.
  bool alive() const { return alive_; }

  core::Result<metadata::MediaInfo> probe(const core::Context& ctx, int file,
                                          const std::string& path);
  core::Result<void> stills(const core::Context& ctx, int video, std::span<const Still> stills,
                            std::int32_t width);

 private:
  Helper(const HelperSetup& setup, core::ChildProcess child, core::Fd socket);

  // What became of one request: the answer frame's text, or why there is none.
  struct Exchange {
    std::optional<std::string> answer;
    std::optional<core::Error> failure;  // cancelled, over its limit, or a broken connection
    bool ended = false;                  // the helper ended before it answered
    std::string complaints;              // what it wrote to standard error meanwhile
  };
  Exchange exchange(const core::Context& ctx, const std::string& request,
                    std::span<const int> descriptors, std::chrono::nanoseconds limit);
  // Sends the request and waits for its answer, filling `ex`.
  void talk(const std::string& request, std::span<const int> descriptors,
            std::chrono::nanoseconds limit, core::EndsText& complaints, Exchange& ex);
  void drain_errors(core::EndsText& into);

  const HelperSetup setup_;
  core::ChildProcess child_;
  core::Fd socket_;
  Versions versions_;
  bool alive_ = true;
  std::string ending_;  // how it ended, once it has
};

// The idle helpers of one scan. Ending the pool ends every helper in it. Safe to call from
// many threads at once.
class HelperPool {
 public:
  explicit HelperPool(HelperSetup setup) : setup_(std::move(setup)) {}
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  const HelperSetup& setup() const { return setup_; }
  // An idle helper, or a new one.
  core::Result<std::unique_ptr<Helper>> take(const core::Context& ctx);
  // Keeps a helper that is still alive for the next call; one that is not is ended.
  void give_back(std::unique_ptr<Helper> helper);
  // The versions the first helper answered; empty before one started.
  Versions versions() const;
  // How many helpers were started.
  std::int64_t started() const;

 private:
  HelperSetup setup_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Helper>> idle_;  // guarded by mu_
  Versions versions_;                          // guarded by mu_
  std::int64_t started_ = 0;                   // guarded by mu_
};

// The media tools of a scan through its helpers: every call takes a helper from the pool and
// gives it back. When no helper can be started at all (the program is broken, a library
// missing), the calls from then on go to the programs, and `fallback` is called once with the
// reason; `started` is called once with the versions of the first helper that started.
class HelperTools final : public Tools {
 public:
  HelperTools(HelperPool& pool, Programs& programs,
              std::function<void(const core::Error&)> fallback,
              std::function<void(const Versions&)> started = {});

  core::Result<metadata::MediaInfo> probe(const core::Context& ctx, int file,
                                          const std::string& path) override;
  core::Result<void> stills(const core::Context& ctx, int video, std::span<const Still> stills,
                            std::int32_t width) override;

 private:
  // A helper for one call; none when the programs take it (`use_programs`).
  core::Result<std::unique_ptr<Helper>> helper(const core::Context& ctx, bool& use_programs);

  HelperPool& pool_;
  Programs& programs_;
  std::function<void(const core::Error&)> fallback_;
  std::function<void(const Versions&)> started_;
  std::atomic<bool> broken_{false};
  std::once_flag told_, told_started_;
};

}  // namespace telvaro::mediatools
