#include "web/maintenance.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "scanner/harness.hpp"
#include "support/wait.hpp"
#include "web/app.hpp"
#include "web/http_client.hpp"
#include "web/server_task.hpp"

// Thread creation that a test can make fail once, as it does when the process has reached its
// thread limit: every thread of this program is started through here.
namespace {
std::atomic<bool> refuse_next_thread{false};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto kReal = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_next_thread.exchange(false)) return EAGAIN;
  return kReal(thread, attr, routine, arg);
}

namespace telvaro::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using scanner::test::VideoRow;
using telvaro::testing::HttpClient;
using telvaro::testing::HttpReply;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The whole program's web side over a real catalogue, a real scanner running the real ffprobe
// and ffmpeg (through counting wrappers) on generated videos, and a real server on a loopback
// port.
class MaintenanceTest : public scanner::test::ScannerHarness {
 protected:
  void TearDown() override {
    // The server was built on `*app_`, so it stops before the application goes. `task_` is null
    // when a test has already dropped it or `start` failed early.
    if (task_) task_->shutdown(5s);
    app_.reset();
  }

  void start(InstallFn install = ffmpeginstall::install) {
    Deps deps{.lib = *lib_};
    deps.scanner = scanner_.get();
    deps.root = root_.context();
    deps.scanning = [this] { return scanner_->running(); };
    deps.install_ffmpeg = std::move(install);
    deps.config = cfg_;
    deps.config_path = tmp_.file("config.toml");
    deps.log = log_;
    deps.logs = store_;
    auto app = make_app(std::move(deps));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // Port 0 lets the system choose a free port, which `call` then asks `task_` for.
    task_ = std::make_unique<ServerTask>(*app_, http::ServerOptions{.address = "127.0.0.1:0"}, log_,
                                         root_);
    // `HttpClient` tries to connect just once, so no request may be made before the server
    // listens.
    ASSERT_TRUE(task_->wait_listening());
  }

  HttpReply call(std::string_view method, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string_view body = {}) {
    HttpClient c(task_->port());
    auto r = c.request(method, target, std::move(headers), body);
    // ASSERT_TRUE works only in functions returning void, so a missing reply is recorded here and
    // an empty one returned; its status 0 then fails the caller's check too.
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : HttpReply{};
  }
  HttpReply get(std::string_view target) { return call("GET", target); }
  HttpReply post(std::string_view target) { return call("POST", target); }

  json status() { return json::parse(get("/api/scan/status").body); }

