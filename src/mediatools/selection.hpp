#pragma once
// Which media tools the scans use (the setting media_tools), where the helper program is, and
// what the settings page tells of them. A scan asks for its tools once at its start and keeps
// them to its end: with the helper, a pool of helpers that ends with the scan. A helper that is
// chosen but missing, or that cannot start, leaves the scan to the programs, said once in the
// log and on the settings page until a helper starts again.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "logging/logging.hpp"
#include "mediatools/helper.hpp"
#include "mediatools/programs.hpp"

namespace telvaro::mediatools {

// What the settings page shows.
struct Report {
  std::string in_use;   // "helper" or "programs"
  std::string program;  // the helper program found; empty when none
  Versions versions;    // its libraries, from its answer to hello
  std::string problem;  // why the programs are used although the helper is chosen
};

// The tools of one scan through its helpers.
struct ScanTools {
  std::unique_ptr<HelperPool> pool;
  std::unique_ptr<HelperTools> tools;
};

class Selection {
 public:
  explicit Selection(logging::Logger log) : log_(std::move(log)) {}

  // Where the helper program is (empty: found as find_helper finds it), and whether its
  // address space is limited: a test's hook.
  void set_program(std::string program, bool limit_memory);

  // The helper tools for a scan that chose `chosen` ("helper" or "programs"); none when the
  // programs take the scan (chosen, or no helper program). `programs` must outlive the result.
  std::unique_ptr<ScanTools> for_scan(std::string_view chosen, Programs& programs,
                                      std::chrono::nanoseconds probe_limit,
                                      std::chrono::nanoseconds still_limit);

  // The settings page's report for `chosen`. A helper that has not answered yet is started once
  // for its versions (within `limit`), and its answer kept while the program file stays the same.
  Report report(const core::Context& ctx, std::string_view chosen, std::chrono::nanoseconds limit);

 private:
  // Notes why the programs stand in for the helper; logs it when it is news.
  void fall_back(const std::string& problem);
  // The helper program to start (the hook's, else as find_helper finds it); when there is none
  // the programs stand in, noted by fall_back.
  core::Result<std::string> locate();
  // Notes a helper that answered.
  void answered(const std::string& program, const Versions& versions);
  HelperSetup setup(const std::string& program, std::chrono::nanoseconds probe_limit,
                    std::chrono::nanoseconds still_limit) const;

  logging::Logger log_;
  mutable std::mutex mu_;
  std::string program_;       // guarded by mu_
  bool limit_memory_ = true;  // guarded by mu_
  std::string problem_;       // guarded by mu_; the last fallback's reason, until one starts
  std::string answered_key_;  // guarded by mu_; the program file that gave `versions_`
  Versions versions_;         // guarded by mu_
};

}  // namespace telvaro::mediatools
