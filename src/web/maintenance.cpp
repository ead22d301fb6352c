#include "web/maintenance.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "web/app.hpp"
#include "web/http/form.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

Response json_reply(int status, std::string_view json) {
  return App::write_json(status, json);
}

// The same reply, taking the text over instead of copying it: a report may run to megabytes.
Response owned_json_reply(int status, std::string&& json) {
  Response res = App::write_json(status, {});
  json += '\n';
  res.body = std::move(json);
  return res;
}

// Runs `fn` on a thread of its own with the lowest scheduling priority of ordinary threads, and
// waits for it; the calling thread keeps its priority (which an ordinary process could not
// raise again once lowered). Where the priority cannot be lowered, `fn` runs all the same. What
// `fn` throws is thrown here, for the recovery middleware.
Response at_low_priority(const std::function<Response()>& fn) {
  Response res;
  std::exception_ptr thrown;
  std::thread worker([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    try {
      res = fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  return res;
}

Response flag_reply(int status, std::string_view key) {
  std::string json;
  core::JsonWriter(json).begin_object().field(key, true).end_object();
  return json_reply(status, json);
}

Response started() {
  return flag_reply(202, "started");
}

// 409 with {"error": message}.
Response conflict(std::string_view message) {
  std::string json;
  core::JsonWriter(json).begin_object().field("error", message).end_object();
  return json_reply(409, json);
}

}  // namespace

// ---- background tasks

void BackgroundTasks::start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  // The ended tasks' threads are joined also when the new one cannot be started and this throws:
  // destroying a thread that was never joined ends the process.
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{finished};
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
}

void BackgroundTasks::join_all() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

// ---- maintenance

Maintenance::Maintenance(const library::Service& lib, scanner::Scanner& scanner,
                         logging::Logger log, const core::Context& root, InstallFn install,
                         AdoptFn adopt)
    : lib_(lib),
      scanner_(scanner),
      log_(std::move(log)),
      install_(std::move(install)),
      adopt_(std::move(adopt)),
      stop_(root) {}

Maintenance::~Maintenance() {
  stop();
}

void Maintenance::stop() {
  stop_.cancel();
  tasks_.join_all();
}

bool Maintenance::claim_scan() {
  bool expected = false;
  if (!launching_.compare_exchange_strong(expected, true)) return false;
  // A pass that makes missing preview images gives way to a scan asked for.
  if (scanner_.running() && !scanner_.yields()) {
    launching_.store(false);
    return false;
  }
  return true;
}

void Maintenance::release_scan() {
  launching_.store(false);
}

void Maintenance::launch_scan(bool log_failure) {
  // The scan's own signal: not the request's, which ends with the reply, but a child of the
  // program's, so that shutting down stops it.
  auto source = std::make_shared<core::CancelSource>(stop_.context());
  {
    std::lock_guard lock(scan_mu_);
    scan_source_ = source;
  }
  // The reply waits until the status shows the scan running: a client that polls the status
  // after the 202 must not find the scanner still idle and take the scan for finished.
  auto begun = std::make_shared<std::promise<void>>();
  auto shown = begun->get_future();
  auto signal = [begun, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { begun->set_value(); });
  };
  auto forget_source = [this, source] {
    std::lock_guard lock(scan_mu_);
    if (scan_source_ == source) scan_source_.reset();
  };
  try {
    tasks_.start([this, source, log_failure, signal, forget_source] {
      auto ran = scanner_.run(source->context(), signal);
      signal();  // a run that could not begin
      forget_source();
      release_scan();
      if (!ran && log_failure) log_.error("manual scan", "error", ran.error());
    });
  } catch (...) {
    // No task (the process is out of threads): nothing runs, so the reservation is given back
    // here, or every later request would be refused as if a scan ran.
    forget_source();
    release_scan();
    throw;
  }
  shown.wait();
}

void Maintenance::scan_soon() {
  if (claim_scan()) {
    launch_scan(true);
    return;
  }
  bool idle = false;
  if (!scan_waiting_.compare_exchange_strong(idle, true)) return;
  tasks_.start([this] {
    // How often the running scan is looked at: a scan takes seconds at the least.
    constexpr auto kLook = std::chrono::milliseconds(250);
    const core::Context ctx = stop_.context();
    while (!claim_scan()) {
      if (ctx.wait_for(kLook)) {
        scan_waiting_.store(false);
        return;
      }
    }
    scan_waiting_.store(false);
    launch_scan(true);
  });
}

Response Maintenance::scan_now(const Request&) {
  if (!claim_scan()) return conflict("scan already running");
  launch_scan(true);
  return started();
}

Response Maintenance::cancel_scan(const Request&) {
  if (scanner_.cancel()) return flag_reply(202, "cancelled");
  // A scan that a request has just started but whose run has not begun yet: its own signal
  // stops it as soon as it begins.
  {
    std::lock_guard lock(scan_mu_);
    if (scan_source_) {
      scan_source_->cancel();
      return flag_reply(202, "cancelled");
    }
  }
  return conflict("no scan running");
}

Response Maintenance::forced_scan(const Request& request, bool delete_thumbnails) {
  if (!claim_scan()) return Response::text(409, "scan already running");
  if (auto prepared = scanner_.force_rescan(request.ctx, delete_thumbnails); !prepared) {
    release_scan();
    return Response::text(409, prepared.error().message());
  }
  launch_scan(false);
  return started();
}