  // Polls the scan status until the scan has ended with `phase`.
  json wait_for_phase(std::string_view phase) {
    json s;
    // 1200 rounds of 25 ms allow about 30 seconds, plus the time of the requests.
    for (int i = 0; i < 1200; ++i) {
      s = status();
      // If the status still shows the end of an earlier scan with the same phase, this returns at
      // once. Tests with several scans use `wait_for_scans`, which counts instead.
      if (!s["running"].get<bool>() && s["phase"] == phase) return s;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "phase " << phase << " never came: " << s.dump();
    return s;
  }

  // Waits until `n` scans have written "scan complete".
  void wait_for_scans(std::size_t n) {
    // `n` counts all completed scans since the test began, not just new ones.
    for (int i = 0; i < 1200 && records("scan complete").size() < n; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    // Also fails when more scans than expected have completed. The record alone does not say that
    // the scanner is idle again, so the status is awaited as well.
    ASSERT_EQ(records("scan complete").size(), n);
    wait_for_phase("complete");
  }

  json ffmpeg_status_after_run() {
    json s;
    // Allows about 10 seconds. The result may be a success or a failure; the caller tells them
    // apart by "error" and "installed".
    for (int i = 0; i < 400; ++i) {
      s = json::parse(get("/api/ffmpeg/status").body);
      if (!s["installing"].get<bool>()) return s;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the installation never ended";
    return s;
  }

  // Members are destroyed in reverse order, so the server goes before the application and the
  // application before the library service it uses.
  std::unique_ptr<library::Service> lib_ = nullptr;
  core::CancelSource root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ServerTask> task_;

  void SetUp() override {
    // The service is built on the harness's `db_`, so the harness is set up first.
    ScannerHarness::SetUp();
    lib_ = std::make_unique<library::Service>(*db_);
  }
};

// Replies are compared byte for byte, the closing newline included.
constexpr std::string_view kStarted = "{\"started\":true}\n";
constexpr std::string_view kCancelled = "{\"cancelled\":true}\n";
constexpr std::string_view kAlreadyRunning = "{\"error\":\"scan already running\"}\n";

// The pass that makes the preview images a stopped scan left is no scan the browser has to wait
// for: "scan now" takes over from it, and that scan's second phase makes the images.
TEST_F(MaintenanceTest, ScanNowTakesOverFromThePassOfMissingPreviews) {
  const std::string block = tmp_.file("block");
  cfg_.thumbnail_count = 1;
  cfg_.scan_workers = 1;
  cfg_.ffmpeg_path = wrapper("ffmpeg", "[ -e '" + block + "' ] && exec sleep 60");
  rebuild();
  add("a.mp4");
  add("b.mp4", telvaro::testing::fixtures::video_without_audio());
  run_ok();
  for (const auto& r : rows()) std::filesystem::remove(r.thumbnail);
  exec("UPDATE videos SET thumbnail=''");
  std::ofstream(block).put('x');
  start();
  core::Result<void> pass;
  std::thread passing([&] { pass = scanner_->make_missing_previews(root_.context()); });
  const bool blocked = testing::wait_until([&] { return stills() == 3; });
  EXPECT_EQ(status()["phase"], "thumbnails");
  std::filesystem::remove(block);
  EXPECT_EQ(post("/api/scan").status, 202);
  passing.join();
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().is(core::ErrorKind::cancelled));
  const json done = wait_for_phase("complete");
  EXPECT_EQ(done["discovered"], 2);
  EXPECT_EQ(done["thumbnails_done"], 2);
  EXPECT_EQ(done["errors"], 0);
  for (const auto& r : rows()) EXPECT_TRUE(std::filesystem::exists(r.thumbnail)) << r.path;
  EXPECT_EQ(probes(), 2u);
}

TEST_F(MaintenanceTest, ScanFromTheBrowserRunsToCompletionAndFillsTheReports) {
  add("a.mp4");
  add("b.mp4");
  add("sub/c.mp4");
  start();
  // Before the first scan: nothing to cancel, empty reports as arrays, zero statistics.
  auto idle = status();
  EXPECT_EQ(idle["phase"], "");
  EXPECT_EQ(idle["running"], false);
  auto no_scan = post("/api/scan/cancel");
  EXPECT_EQ(no_scan.status, 409);
  EXPECT_EQ(no_scan.header("Content-Type"), "application/json");
  EXPECT_EQ(no_scan.body, "{\"error\":\"no scan running\"}\n");
  for (auto path : {"/api/problems", "/api/duplicates", "/api/diagnostics"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.body, "[]\n") << path;
  }
  EXPECT_EQ(get("/api/stats").body,
            "{\"videos\":0,\"bytes\":0,\"duration\":0,\"watched\":0,\"favorites\":0,"
            "\"problems\":0,\"four_k\":0,\"full_hd\":0}\n");

  auto started = post("/api/scan");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.header("Content-Type"), "application/json");
  EXPECT_EQ(started.body, kStarted);
  // The reply comes once the status shows the scan: a poll right after it never finds the
  // scanner idle as before.
  EXPECT_NE(status()["phase"], "");
  auto done = wait_for_phase("complete");
  EXPECT_EQ(done["discovered"], 3);
  EXPECT_EQ(done["processed"], 3);
  EXPECT_EQ(done["updated"], 3);
  EXPECT_EQ(done["errors"], 0);
  EXPECT_EQ(done["percent"], 100);
  EXPECT_GT(done["started_at"].get<std::int64_t>(), 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 17u);
  // The second phase made the three videos' preview images.
  EXPECT_EQ(done["thumbnails_total"], 3);
  EXPECT_EQ(done["thumbnails_done"], 3);
  EXPECT_EQ(done["thumbnails_eta_seconds"], 0);
  EXPECT_EQ(paths().size(), 3u);
  EXPECT_TRUE(records("manual scan").empty());

  auto stats = json::parse(get("/api/stats").body);
  EXPECT_EQ(stats["videos"], 3);
  EXPECT_EQ(stats["problems"], 0);
  // The three copies of one video are one group of duplicates.
  auto dups = json::parse(get("/api/duplicates").body);
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0]["count"], 3);
  EXPECT_EQ(dups[0]["paths"].get<std::string>().find('\n') != std::string::npos, true);
  // Small files without NFO: findings for each, none "missing-file".
  auto diags = json::parse(get("/api/diagnostics").body);
  ASSERT_FALSE(diags.empty());
  for (auto& d : diags) {
    EXPECT_NE(d["code"], "missing-file");
    EXPECT_TRUE(d.contains("video_id") && d.contains("message"));
  }
  // A file gone since the scan is a finding, not a failure.
  std::filesystem::remove(library_dir_ + "/a.mp4");
  diags = json::parse(get("/api/diagnostics").body);
  EXPECT_EQ(std::count_if(diags.begin(), diags.end(),
                          [](const json& d) { return d["code"] == "missing-file"; }),
            1);
}

