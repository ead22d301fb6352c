// Faults the real server must survive: a kill -9 in the middle of a scan or of a burst of
// playback positions, a disk that is full while files are written, a tool that hangs, a drive
// unplugged below a library folder. Each test drives the program over HTTP like the browser
// does and then looks at what is left on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "database/database.hpp"
#include "server.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using telvaro::testing::read_file;
using telvaro::testing::RunningServer;
using telvaro::testing::TempDir;
using telvaro::testing::wait_until;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace fixtures = telvaro::testing::fixtures;
namespace database = telvaro::database;
using Json = nlohmann::json;

const auto kBackground = telvaro::core::Context::background();

// The configuration of these tests: one library folder, no scheduled scans, and no scans of
// their own on a change in the folder (later lines override).
std::string config(const TempDir& dir, const std::string& extra = "") {
  return "libraries = [\"" + dir.file("lib") + "\"]\nscan_interval = \"0s\"\n" +
         "thumbnail_count = 1\nscan_workers = 2\nwatch_libraries = false\n" + extra;
}

// A shell script run instead of a tool: logs its pid to <path>.runs, runs `before`, then the real
// program.
std::string wrapper(const TempDir& dir, const std::string& name, const std::string& before) {
  const std::string path = dir.file("bin/" + name);
  dir.write("bin/" + name, "#!/bin/sh\necho $$ >> '" + path + ".runs'\n" + before + "\nexec " +
                               name + " \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<int> runs(const std::string& wrapper_path) {
  std::vector<int> pids;
  std::ifstream in(wrapper_path + ".runs");
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string add_video(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file("lib/" + name);
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fixtures::h264_aac_mp4(), path, fs::copy_options::overwrite_existing);
  return path;
}

// What the user made of one video.
struct UserState {
  std::int64_t id = 0;
  std::string title;
  double position = 0;
  bool favorite = false;
  std::string thumbnail;
  bool operator==(const UserState&) const = default;
};

// The catalogue as the test process reads it from the database file (the server is down):
// every row by path, after checking that the file is whole.
std::map<std::string, UserState> catalogue(const TempDir& dir) {
  std::map<std::string, UserState> rows;
  auto db = database::open(dir.file("data/library.db"));
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return rows;
  std::string integrity;
  auto checked = (*db)->query_one(kBackground, "PRAGMA integrity_check", {},
                                  [&](const database::Row& r) { integrity = r.text(0); });
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(integrity, "ok");
  auto listed = (*db)->query(
      kBackground, "SELECT path,id,title,playback_position,favorite,thumbnail FROM videos", {},
      [&](const database::Row& r) {
        rows[r.text(0)] = {r.int64(1), r.text(2), r.real(3), r.int64(4) == 1, r.text(5)};
      });
  EXPECT_TRUE(listed) << listed.error().message();
  return rows;
}

// Whether the process runs (a zombie whose parent died and was never reaped does not).
bool pid_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Starts a scan and waits until it has ended with "scan complete"; gives its status.
Json scan(RunningServer& server) {
  const auto done = count_of(server.stderr_text(), "msg=\"scan complete\"");
  auto started = server.request("POST", "/api/scan");
  EXPECT_TRUE(started && started->status == 202) << (started ? started->body : "no answer");
  EXPECT_TRUE(
      wait_until([&] { return count_of(server.stderr_text(), "msg=\"scan complete\"") > done; }));
  return server.scan_status_when_idle();
}

// The first scan of `server`; every file catalogued.
void scan_completely(RunningServer& server, std::size_t files) {
  auto status = scan(server);
  ASSERT_EQ(status.value("phase", ""), "complete") << status.dump();
  ASSERT_EQ(status.value("updated", -1), static_cast<int>(files)) << status.dump();
}

bool scanning(RunningServer& server) {
  auto health = server.request("GET", "/health");
  return health && Json::parse(health->body, nullptr, false).value("scanning", false);
}

std::optional<telvaro::testing::HttpReply> post_form(RunningServer& server, std::string_view target,
                                                     std::string_view form) {
  return server.request("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                        form);
}

TEST(Faults, AKillDuringAScanLosesNoRowNorUserStateAndTheNextScanCompletes) {
  TempDir dir;
  // The probes of the last new files wait for a sign, so that the scan is surely killed in its
  // middle: the first new files are probed (and perhaps stored) while those wait.
  const std::string release = dir.file("release");
  const std::string probe =
      wrapper(dir, "ffprobe",
              "case \"$(readlink /proc/$$/fd/3)\" in *new-[345]*) while [ ! -e '" + release +
                  "' ]; do sleep 0.05; done;; esac");
  const std::string ffmpeg = wrapper(dir, "ffmpeg", "");
  for (int i = 0; i < 2; ++i) add_video(dir, "old-" + std::to_string(i) + ".mp4");
  RunningServer server(
      dir, config(dir, "ffprobe_path = \"" + probe + "\"\nffmpeg_path = \"" + ffmpeg + "\"\n"));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  scan_completely(server, 2);
  // The user's marks on the first video.
  ASSERT_EQ(server.request("POST", "/api/videos/1/favorite")->status, 303);
  ASSERT_EQ(post_form(server, "/api/videos/1/metadata", "title=Kept+title")->status, 303);
  ASSERT_EQ(server.request("PUT", "/api/videos/1/progress", {}, R"({"position":1.25})")->status,
            204);
  server.kill();
  const auto before = catalogue(dir);
  ASSERT_EQ(before.size(), 2u);

  for (int i = 0; i < 6; ++i) add_video(dir, "new-" + std::to_string(i) + ".mp4");
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::size_t probed = runs(probe).size();
  ASSERT_EQ(server.request("POST", "/api/scan")->status, 202);
  ASSERT_TRUE(wait_until([&] { return runs(probe).size() >= probed + 4; }));
  server.crash();
  std::ofstream(release).put('\n');
  // The tools it had started finish by themselves, as they would after a real crash.
  for (const auto& tool : {probe, ffmpeg}) {
    for (int pid : runs(tool)) ASSERT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
  }

  const auto after_crash = catalogue(dir);
  for (const auto& [path, state] : before) {
    ASSERT_TRUE(after_crash.contains(path)) << path;
    EXPECT_EQ(after_crash.at(path), state) << path;
  }
  EXPECT_LT(after_crash.size(), 6u);

  ASSERT_TRUE(server.start()) << server.stderr_text();
  const auto status = scan(server);
  EXPECT_EQ(status.value("phase", ""), "complete") << status.dump();
  EXPECT_EQ(status.value("errors", -1), 0) << status.dump();
  server.kill();
  const auto after = catalogue(dir);
  ASSERT_EQ(after.size(), 8u);
  for (const auto& [path, state] : before) {
    EXPECT_EQ(after.at(path), state) << path;
    EXPECT_EQ(state.favorite, state.id == 1) << path;
    if (state.id == 1) {
      EXPECT_EQ(state.title, "Kept title");
      EXPECT_EQ(state.position, 1.25);
    }
  }
  // Every row has its preview image, each one a whole JPEG.
  std::set<std::int64_t> ids;
  for (const auto& [path, state] : after) {
    ids.insert(state.id);
    const std::string image = (dir.path() / state.thumbnail).string();
    ASSERT_FALSE(state.thumbnail.empty()) << path;
    const std::string bytes = read_file(image);
    ASSERT_GT(bytes.size(), 4u) << image;
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << image;
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST(Faults, AKillDuringABurstOfProgressWritesKeepsEveryAcknowledgedPosition) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) add_video(dir, "v" + std::to_string(i) + ".mp4");
  RunningServer server(dir, config(dir));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  scan_completely(server, 4);
  for (int id = 1; id <= 4; ++id) {
    ASSERT_EQ(server.request("POST", "/api/videos/" + std::to_string(id) + "/favorite")->status,
              303);
  }

  // One player per video reports a growing position, as fast as the server answers, until the
  // server is killed. Positions are whole thousandths, so each is exactly what was sent, and
  // start at one second, past the first tenth of the video, where a report is only a peek.
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::vector<double> last_acknowledged(5, 0), last_sent(5, 0);
  {
    std::vector<std::jthread> players;
    for (int id = 1; id <= 4; ++id) {
      players.emplace_back([&, id] {
        const std::string target = "/api/videos/" + std::to_string(id) + "/progress";
        for (int step = 1; step <= 30000 && !stop.load(); ++step) {
          const double position = 1 + step / 1000.0;
          last_sent[id] = position;
          auto reply =
              server.request("PUT", target, {}, "{\"position\":" + std::to_string(position) + "}");
          if (!reply) return;  // the server is gone
          if (reply->status == 204) {
            last_acknowledged[id] = position;
            acknowledged.fetch_add(1);
          }
        }
      });
    }
    const bool enough = wait_until([&] { return acknowledged.load() >= 200; });
    server.crash();
    stop.store(true);
    ASSERT_TRUE(enough);
  }

  const auto rows = catalogue(dir);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [path, state] : rows) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(state.favorite);
    EXPECT_GE(state.position, last_acknowledged[state.id]);
    EXPECT_LE(state.position, last_sent[state.id]);
  }

  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(scan(server).value("phase", ""), "complete");
  server.kill();
  EXPECT_EQ(catalogue(dir).size(), 4u);
}

