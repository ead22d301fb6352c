// Scans that run on their own in server mode.

#include "scanner/scanner.hpp"

namespace telvaro::scanner {

void run_scheduled(const core::Context& ctx, const config::Config& cfg, Scanner& scanner,
                   logging::Logger log, std::chrono::nanoseconds tick) {
  // Switched off for this run of the process: a positive interval saved later takes effect
  // only after a restart.
  if (cfg.scan_interval <= core::Nanoseconds::zero()) return;

  // Folders set up while the program was stopped wait for no interval.
  if (auto unwalked = scanner.unwalked_libraries(ctx); unwalked && !unwalked->empty()) {
    log.info("scan at start-up", "unscanned_folders", static_cast<std::int64_t>(unwalked->size()));
    if (auto ran = scanner.run(ctx); !ran && !ctx.cancelled()) {
      log.error("scheduled scan", "error", ran.error());
    }
  }

  using Clock = std::chrono::steady_clock;
  // The ticks keep to one grid from the start, as a ticker's would; a tick that falls due
  // while a scan runs is simply taken when the scan is over.
  auto next_tick = Clock::now() + tick;
  auto reference = Clock::now();
  for (;;) {
    if (ctx.wait_for(next_tick - Clock::now())) return;
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += tick;

    const core::Nanoseconds interval = scanner.config().scan_interval;
    if (interval <= core::Nanoseconds::zero()) continue;  // paused until a positive interval
    if (now - reference < interval) continue;

    if (auto ran = scanner.run(ctx); !ran) log.error("scheduled scan", "error", ran.error());
    reference = Clock::now();
  }
}

void make_pending_previews(const core::Context& ctx, Scanner& scanner, logging::Logger log,
                           std::chrono::nanoseconds delay) {
  // Not before the pages of the first moments are served.
  if (ctx.wait_for(delay)) return;
  // A scan running now makes them in its second phase.
  if (scanner.running()) return;
  if (auto made = scanner.make_missing_previews(ctx);
      !made && !ctx.cancelled() && !made.error().is(core::ErrorKind::busy) &&
      !made.error().is(core::ErrorKind::cancelled)) {
    log.error("missing previews", "error", made.error());
  }
}

void make_seek_previews_when_idle(const core::Context& ctx, Scanner& scanner, logging::Logger log) {
  for (;;) {
    // Counted before the pass, so that a scan that ends while it runs (or refuses it) is waited
    // for no longer than that.
    std::uint64_t seen = scanner.scans_ended();
    if (!scanner.running()) {
      auto made = scanner.make_seek_previews(ctx);
      if (!made && made.error().is(core::ErrorKind::cancelled)) {
        // Stopped by the user, or by a scan that takes over: taken up again once a scan ends,
        // not at once (the pass's own end does not count).
        seen = scanner.scans_ended();
      } else if (!made && !ctx.cancelled() && !made.error().is(core::ErrorKind::busy)) {
        log.error("seek previews", "error", made.error());
      }
    }
    if (!scanner.wait_scan_end(ctx, seen)) return;
  }
}

}  // namespace telvaro::scanner