TEST_F(MaintenanceTest, RunningScanRefusesOthersAndCancelsWithoutRemovingAnything) {
  for (int i = 0; i < 3; ++i) add("old" + std::to_string(i) + ".mp4");
  start();
  ASSERT_EQ(post("/api/scan").status, 202);
  wait_for_phase("complete");
  ASSERT_EQ(paths().size(), 3u);
  // Every probe from now on takes long, so the next scan is still running while we look.
  for (int i = 0; i < 6; ++i) add("new" + std::to_string(i) + ".mp4");
  // Gives the next scan a row it could remove; without it, "removed" = 0 after the cancellation
  // would prove nothing.
  std::filesystem::remove(library_dir_ + "/old0.mp4");
  scanner_->set_binaries(cfg_.ffmpeg_path, wrapper("ffprobe", "sleep 30"));
  // The first scan has already counted probes, so the wait below looks for a change and not for a
  // number above zero.
  const auto probes_before = probes();
  ASSERT_EQ(post("/api/scan").body, kStarted);
  // Waits up to 10 seconds for a probe to start, so that the cancellation meets a live ffprobe and
  // the process check further down has something to find.
  for (int i = 0; i < 400 && probes() == probes_before; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(status()["running"].get<bool>());

  auto again = post("/api/scan");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, kAlreadyRunning);
  auto retry = post("/api/problems/retry");
  EXPECT_EQ(retry.status, 409);
  EXPECT_EQ(retry.body, kAlreadyRunning);
  // The forced scans answer the conflict as plain text.
  for (auto path : {"/api/scan/full", "/api/scan/thumbnails"}) {
    auto r = post(path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.body, "scan already running\n") << path;
  }

  auto cancelled = post("/api/scan/cancel");
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.body, kCancelled);
  auto end = wait_for_phase("cancelled");
  EXPECT_EQ(end["removed"], 0);
  // The vanished file's row stays: a cancelled scan removes nothing.
  EXPECT_EQ(paths().size(), 3u);
  EXPECT_EQ(post("/api/scan/cancel").status, 409);
  // No probe outlives the scan.
  for (int pid : runs("ffprobe")) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one proof
    // that it is gone; EPERM would mean it is still there.
    errno = 0;
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "ffprobe " << pid << " still there";
  }
  auto failures = records("manual scan");
  // Just the cancelled scan is recorded; the four refused starts leave no record of this kind.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, "ERROR");
  EXPECT_EQ(failures[0].attributes.at("error"), "context canceled");
  // Still the first scan's record: a cancelled scan does not count as complete.
  EXPECT_TRUE(records("scan complete").size() == 1u);
}

TEST_F(MaintenanceTest, RacingStartsRunExactlyOneScan) {
  add("a.mp4");
  // Each scan probes a new file slowly, so all eight requests arrive while it runs.
  scanner_->set_binaries(cfg_.ffmpeg_path, wrapper("ffprobe", "sleep 2"));
  start();
  int round = 0;
  for (auto path : {"/api/scan", "/api/scan/full", "/api/problems/retry"}) {
    // An unchanged library needs no probe, so a scan could end before the last request came and a
    // second start would be accepted. A new file in each round keeps the scan busy for the two
    // seconds of the wrapper.
    add("new" + std::to_string(round++) + ".mp4");
    const auto scans_before = records("scan complete").size();
    std::vector<std::thread> clients;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<HttpReply> replies(8);
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        // Connecting before the wait on `go` keeps connection time from spreading the requests
        // out.
        HttpClient c(task_->port());
        while (!go.load()) std::this_thread::yield();
        if (auto r = c.request("POST", path)) replies[i] = *r;
      });
    }
    go = true;
    for (auto& t : clients) t.join();
    int accepted = 0, refused = 0;
    for (const auto& r : replies) {
      if (r.status == 202) {
        EXPECT_EQ(r.body, kStarted);
        ++accepted;
      } else if (r.status == 409) {
        // A request without a reply keeps status 0 and counts in neither sum, so the 1 and 7 below
        // also show that all eight were answered.
        ++refused;
      }
    }
    EXPECT_EQ(accepted, 1) << path;
    EXPECT_EQ(refused, 7) << path;
    // Leaves the scanner idle for the next round, and fails if a second scan got through.
    wait_for_scans(scans_before + 1);
  }
  EXPECT_TRUE(records("manual scan").empty());
}