// A multipart body with one file part named "poster".
std::string poster_body(const std::string& image) {
  return "--b\r\nContent-Disposition: form-data; name=\"poster\"; filename=\"p.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" +
         image + "\r\n--b--\r\n";
}

std::string png(std::size_t size, char fill) {
  std::string image = "\x89PNG\r\n\x1a\n";
  image.resize(size, fill);
  return image;
}

// The names in a folder (hidden ones included).
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(Faults, WritesOnAFullDiskFailClearlyAndKeepTheOldFiles) {
  TempDir dir;
  const std::string video = add_video(dir, "a.mp4");
  RunningServer server(dir, config(dir));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  scan_completely(server, 1);
  // The old files: a preview image from the scan, a poster, an NFO file, the configuration.
  ASSERT_EQ(server
                .request("POST", "/api/videos/1/poster",
                         {{"Content-Type", "multipart/form-data; boundary=b"}},
                         poster_body(png(100, 'o')))
                ->status,
            303);
  ASSERT_EQ(server.request("POST", "/api/plugins/nfo/1/write")->status, 204);
  ASSERT_EQ(post_form(server, "/api/videos/1/metadata", "title=New+title")->status, 303);
  const std::map<std::string, std::string> old_files = {
      {dir.file("data/thumbnails/1.jpg"), ""},
      {dir.file("data/posters/1.png"), ""},
      {dir.file("lib/a.nfo"), ""},
      {dir.file("config.toml"), ""},
  };
  std::map<std::string, std::string> old_bytes;
  for (const auto& [path, unused] : old_files) {
    old_bytes[path] = read_file(path);
    ASSERT_FALSE(old_bytes[path].empty()) << path;
  }
  const std::map<std::string, std::set<std::string>> folders = {
      {dir.file("data/thumbnails"), names_in(dir.file("data/thumbnails"))},
      {dir.file("data/posters"), names_in(dir.file("data/posters"))},
      {dir.file("lib"), names_in(dir.file("lib"))},
      {dir.path().string(), names_in(dir.path().string())},
  };

  // From now on no file can grow beyond 64 bytes: every one of those writes fails.
  ASSERT_TRUE(server.limit_file_size(64));
  struct Write {
    std::string what;
    std::function<std::optional<telvaro::testing::HttpReply>()> send;
  } writes[] = {
      {"preview image", [&] { return server.request("POST", "/api/videos/1/thumbnail"); }},
      {"poster",
       [&] {
         return server.request("POST", "/api/videos/1/poster",
                               {{"Content-Type", "multipart/form-data; boundary=b"}},
                               poster_body(png(4000, 'n')));
       }},
      {"NFO file", [&] { return server.request("POST", "/api/plugins/nfo/1/write"); }},
      {"configuration",
       [&] {
         return post_form(server, "/settings",
                          "libraries=" + dir.file("lib") +
                              "&thumbnail_width=320&scan_interval=1h&ffmpeg_path=ffmpeg&"
                              "ffprobe_path=ffprobe");
       }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.what);
    auto reply = write.send();
    ASSERT_TRUE(reply) << "no answer: " << server.stderr_text();
    EXPECT_GE(reply->status, 400);
    EXPECT_THAT(reply->body,
                ::testing::AnyOf(HasSubstr("file too large"), HasSubstr("File too large"),
                                 HasSubstr("file size limit exceeded")));
  }
  // A rebuild of every preview image: refused when the catalogue cannot note it, or a scan
  // whose images all fail; either way the old image is still served.
  {
    const auto done = count_of(server.stderr_text(), "msg=\"scan complete\"");
    auto rebuild = server.request("POST", "/api/scan/thumbnails");
    ASSERT_TRUE(rebuild) << server.stderr_text();
    if (rebuild->status == 202) {
      EXPECT_TRUE(wait_until(
          [&] { return count_of(server.stderr_text(), "msg=\"scan complete\"") > done; }));
      server.scan_status_when_idle();
    } else {
      EXPECT_EQ(rebuild->status, 409) << rebuild->body;
    }
    auto image = server.request("GET", "/thumbnail/1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_TRUE(image->body == old_bytes[dir.file("data/thumbnails/1.jpg")]);
  }
  EXPECT_TRUE(server.healthy());
  for (const auto& [path, bytes] : old_bytes) EXPECT_EQ(read_file(path), bytes) << path;
  for (const auto& [folder, names] : folders) EXPECT_EQ(names_in(folder), names) << folder;

  // With room again, the same writes succeed and the server never stopped.
  ASSERT_TRUE(server.limit_file_size(std::nullopt));
  for (const auto& write : writes) {
    auto reply = write.send();
    ASSERT_TRUE(reply) << write.what;
    EXPECT_LT(reply->status, 400) << write.what << ": " << reply->body;
  }
  EXPECT_EQ(read_file(dir.file("data/posters/1.png")), png(4000, 'n'));
  EXPECT_THAT(read_file(dir.file("lib/a.nfo")), HasSubstr("New title"));
  EXPECT_THAT(read_file(dir.file("config.toml")), HasSubstr("scan_interval = \"1h0m0s\""));
}

TEST(Faults, AHangingFFprobeIsCancelledOrTimedOutWhileTheServerKeepsAnswering) {
  TempDir dir;
  // The probe of one file never ends by itself.
  const std::string probe = wrapper(
      dir, "ffprobe", "case \"$(readlink /proc/$$/fd/3)\" in *hangs*) exec sleep 600;; esac");
  const std::string hangs = add_video(dir, "hangs.mp4");
  const std::string fine = add_video(dir, "fine.mp4");

  {
    // Without a time limit only a cancellation ends it.
    RunningServer server(dir,
                         config(dir, "ffprobe_path = \"" + probe + "\"\nprobe_timeout = \"0s\"\n"));
    ASSERT_TRUE(server.start()) << server.stderr_text();
    ASSERT_EQ(server.request("POST", "/api/scan")->status, 202);
    ASSERT_TRUE(wait_until([&] { return !runs(probe).empty(); }));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(scanning(server));
    auto cancelled = server.request("POST", "/api/scan/cancel");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 202);
    EXPECT_EQ(server.scan_status_when_idle().value("phase", ""), "cancelled");
    for (int pid : runs(probe)) EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
    server.kill();
  }

  // With a time limit the scan ends by itself and the hanging file fails. (Only that file: a
  // real probe on a loaded machine may take as long as this short limit.)
  fs::remove(fine);
  RunningServer server(dir,
                       config(dir, "ffprobe_path = \"" + probe + "\"\nprobe_timeout = \"2s\"\n"));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::size_t before = runs(probe).size();
  ASSERT_EQ(server.request("POST", "/api/scan")->status, 202);
  ASSERT_TRUE(wait_until([&] { return runs(probe).size() > before; }));
  EXPECT_TRUE(scanning(server));
  EXPECT_TRUE(
      wait_until([&] { return count_of(server.stderr_text(), "msg=\"scan complete\"") > 0; }));
  const auto status = server.scan_status_when_idle();
  EXPECT_EQ(status.value("phase", ""), "complete") << status.dump();
  EXPECT_EQ(status.value("errors", -1), 1) << status.dump();
  for (int pid : runs(probe)) EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
  auto problems = server.request("GET", "/api/problems");
  ASSERT_TRUE(problems);
  EXPECT_THAT(problems->body, HasSubstr("ffprobe " + hangs + ": timed out after 2s"));
  server.kill();
  EXPECT_TRUE(catalogue(dir).empty());
}

