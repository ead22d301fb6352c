/*
 * Builds a scan's helper tools and the settings page's report, both from the program that locate()
 * finds. A scan learns how its helpers fared through two callbacks, answered() and fall_back();
 * report() starts a helper itself and calls the same two. They meet in the state under mu_, so a
 * helper that answered in a scan spares report() a start, and a failure makes it try again. The
 * mutex is not recursive, so it is released before any of these calls.
 */
#include "mediatools/selection.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"

namespace telvaro::mediatools {
namespace {

// The program file as it is now: a helper is asked again once it was replaced.
std::string file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The time counts in nanoseconds (5 s and 7 ns give 5000000007), so a file rewritten in place
  // within the same second can still get a new key.
  return fmt::format("{}\n{}:{}:{}:{}", path, st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
}

}  // namespace

void Selection::set_program(std::string program, bool limit_memory) {
  std::lock_guard lock(mu_);
  program_ = std::move(program);
  limit_memory_ = limit_memory;
}

HelperSetup Selection::setup(const std::string& program, std::chrono::nanoseconds probe_limit,
                             std::chrono::nanoseconds still_limit) const {
  HelperSetup s;
  s.program = program;
  {
    std::lock_guard lock(mu_);
    s.confinement = helper_confinement(limit_memory_);
  }
  s.probe_limit = probe_limit;
  s.still_limit = still_limit;
  s.log = log_;
  return s;
}

void Selection::fall_back(const std::string& problem) {
  {
    std::lock_guard lock(mu_);
    // Dropped even when the problem is old news: the next report must start the helper again, not
    // repeat an answer from before the failure.
    answered_key_.clear();
    if (problem_ == problem) return;
    problem_ = problem;
  }
  log_.warn("media helper unavailable: the scan uses ffprobe and ffmpeg", "error", problem);
}

core::Result<std::string> Selection::locate() {
  std::string hook;
  {
    std::lock_guard lock(mu_);
    hook = program_;
  }
  auto found = find_helper(hook);
  if (!found) fall_back(found.error().message());
  return found;
}

void Selection::answered(const std::string& program, const Versions& versions) {
  std::lock_guard lock(mu_);
  // With the reason gone, a later failure in the same words is logged again.
  problem_.clear();
  answered_key_ = file_key(program);
  versions_ = versions;
}

std::unique_ptr<ScanTools> Selection::for_scan(std::string_view chosen, Programs& programs,
                                               std::chrono::nanoseconds probe_limit,
                                               std::chrono::nanoseconds still_limit) {
  if (chosen != config::kMediaHelper) return nullptr;
  auto found = locate();
  if (!found) return nullptr;
  auto out = std::make_unique<ScanTools>();
  HelperSetup scan_setup = setup(*found, probe_limit, still_limit);
  // The scan's work: pages and streams come first.
  scan_setup.confinement.idle = true;
  out->pool = std::make_unique<HelperPool>(std::move(scan_setup));
  HelperPool* pool = out->pool.get();
  const std::string program = *found;
  // The callbacks hold `this`, so the Selection must outlive the tools; `program` is copied
  // because `found` ends with this call.
  out->tools = std::make_unique<HelperTools>(
      *pool, programs, [this](const core::Error& error) { fall_back(error.message()); },
      [this, program](const Versions& versions) { answered(program, versions); });
  return out;
}

Report Selection::report(const core::Context& ctx, std::string_view chosen,
                         std::chrono::nanoseconds limit) {
  Report r;
  r.in_use = std::string(config::kMediaPrograms);
  if (chosen != config::kMediaHelper) return r;
  auto found = locate();
  if (!found) {
    r.problem = found.error().message();
    return r;
  }
  r.program = *found;
  {
    std::lock_guard lock(mu_);
    // Both keys are empty when nothing has answered and the file cannot be examined; that is no
    // match.
    if (answered_key_ == file_key(*found) && !answered_key_.empty()) {
      r.in_use = std::string(config::kMediaHelper);
      r.versions = versions_;
      return r;
    }
  }
  auto helper = Helper::start(ctx, setup(*found, limit, limit));
  if (!helper) {
    // A cancelled start says nothing about the program, so it is neither logged nor allowed to
    // drop an earlier answer.
    if (ctx.cancelled()) {
      r.problem = helper.error().message();
      return r;
    }
    fall_back(helper.error().message());
    r.problem = helper.error().message();
    return r;
  }
  answered(*found, (*helper)->versions());
  r.in_use = std::string(config::kMediaHelper);
  r.versions = (*helper)->versions();
  return r;
}

}  // namespace telvaro::mediatools