TEST_F(MaintenanceTest, AScanWhoseTaskCannotStartLeavesTheNextRequestFree) {
  add("a.mp4");
  start();
  std::size_t scans = 0;
  for (auto path : {"/api/scan", "/api/scan/full", "/api/problems/retry"}) {
    refuse_next_thread = true;
    EXPECT_EQ(post(path).status, 500) << path;
    ASSERT_FALSE(refuse_next_thread) << path << " started no thread";
    EXPECT_FALSE(status()["running"].get<bool>()) << path;
    EXPECT_EQ(post("/api/scan/cancel").status, 409) << path;
    auto next = post("/api/scan");
    ASSERT_EQ(next.status, 202) << path;
    EXPECT_EQ(next.body, kStarted) << path;
    wait_for_scans(++scans);
  }
}

TEST_F(MaintenanceTest, FullScanProbesAgainAndThumbnailRebuildMakesImagesAnew) {
  add("a.mp4");
  add("b.mp4");
  start();
  ASSERT_EQ(post("/api/scan").status, 202);
  wait_for_scans(1);
  const auto probes_first = probes();
  const auto stills_first = stills();
  // An unchanged library: the next scan probes nothing.
  ASSERT_EQ(post("/api/scan").status, 202);
  // The phase is already "complete" from the first scan, so only the count shows that this one has
  // ended.
  wait_for_scans(2);
  EXPECT_EQ(probes(), probes_first);

  auto full = post("/api/scan/full");
  EXPECT_EQ(full.status, 202);
  EXPECT_EQ(full.body, kStarted);
  wait_for_scans(3);
  // Both unchanged files are probed again, hence 2 more.
  EXPECT_EQ(probes(), probes_first + 2);
  EXPECT_EQ(stills(), stills_first);  // the images were still there

  // Read before the rebuild, so the last check shows that the images exist again under the paths
  // stored earlier.
  std::vector<std::string> thumbnail_paths;
  ASSERT_TRUE(db_->query(core::Context::background(), "SELECT thumbnail FROM videos", {},
                         [&](const database::Row& r) { thumbnail_paths.push_back(r.text(0)); }));
  ASSERT_EQ(thumbnail_paths.size(), 2u);
  auto rebuild = post("/api/scan/thumbnails");
  EXPECT_EQ(rebuild.status, 202);
  EXPECT_EQ(rebuild.body, kStarted);
  wait_for_scans(4);
  // The rebuild probes both files too: 2 from the full scan and 2 from this one.
  EXPECT_EQ(probes(), probes_first + 4);
  EXPECT_GT(stills(), stills_first);
  for (const auto& t : thumbnail_paths) EXPECT_TRUE(std::filesystem::exists(t)) << t;
}