// A real drive (a tmpfs, in a mount namespace of the test's own that the server inherits), where
// the test may mount one.
TEST(Faults, AnUnpluggedDriveBelowALibraryFolderKeepsItsVideos) {
  TempDir dir;
  add_video(dir, "disk1/a.mp4");
  const std::string mount_point = dir.file("lib/disk2");
  fs::create_directories(mount_point);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("telvaro-test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << telvaro::core::errno_text(errno);
  }
  const std::string on_disk2 = add_video(dir, "disk2/b.mp4");
  fs::copy_file(on_disk2, dir.file("b-copy.mp4"));
  RunningServer server(dir, config(dir));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  scan_completely(server, 2);
  const std::int64_t id = catalogue(dir).at(on_disk2).id;
  ASSERT_EQ(server.request("POST", "/api/videos/" + std::to_string(id) + "/favorite")->status, 303);

  // Unplugged: the mount point stays as an empty folder.
  ASSERT_EQ(::umount(mount_point.c_str()), 0) << telvaro::core::errno_text(errno);
  auto status = scan(server);
  EXPECT_EQ(status.value("removed", -1), 0) << status.dump();
  auto logs = server.request("GET", "/api/logs");
  ASSERT_TRUE(logs);
  EXPECT_THAT(logs->body, HasSubstr("drive not connected"));
  auto page = server.request("GET", "/video/" + std::to_string(id));
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Laufwerk nicht verbunden"));

  // Plugged in again: the same row, still a favourite.
  ASSERT_EQ(::mount("telvaro-test", mount_point.c_str(), "tmpfs", 0, nullptr), 0);
  fs::copy_file(dir.file("b-copy.mp4"), on_disk2);
  EXPECT_EQ(scan(server).value("removed", -1), 0);
  server.kill();
  const auto rows = catalogue(dir);
  ASSERT_TRUE(rows.contains(on_disk2));
  EXPECT_EQ(rows.at(on_disk2).id, id);
  EXPECT_TRUE(rows.at(on_disk2).favorite);
  ::umount(mount_point.c_str());
}

