// The entry routine: reads the command line, builds the logger, loads the configuration, opens
// the database and hands over to one-shot mode (-scan) or server mode. It owns every long-lived
// object and is the only place that ends the process with a failure status.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "core/context.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
#include "logging/logging.hpp"
#include "plugins/http_client.hpp"
#include "plugins/plugins.hpp"
#include "scanner/progress.hpp"
#include "scanner/scanner.hpp"
#include "scanner/watch.hpp"
#include "seekpreview/seekpreview.hpp"
#include "thumbnail/thumbnail.hpp"
#include "web/app.hpp"
#include "web/server_task.hpp"

namespace telvaro {
namespace {

constexpr std::string_view kLogPath = "data/logs/telvaro.log";
constexpr std::int64_t kLogRotateBytes = 10 * 1024 * 1024;
constexpr int kLogStoreCapacity = 1000;

// ---- command line ----

struct Options {
  std::string config_path = "config.toml";
  // The file a missing configuration starts from; empty: the built-in defaults.
  std::string defaults_path;
  bool scan = false;
};

void print_usage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tpath to the TOML configuration (default \"config.toml\")\n"
               "  -defaults string\n"
               "    \tconfiguration to start from when the -config file does not exist\n"
               "  -scan\n"
               "    \tscan once and exit\n",
               program);
}

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Options start with one or two dashes and take their value after "=" or as the next argument
// (-scan alone means true). The first argument that is not an option, or "--", ends them; the
// rest is ignored. Returns the options, or the exit status for help (0) and mistakes (2).
std::expected<Options, int> parse_command_line(int argc, char** argv) {
  Options options;
  const char* program = argc > 0 ? argv[0] : "telvaro";
  auto complain = [program](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    print_usage(program);
    return std::unexpected(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "scan") {
      if (!value) {
        options.scan = true;
        continue;
      }
      auto flag = parse_bool(*value);
      if (!flag) {
        return complain("invalid boolean value \"" + std::string(*value) +
                        "\" for -scan: parse error");
      }
      options.scan = *flag;
    } else if (name == "config" || name == "defaults") {
      if (!value) {
        if (i + 1 >= argc) return complain("flag needs an argument: -" + std::string(name));
        value = argv[++i];
      }
      (name == "config" ? options.config_path : options.defaults_path) = std::string(*value);
    } else if (name == "h" || name == "help") {
      print_usage(program);
      return std::unexpected(0);
    } else {
      return complain("flag provided but not defined: -" + std::string(name));
    }
  }
  return options;
}

// ---- signals ----

// Fires a cancellation source on SIGINT or SIGTERM. The two signals are blocked in the calling
// thread, and so in every thread started after it, and are taken by one waiting thread, so a
// second interrupt during shutdown is caught like the first instead of killing the process.
// Construct it before any other thread starts.
class SignalCatcher {
 public:
  explicit SignalCatcher(core::CancelSource& source) : source_(source) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        source_.cancel();
      }
    });
  }
  ~SignalCatcher() { stop(); }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Cancels the source and stops waiting. The signals stay blocked: the process is about to
  // end, and the last end steps should not be cut short by one more interrupt.
  void stop() {
    if (!waiter_.joinable()) return;
    source_.cancel();
    stopping_.store(true);
    // Not to end the thread: every thread blocks SIGTERM, and the waiter takes it from sigwait.
    pthread_kill(waiter_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    waiter_.join();
  }

 private:
  core::CancelSource& source_;
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

// ---- start-up ----

// Everything start-up builds, owned here for the life of the process.
struct Spine {
  // Whatever way the program ends, the lines still queued are written before it does.
  ~Spine() {
    if (log_queue) log_queue->close();
  }

  std::shared_ptr<logging::Store> log_store;
  std::shared_ptr<logging::RotatingWriter> log_file;  // null when the file could not be opened
  // Hands the lines to the outputs on a thread of its own, off the threads that log.
  std::shared_ptr<logging::QueuedSink> log_queue;
  // The live progress line of a one-shot scan on a terminal; null otherwise.
  std::shared_ptr<scanner::TerminalProgress> progress;
  logging::Logger log;
  config::Config config;
  std::unique_ptr<database::Database> db;
  std::unique_ptr<thumbnail::Generator> thumbs;
  std::unique_ptr<seekpreview::Maker> seek;  // before the scanner, which uses it
  std::unique_ptr<scanner::Scanner> scanner;
  core::CancelSource root;
  std::unique_ptr<SignalCatcher> signals;
  std::thread scheduled_scans;
  std::thread watcher;
  std::thread pending_previews;
};

// Lines go to standard error and, when it can be opened, to the rotating log file; records at
// INFO and above are also kept in the in-memory store. A log file that cannot be opened is not
// reported: standard error still shows everything. A one-shot scan on a terminal shows its
// progress line below the records. The lines are written by the queue's own thread, so a slow
// output never holds up a request; the store takes each record at once, on the logging thread.
void set_up_logging(Spine& s, bool scan_once) {
  s.log_store = std::make_shared<logging::Store>(kLogStoreCapacity);
  if (auto file =
          logging::RotatingWriter::new_rotating_writer(std::string(kLogPath), kLogRotateBytes)) {
    s.log_file = *std::move(file);
  }
  std::shared_ptr<logging::Sink> sink = std::make_shared<logging::OutputSink>(s.log_file);
  if (scan_once && ::isatty(STDERR_FILENO) == 1) {
    s.progress = std::make_shared<scanner::TerminalProgress>(sink, STDERR_FILENO);
    sink = s.progress;
  }
  s.log_queue = std::make_shared<logging::QueuedSink>(sink);
  auto text = std::make_shared<logging::TextHandler>(s.log_queue, logging::Level::info);
  s.log = logging::Logger(std::make_shared<logging::CaptureHandler>(text, s.log_store));
}

// The steps common to both modes; false after a fatal failure, which has been logged.
bool start(Spine& s, const Options& options) {
  set_up_logging(s, options.scan);

  // A save of the settings that was killed before its rename left its new file beside the
  // configuration; nothing else writes there while the program starts.
  for (const std::string& path : config::remove_unfinished_saves(options.config_path)) {
    s.log.info("removed unfinished configuration save", "path", path);
  }
  auto config = config::load(options.config_path, options.defaults_path);
  if (!config) {
    s.log.error("load config", {{"error", config.error()}});
    return false;
  }
  s.config = *std::move(config);

  auto db = database::open(s.config.database_path);
  if (!db) {
    s.log.error("open database", {{"error", db.error()}});
    return false;
  }
  s.db = *std::move(db);

  s.thumbs =
      std::make_unique<thumbnail::Generator>(s.config.ffmpeg_path, s.config.thumbnail_dir,
                                             s.config.thumbnail_width, s.config.thumbnail_count);
  s.scanner = std::make_unique<scanner::Scanner>(*s.db, s.config, *s.thumbs, s.log);
  s.seek = std::make_unique<seekpreview::Maker>(s.config.ffmpeg_path,
                                                seekpreview::folder(s.config.thumbnail_dir),
                                                s.config.seek_preview_width);
  s.scanner->set_seek_previews(s.seek.get());
  // The NFO files found beside new videos are decoded as "NFO lesen" decodes them.
  s.scanner->set_nfo_decoder(&plugins::nfo_metadata);

  // Before any other thread starts, so that every thread leaves the signals to the catcher (the
  // log queue's writer, started earlier, blocks them all itself).
  s.signals = std::make_unique<SignalCatcher>(s.root);
  return true;
}

// Reverse order of scheduling: the log file (after the lines still queued for it), the signal
// catcher, the database.
void run_end_steps(Spine& s) {
  // A scheduled or watched scan has been cancelled with the root signal and ends within moments;
  // its last records still reach the log file, and the database must not close under it.
  s.root.cancel();
  if (s.scheduled_scans.joinable()) s.scheduled_scans.join();
  if (s.watcher.joinable()) s.watcher.join();
  if (s.pending_previews.joinable()) s.pending_previews.join();
  s.log_queue->close();
  if (s.log_file) (void)s.log_file->close();
  s.signals->stop();
  s.scanner.reset();
  s.db.reset();
}

// One scan in the foreground; an interrupt or terminate signal cancels it.
int run_once(Spine& s) {
  if (s.progress) s.progress->start([&s] { return s.scanner->status(); });
  auto scanned = s.scanner->run(s.root.context());
  if (s.progress) {
    s.log_queue->flush();  // the scan's records above its final figures
    s.progress->finish();
  }
  if (!scanned) {
    s.log.error("scan", {{"error", scanned.error()}});
    return 1;
  }
  run_end_steps(s);
  return 0;
}

// The web side runs until a signal comes or the server cannot serve; a server that could not
// listen ends the process with status 1 once it has shut down in order. The application is
// built before the scheduled scans start, so that a failure to build it leaves no task behind.
int run_server(Spine& s, const Options& options) {
  library::Service lib(*s.db);
  plugins::HttpClient client;
  plugins::Service plugins(*s.db, lib, client);
  web::Deps deps{.lib = lib};
  deps.plugins = &plugins;
  deps.scanning = [&s] { return s.scanner->running(); };
  deps.scanner = s.scanner.get();
  deps.root = s.root.context();
  deps.regenerate = [&s](const core::Context& ctx, std::int64_t id, const std::string& path,
                         double duration) {
    return s.scanner->regenerate_thumbnail(ctx, id, path, duration);
  };
  deps.config = s.config.clone();
  deps.config_path = options.config_path;
  deps.log = s.log;
  deps.logs = s.log_store;
  auto app = web::make_app(std::move(deps));
  if (!app) {
    s.log.error("initialize web", {{"error", app.error()}});
    return 1;
  }
  s.scheduled_scans = std::thread([&s, cfg = s.config.clone()] {
    scanner::run_scheduled(s.root.context(), cfg, *s.scanner, s.log);
  });
  s.watcher = std::thread([&s, cfg = s.config.clone()] {
    scanner::run_watcher(s.root.context(), cfg, *s.scanner, s.log);
  });
  // The preview images a scan stopped with the program left unmade.
  s.pending_previews = std::thread([&s] {
    scanner::make_pending_previews(s.root.context(), *s.scanner, s.log);
    // Then, and after every scan, the pictures shown while seeking.
    scanner::make_seek_previews_when_idle(s.root.context(), *s.scanner, s.log);
  });
  web::ServerTask server(**app, {.address = s.config.listen_address}, s.log, s.root);
  s.root.context().wait();
  server.shutdown(std::chrono::seconds(10));
  (*app)->stop_tasks();
  run_end_steps(s);
  return server.failed() ? 1 : 0;
}

}  // namespace
}  // namespace telvaro

int main(int argc, char** argv) {
  using namespace telvaro;
  auto options = parse_command_line(argc, argv);
  if (!options) return options.error();
  // A write beyond the file size limit (ulimit -f, a service's LimitFSIZE) fails that write
  // with "file too large", like a full disk does, instead of ending the whole program.
  ::signal(SIGXFSZ, SIG_IGN);
  Spine spine;
  if (!start(spine, *options)) return 1;
  return options->scan ? run_once(spine) : run_server(spine, *options);
}