// Every file a scan counts as failed is on the problem list with its reason, and the
// statistics count it: a failed probe and a failed preview image alike.
TEST_F(MaintenanceTest, EveryFailedFileIsAProblemWithItsReason) {
  start();
  struct Case {
    const char* what;
    std::string source;
    std::string ffmpeg;  // what the ffmpeg wrapper does before (or instead of) the real one
    std::string reason;  // how the listed reason starts, after "<path>: " for a probe
    std::string also;    // a part of the reason further on
  } cases[] = {
      {"a file ffprobe cannot read", telvaro::testing::fixtures::corrupt_mkv(), "",
       "ffprobe PATH: exit status 1: ", "Invalid data found"},
      {"a preview image ffmpeg fails to make", telvaro::testing::fixtures::h264_aac_mp4(),
       "echo 'cannot encode the still' >&2; exit 1",
       "preview image: ffmpeg: exit status 1 (cannot encode the still", ""},
      {"a preview image ffmpeg writes nothing for", telvaro::testing::fixtures::h264_aac_mp4(),
       "exit 0", "preview image: ffmpeg: no image written to ", ".jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One file in the library at a time: the one before is gone, and so is its problem.
    fs::remove_all(library_dir_);
    const std::string path =
        add(fmt::format("{}{}", n, fs::path(c.source).extension().string()), c.source);
    scanner_->set_binaries(wrapper(fmt::format("ffmpeg{}", n++), c.ffmpeg, "ffmpeg"),
                           cfg_.ffprobe_path);
    const auto scans = records("scan complete").size();
    ASSERT_EQ(post("/api/scan").status, 202);
    wait_for_scans(scans + 1);
    EXPECT_EQ(status()["errors"], 1);

    auto problems = json::parse(get("/api/problems").body);
    ASSERT_EQ(problems.size(), 1u) << problems.dump();
    EXPECT_EQ(problems[0]["path"], path);
    EXPECT_EQ(problems[0]["ignored"], false);
    std::string reason = c.reason;
    if (auto at = reason.find("PATH"); at != std::string::npos) reason.replace(at, 4, path);
    const std::string listed = problems[0]["error"];
    EXPECT_TRUE(listed.starts_with(reason)) << listed;
    EXPECT_NE(listed.find(c.also), std::string::npos) << listed;
    EXPECT_EQ(json::parse(get("/api/stats").body)["problems"], 1);
  }

  // A preview image made at last takes the file off the list.
  scanner_->set_binaries(wrapper("ffmpeg-working", "", "ffmpeg"), cfg_.ffprobe_path);
  const auto scans = records("scan complete").size();
  ASSERT_EQ(post("/api/problems/retry").status, 202);
  wait_for_scans(scans + 1);
  EXPECT_EQ(status()["errors"], 0);
  EXPECT_EQ(get("/api/problems").body, "[]\n");
}

TEST_F(MaintenanceTest, IgnoredProblemsStayAndTheOthersAreProbedAgain) {
  add("good.mp4");
  add("broken.mkv", telvaro::testing::fixtures::corrupt_mkv());
  // Remembered failures of files elsewhere, with paths that must reach SQL only as values.
  const std::string odd_paths[] = {"/x/it's \"quoted\".mkv", "/x/100% done.mkv",
                                   std::string("/x/\xff\xfe bytes.mkv"), "/x/a'); DROP TABLE x;--"};
  for (std::size_t i = 0; i < std::size(odd_paths); ++i) {
    // The failure times are 1000 to 1003, far older than that of broken.mkv in the coming scan,
    // which is why that file is listed first.
    exec("INSERT INTO scan_errors(path,error,failed_at,size) VALUES(?,?,?,1)",
         {std::string_view(odd_paths[i]), std::string_view("boom"),
          static_cast<std::int64_t>(1000 + i)});
  }
  start();
  ASSERT_EQ(post("/api/scan").status, 202);
  wait_for_scans(1);
  const std::string broken = library_dir_ + "/broken.mkv";
  auto problems = json::parse(get("/api/problems").body);
  // Four inserted rows and broken.mkv; the scan keeps rows whose paths lie outside the library.
  ASSERT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[0]["path"], broken);  // newest failure first
  EXPECT_EQ(problems[0]["ignored"], false);

  // Each form encoding of an odd path marks exactly its row.
  auto ignore = [&](std::string_view content_type, std::string_view body,
                    std::string_view target = "/api/problems/ignore") {
    return call("POST", target, {{"Content-Type", std::string(content_type)}}, body);
  };
  auto encode = [](std::string_view path) {
    return http::encode_query({http::Param{"path", std::string(path)}});
  };
  // The four paths travel in different ways: a plain form body, one with a charset parameter, the
  // query string with an empty body, and a multipart body.
  EXPECT_EQ(ignore("application/x-www-form-urlencoded", encode(odd_paths[0])).status, 204);
  EXPECT_EQ(ignore("application/x-www-form-urlencoded; charset=UTF-8", encode(odd_paths[1])).status,
            204);
  EXPECT_EQ(call("POST", "/api/problems/ignore?" + encode(odd_paths[2])).status, 204);
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
                                odd_paths[3] + "\r\n--XyZ--\r\n";
  EXPECT_EQ(ignore("multipart/form-data; boundary=XyZ", multipart).status, 204);
  // A path without a row changes nothing and is no failure.
  EXPECT_EQ(ignore("application/x-www-form-urlencoded", "path=%2Fnowhere.mkv").status, 204);
  // Four and not five: the unknown path did not create a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE ignored=1"), 4);
  EXPECT_EQ(count("SELECT ignored FROM scan_errors WHERE path='" + broken + "'"), 0);

  // Bodies that are not forms: refused with a message, nothing changed.
  struct Bad {
    // The fields are filled by position. An empty `message` limits the check to the status, as for
    // the multipart body that breaks off.
    std::string content_type, body, target, message;
  };
  for (const auto& bad : std::vector<Bad>{
           {"application/x-www-form-urlencoded", "path=%zz", "/api/problems/ignore",
            "invalid URL escape \"%zz\""},
           {"application/x-www-form-urlencoded", "path=%4", "/api/problems/ignore",
            "invalid URL escape \"%4\""},
           {"application/json", "{\"path\":\"" + broken + "\"}", "/api/problems/ignore",
            "unsupported form content type \"application/json\""},
           {"multipart/form-data; boundary=XyZ", "--XyZ\r\nbroken", "/api/problems/ignore", ""},
           {"application/x-www-form-urlencoded", "", "/api/problems/ignore?path=%g1",
            "invalid URL escape \"%g1\""},
       }) {
    auto r = ignore(bad.content_type, bad.body, bad.target);
    EXPECT_EQ(r.status, 400) << bad.body;
    if (!bad.message.empty()) {
      EXPECT_EQ(r.body, bad.message + "\n");
    }
  }
  // Had the JSON body been accepted, broken.mkv would be marked as well and the count would be 5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE ignored=1"), 4);
  // Ignored problems are left out of the statistics: five rows less four ignored leave 1.
  EXPECT_EQ(json::parse(get("/api/stats").body)["problems"], 1);

  // A plain rescan skips the recently failed file; a retry probes it again.
  const auto probes_before = probes();
  ASSERT_EQ(post("/api/scan").status, 202);
  wait_for_scans(2);
  EXPECT_EQ(probes(), probes_before);
  auto retry = post("/api/problems/retry");
  EXPECT_EQ(retry.status, 202);
  EXPECT_EQ(retry.body, kStarted);
  wait_for_scans(3);
  // Only broken.mkv is probed: good.mp4 is unchanged and the other four rows are ignored.
  EXPECT_EQ(probes(), probes_before + 1);
  problems = json::parse(get("/api/problems").body);
  ASSERT_EQ(problems.size(), 5u);
  std::size_t ignored = 0;
  for (auto& p : problems) ignored += p["ignored"].get<bool>() ? 1 : 0;
  EXPECT_EQ(ignored, 4u);
  // The file failed again, and its one row is still not ignored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE path='" + broken + "' AND ignored=0"), 1);
}

