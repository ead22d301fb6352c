#pragma once
// Watching the library folders while the server runs: every folder below them is watched with
// inotify (folders are added and dropped as they come and go), and once the folders have been
// quiet for a while after a change to a video file or a folder, a normal scan runs. A file that
// is still being written keeps the folders from being quiet, so it is probed once, complete.

#include <chrono>

#include "config/config.hpp"
#include "core/context.hpp"
#include "logging/logging.hpp"
#include "scanner/scanner.hpp"

namespace telvaro::scanner {

// How long the folders must be quiet after a change before it is scanned.
inline constexpr std::chrono::seconds kWatchQuiet{10};

// Watches the scanner's library folders until `ctx` is cancelled; returns at once when `cfg`
// switches watching off (a later change of the setting takes effect at the next start). While
// it runs it follows the scanner's current configuration: switched off there, it drops its
// watches until switched on again; a changed library list is watched anew. A scan that is
// running when one falls due is waited for, and the scan runs after it. When the system's limit
// of watches is reached, one warning names the setting to raise; the folders left unwatched are
// covered by the scheduled scans.
void run_watcher(const core::Context& ctx, const config::Config& cfg, Scanner& scanner,
                 logging::Logger log, std::chrono::nanoseconds quiet = kWatchQuiet);

}  // namespace telvaro::scanner