// With the folders watched, a video copied into a library while the server runs shows up on the
// library page without anyone starting a scan; once deleted it leaves the same way.
TEST(Watching, AVideoCopiedIntoALibraryIsCataloguedByItself) {
  TempDir dir;
  const std::string stays = add_video(dir, "stays.mp4");
  RunningServer server(dir, config(dir, "watch_libraries = true\n"));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_TRUE(wait_until([&] {
    return server.stderr_text().find("msg=\"watching libraries\"") != std::string::npos;
  })) << server.stderr_text();
  const std::string path = add_video(dir, "Neu/Zugvogel-Ankunft.mp4");
  const auto listed = [&] {
    auto page = server.request("GET", "/");
    return page && page->status == 200 && page->body.find("Zugvogel-Ankunft") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(listed)) << server.stderr_text();
  fs::remove_all(fs::path(path).parent_path());
  EXPECT_TRUE(wait_until([&] { return !listed(); })) << server.stderr_text();
  server.kill();
  const auto rows = catalogue(dir);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(stays));
}

// A scan writes the catalogue file after file while people browse: every page and report keeps
// answering meanwhile, and shows what the scan wrote once it is done.
TEST(UnderLoad, PagesAnswerWhileAScanWritesTheCatalogue) {
  TempDir dir;
  // Each probe takes a moment, so that the scan is still writing while the pages are asked for.
  const std::string probe = wrapper(dir, "ffprobe", "sleep 0.2");
  constexpr int kFiles = 12;
  for (int i = 10; i < 10 + kFiles; ++i)
    add_video(dir, "Show/Show.S01E" + std::to_string(i) + ".mp4");
  RunningServer server(dir, config(dir, "ffprobe_path = \"" + probe + "\"\n"));
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.request("POST", "/api/scan")->status, 202);
  ASSERT_TRUE(wait_until([&] { return scanning(server); }));

  int rounds_while_scanning = 0;
  while (scanning(server)) {
    for (const char* page :
         {"/", "/?q=Show&sort=name", "/collections", "/api/stats", "/api/problems", "/settings"}) {
      auto reply = server.request("GET", page);
      ASSERT_TRUE(reply) << page;
      EXPECT_EQ(reply->status, 200) << page << ": " << reply->body;
    }
    ++rounds_while_scanning;
  }
  // Pages that waited for the whole scan would make one late round at most.
  EXPECT_GE(rounds_while_scanning, 3);

  const auto status = server.scan_status_when_idle();
  EXPECT_EQ(status.value("updated", -1), kFiles) << status.dump();
  auto searched = server.request("GET", "/?q=S01E21&sort=name");
  ASSERT_TRUE(searched);
  EXPECT_THAT(searched->body, HasSubstr(R"(<span class="card-title">Show · S01E21</span>)"));
  server.kill();
  EXPECT_EQ(catalogue(dir).size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