// A video on a drive that is not connected: its card and its detail page say so and offer no
// play, the player page and the stream refuse it, and the settings page offers to remove it
// (after a confirmation) with its preview images, while the video beside it stays playable.
TEST_F(MaintenanceTest, VideosOnADriveNotConnectedAreShownUnavailableAndRemovedFromTheSettings) {
  const std::string disk = library_dir_ + "/disk";
  mounted_ = {disk};
  const std::string away = add("disk/away.mp4");
  const std::string here = add("here.mp4");
  run_ok();
  fs::rename(disk, tmp_.file("unplugged"));
  fs::create_directory(disk);  // the empty mount point
  mounted_.clear();
  run_ok();
  VideoRow away_row, here_row;
  for (const auto& r : rows()) (r.path == away ? away_row : here_row) = r;
  ASSERT_TRUE(away_row.unavailable);
  ASSERT_FALSE(here_row.unavailable);
  const std::string away_id = std::to_string(away_row.id), here_id = std::to_string(here_row.id);
  start();

  const std::string home = get("/").body;
  const std::string away_card = "<a class=\"card card-unavailable\" href=\"/video/" + away_id;
  ASSERT_THAT(home, HasSubstr(away_card));
  EXPECT_THAT(home.substr(home.find(away_card)), HasSubstr("Laufwerk nicht verbunden"));
  EXPECT_THAT(home, HasSubstr("<a class=\"card\" href=\"/video/" + here_id));
  EXPECT_EQ(home.find("Laufwerk nicht verbunden"), home.rfind("Laufwerk nicht verbunden"));

  const std::string away_page = get("/video/" + away_id).body;
  EXPECT_THAT(away_page, HasSubstr("Laufwerk nicht verbunden"));
  EXPECT_THAT(away_page, ::testing::Not(HasSubstr("href=\"/watch/" + away_id)));
  const std::string here_page = get("/video/" + here_id).body;
  EXPECT_THAT(here_page, HasSubstr("href=\"/watch/" + here_id));
  EXPECT_THAT(here_page, ::testing::Not(HasSubstr("Laufwerk nicht verbunden")));

  const HttpReply player = get("/watch/" + away_id);
  EXPECT_EQ(player.status, 303);
  EXPECT_EQ(player.header("Location"), "/video/" + away_id);
  // Not played even when a file turns up at its path before the next scan.
  fs::copy_file(here, away);
  const HttpReply stream = get("/stream/" + away_id);
  EXPECT_EQ(stream.status, 404);
  EXPECT_THAT(stream.body, HasSubstr("drive not connected"));
  fs::remove(away);
  EXPECT_EQ(get("/stream/" + here_id).status, 200);

  const std::string settings = get("/settings").body;
  EXPECT_THAT(settings, HasSubstr("<strong id=\"unavailable-count\">1</strong>"));
  const auto button = settings.substr(settings.find("id=\"remove-unavailable\""));
  EXPECT_THAT(button.substr(0, button.find('>')),
              HasSubstr("data-confirm=\"Alle Videos auf nicht verbundenen Laufwerken"));
  EXPECT_THAT(button.substr(0, button.find('>')), ::testing::Not(HasSubstr("disabled")));

  const HttpReply removed = post("/api/unavailable/remove");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body), json({{"removed", 1}}));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, here_row.id);
  EXPECT_FALSE(fs::exists(away_row.thumbnail));
  EXPECT_TRUE(fs::exists(here_row.thumbnail));
  const std::string after = get("/settings").body;
  EXPECT_THAT(after, HasSubstr("<strong id=\"unavailable-count\">0</strong>"));
  const auto disabled = after.substr(after.find("id=\"remove-unavailable\""));
  EXPECT_THAT(disabled.substr(0, disabled.find('>')), HasSubstr("disabled"));
  EXPECT_EQ(get("/video/" + away_id).status, 404);

  // With no row left below it, the mount point is forgotten by the next scan.
  run_ok();
  EXPECT_EQ(count("SELECT COUNT(*) FROM mount_points"), 0);
}