Response Maintenance::full_scan(const Request& request) {
  return forced_scan(request, false);
}

Response Maintenance::rebuild_thumbnails(const Request& request) {
  return forced_scan(request, true);
}

Response Maintenance::remove_unavailable(const Request& request) {
  // No scan starts from this page meanwhile.
  if (!claim_scan()) return conflict("scan already running");
  auto removed = scanner_.remove_unavailable(request.ctx);
  release_scan();
  if (!removed) return Response::failure(removed.error());
  std::string out;
  core::JsonWriter(out).begin_object().field("removed", *removed).end_object();
  return owned_json_reply(200, std::move(out));
}

Response Maintenance::scan_status(const Request&) {
  return json_reply(200, scanner_.status().json());
}

Response Maintenance::problems(const Request& request) {
  auto list = lib_.problems(request.ctx);
  if (!list) return Response::failure(list.error());
  std::string json = library::to_json(std::span<const library::Problem>(*list));
  list->clear();  // the problems' texts are in the reply now; a thousand of them are megabytes
  list->shrink_to_fit();
  return owned_json_reply(200, std::move(json));
}

Response Maintenance::ignore_problem(const Request& request) {
  auto fields = http::parse_form(request);
  if (!fields) return Response::text(400, fields.error().message());
  if (auto done = lib_.ignore_problem(request.ctx, http::form_value(*fields, "path")); !done) {
    return Response::failure(done.error());
  }
  return Response::empty(204);
}

Response Maintenance::retry_problems(const Request& request) {
  if (!claim_scan()) return conflict("scan already running");
  // Forgetting the remembered failures lifts their skip, so the scan probes those files again;
  // ignored ones stay.
  if (auto cleared = lib_.clear_problems(request.ctx); !cleared) {
    release_scan();
    return Response::failure(cleared.error());
  }
  launch_scan(false);
  return started();
}

Response Maintenance::stats(const Request& request) {
  auto stats = lib_.stats(request.ctx);
  if (!stats) return Response::failure(stats.error());
  return json_reply(200, library::to_json(*stats));
}

Response Maintenance::duplicates(const Request& request) {
  auto list = lib_.duplicates(request.ctx);
  if (!list) return Response::failure(list.error());
  return json_reply(200, library::to_json(std::span<const library::Duplicate>(*list)));
}

Response Maintenance::diagnostics(const Request& request) {
  // Reading a whole catalogue's rows, checking their files and writing the reply takes a core
  // for a second. All of it runs at a low priority, so that the pages asked for meanwhile are
  // answered at their usual pace; the rows come through a read-only connection, which nobody
  // else waits for.
  return at_low_priority([&] {
    auto rows = lib_.diagnostic_rows(request.ctx);
    if (!rows) return Response::failure(rows.error());
    auto list = library::diagnose(request.ctx, std::move(*rows));
    if (!list) return Response::failure(list.error());
    auto json = library::to_json(std::span<const library::Diagnostic>(*list));
    list->clear();
    list->shrink_to_fit();
    return owned_json_reply(200, std::move(json));
  });
}

// ---- FFmpeg installer

Response Maintenance::install_ffmpeg(const Request&) {
  {
    std::unique_lock lock(install_mu_);
    if (installing_) return conflict("installation already running");
    installing_ = true;
    installed_ = false;
    install_err_.clear();
  }
  tasks_.start([this] { run_install(); });
  return started();
}

void Maintenance::run_install() {
  // The folder "ffmpeg" in the working directory.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute("ffmpeg", ec);
  if (ec) target = "ffmpeg";
  core::CancelSource source(stop_.context());
  auto done = install_(source.context(), target.string());
  // Held until the outcome, the saved configuration included, is stored.
  std::unique_lock lock(install_mu_);
  installing_ = false;
  if (!done) {
    install_err_ = done.error().message();
    log_.error("install FFmpeg", "error", done.error());
    return;
  }
  if (auto adopted = adopt_(*done); !adopted) {
    install_err_ = adopted.error().message();
    return;
  }
  scanner_.set_binaries(done->ffmpeg_path, done->ffprobe_path);
  installed_ = true;
  log_.info("FFmpeg installed", "directory", target.string());
}

Response Maintenance::ffmpeg_status(const Request&) {
  std::string json;
  std::shared_lock lock(install_mu_);
  core::JsonWriter(json)
      .begin_object()
      .field("error", install_err_)
      .field("installed", installed_)
      .field("installing", installing_)
      .end_object();
  return json_reply(200, json);
}

// ---- log records

Response get_logs(const logging::Store* store, const Request& request) {
  if (!store) return json_reply(200, "[]");
  // Only the first value counts; anything but a decimal integer counts as 0.
  std::int64_t limit = 0;
  for (const auto& p : request.query()) {
    if (p.key != "limit") continue;
    limit = core::parse_integer<std::int64_t>(p.value).value_or(0);
    break;
  }
  // Below 1 or above the capacity: every kept entry.
  if (limit < 1 || limit > store->capacity()) limit = 0;
  auto entries = store->list(static_cast<int>(limit));
  std::string json;
  json.reserve(entries.size() * 160);
  core::JsonWriter w(json);
  w.begin_array();
  // Each entry goes once it is written: with the store full of long failures, the entries and
  // their text are megabytes each.
  for (auto& e : entries) {
    e.write_json(w);
    e = logging::Entry{};
  }
  w.end_array();
  return owned_json_reply(200, std::move(json));
}

}  // namespace telvaro::web