TEST_F(MaintenanceTest, LogsGiveTheNewestRecordsOldestFirst) {
  start();
  // 5200 records overfill the store by 200, which also pushes out anything logged at start-up;
  // records 201 to 5200 remain.
  for (int i = 1; i <= 5200; ++i) log_.info("record", "n", i);
  // The store keeps its 5000 newest; reading them is not itself logged.
  struct Case {
    std::string query;
    std::size_t count;
  };
  // Values that are no number, not positive, too large for an integer or above 5000 all give the
  // full 5000. "%2B3" decodes to "+3" and is taken as 3, while a bare "+" decodes to a space and
  // spoils the number. Of repeated parameters the first decides, even when it is empty.
  for (const auto& c : std::vector<Case>{{"", 5000},
                                         {"?limit=abc", 5000},
                                         {"?limit=-5", 5000},
                                         {"?limit=0", 5000},
                                         {"?limit=9999999999999999999", 5000},
                                         {"?limit=5001", 5000},
                                         {"?limit=5000", 5000},
                                         {"?limit=5", 5},
                                         {"?limit=%2B3", 3},
                                         {"?limit=+3", 5000},
                                         {"?limit=3&limit=7", 3},
                                         {"?limit=&limit=7", 5000},
                                         {"?limit=1", 1}}) {
    auto r = get("/api/logs" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto list = json::parse(r.body);
    // Must stop the test on a mismatch, since `front` and `back` below need a list that is not
    // empty.
    ASSERT_EQ(list.size(), c.count) << c.query;
    EXPECT_EQ(list.back()["attributes"]["n"], "5200") << c.query;
    // The first record follows from the count: 5000 gives "201" and 5 gives "5196". Had reading
    // the logs been logged, the last record would no longer be "5200".
    EXPECT_EQ(list.front()["attributes"]["n"], std::to_string(5201 - c.count)) << c.query;
    EXPECT_EQ(list.back()["message"], "record");
    EXPECT_EQ(list.back()["level"], "INFO");
  }
  EXPECT_EQ(store_->list(1).front().message, "record");
}

TEST_F(MaintenanceTest, InstallerOnThisPlatformFailsEveryRunAndTouchesNothing) {
  // The folder is relative to the working directory and may exist before the test, so its state is
  // compared and not required to be absent.
  const bool had_folder = std::filesystem::exists("ffmpeg");
  start();
  EXPECT_EQ(get("/api/ffmpeg/status").body,
            "{\"error\":\"\",\"installed\":false,\"installing\":false}\n");
  // The second run shows that a failure does not block a new attempt, and that each run adds one
  // record.
  for (int run = 1; run <= 2; ++run) {
    auto r = post("/api/ffmpeg/install");
    // The reply only confirms the start; the failure appears in the status afterwards.
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, kStarted);
    auto s = ffmpeg_status_after_run();
    EXPECT_EQ(s.dump(),
              "{\"error\":\"automatic installation is currently only available on "
              "Windows\",\"installed\":false,\"installing\":false}");
    auto failures = records("install FFmpeg");
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(run));
    EXPECT_EQ(failures.back().level, "ERROR");
  }
  EXPECT_EQ(std::filesystem::exists("ffmpeg"), had_folder);
  // A failed installation must not write a configuration file.
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("config.toml")));
}

// An installer that can install, held until the test lets it finish: the states running,
// succeeded and failed, the saved configuration and the scanner's new programs.
TEST_F(MaintenanceTest, InstallerStatesThroughASucceedingAndAFailingRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool fail_next = false;
  std::string seen_target;
  start([&](const core::Context&,
            const std::string& target) -> core::Result<ffmpeginstall::Installed> {
    // The installer waits here while the test thread goes on sending requests, so the variables
    // they share are guarded by `mu`.
    std::unique_lock lock(mu);
    seen_target = target;
    // The condition is tested before waiting, so a release given before the installer gets here is
    // not lost.
    cv.wait(lock, [&] { return release; });
    // Taken back so that the next run is held as well.
    release = false;
    // This text has to appear unchanged as "error" in the status.
    if (fail_next) return core::fail("download failed");
    return ffmpeginstall::Installed{target + "/ffmpeg", target + "/ffprobe"};
  });
  ASSERT_EQ(post("/api/ffmpeg/install").status, 202);
  // The installer is still held at this point, so "installing" is certain to be true and the
  // second start certain to be refused.
  EXPECT_EQ(get("/api/ffmpeg/status").body,
            "{\"error\":\"\",\"installed\":false,\"installing\":true}\n");
  auto twice = post("/api/ffmpeg/install");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "{\"error\":\"installation already running\"}\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto s = ffmpeg_status_after_run();
  EXPECT_EQ(s.dump(), "{\"error\":\"\",\"installed\":true,\"installing\":false}");
  const std::string target = (std::filesystem::current_path() / "ffmpeg").string();
  EXPECT_EQ(seen_target, target);
  // Read straight after "installing" turned false, so the scanner must have its new programs
  // before the status reports the end.
  EXPECT_EQ(scanner_->config().ffprobe_path, target + "/ffprobe");
  EXPECT_EQ(scanner_->config().ffmpeg_path, target + "/ffmpeg");
  EXPECT_EQ(app_->config()->ffmpeg_path, target + "/ffmpeg");
  // Loaded back from the file, which shows that the paths were saved and not just changed in
  // memory.
  auto saved = config::load(tmp_.file("config.toml"));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ffprobe_path, target + "/ffprobe");
  auto done = records("FFmpeg installed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attributes.at("directory"), target);

  // The second run fails: "installed" falls back and the failure is shown.
  {
    std::lock_guard lock(mu);
    fail_next = true;
  }
  ASSERT_EQ(post("/api/ffmpeg/install").status, 202);
  // "installed" is false from the start of the new run, before its result is known.
  EXPECT_EQ(get("/api/ffmpeg/status").body,
            "{\"error\":\"\",\"installed\":false,\"installing\":true}\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  s = ffmpeg_status_after_run();
  EXPECT_EQ(s.dump(), "{\"error\":\"download failed\",\"installed\":false,\"installing\":false}");
  // One record for two runs: the successful one wrote no failure.
  EXPECT_EQ(records("install FFmpeg").size(), 1u);
}

// A scan still running when the application goes away is cancelled and waited for.
TEST_F(MaintenanceTest, ShutdownStopsARunningScan) {
  for (int i = 0; i < 4; ++i) add("v" + std::to_string(i) + ".mp4");
  // Thirty seconds per probe keep the scan from ending by itself before the shutdown.
  scanner_->set_binaries(cfg_.ffmpeg_path, wrapper("ffprobe", "sleep 30"));
  start();
  ASSERT_EQ(post("/api/scan").status, 202);
  for (int i = 0; i < 400 && probes() == 0; ++i) std::this_thread::sleep_for(25ms);
  task_->shutdown(5s);
  // With `task_` empty, TearDown does not shut the server down a second time.
  task_.reset();
  // The server is gone before the root context is cancelled; `stop_tasks` then waits for the scan
  // to wind up.
  root_.cancel();
  app_->stop_tasks();
  // Asked of the scanner directly, since no server is left to answer, and without polling: the
  // scan must have ended by the time `stop_tasks` returns.
  EXPECT_FALSE(scanner_->running());
  EXPECT_EQ(scanner_->status().phase, "cancelled");
}

}  // namespace
}  // namespace telvaro::web
