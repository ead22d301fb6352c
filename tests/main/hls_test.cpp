// HLS of the videos a browser cannot play as they are, from the real program over a scanned
// library of files made by ffmpeg: the playlists, the segments in and out of order and their
// times, the limits, the end of unused conversions, and what is left after a kill -9.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "core/process.hpp"
#include "core/text.hpp"
#include "database/database.hpp"
#include "main/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using telvaro::testing::HttpReply;
using telvaro::testing::read_file;
using telvaro::testing::RunningServer;
using telvaro::testing::TempDir;
using telvaro::testing::wait_until;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace core = telvaro::core;
namespace database = telvaro::database;

std::string run(const std::string& program, std::vector<std::string> args) {
  auto result = core::run_process(core::Context::background(),
                                  core::Command{.program = program, .args = std::move(args)});
  EXPECT_TRUE(result.ok()) << program << ": " << result.output;
  return result.output;
}

// The test sources of ffmpeg as the files of a real library: `seconds` of a moving picture at
// 25 frames a second with a key frame every two seconds (`picture` names the encoder and its
// options) as stream 0, and the sounds (two tones, inputs 1 and 2) and more that `sound` names
// (`inputs`, from input 3 on).
void make(const std::string& path, int seconds, std::vector<std::string> picture,
          std::vector<std::string> sound, std::vector<std::string> inputs = {}) {
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=160x90:rate=25",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=f=440:sample_rate=48000",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=f=660:sample_rate=48000"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"-t", std::to_string(seconds), "-map", "0:v"});
  args.insert(args.end(), picture.begin(), picture.end());
  args.insert(args.end(), {"-g", "50"});
  args.insert(args.end(), sound.begin(), sound.end());
  args.push_back(path);
  run("ffmpeg", args);
}

// The library: one file of each kind a browser refuses, one of them long enough that a seek
// lands far from the running ffmpeg.
struct Library {
  TempDir dir;
  std::string lib = dir.file("lib");

  Library() {
    fs::create_directories(lib);
    const std::string srt = dir.write("cue.srt", "1\n00:00:01,000 --> 00:00:03,000\nHallo\n");
    // H.264 with B-frames; AC-3 5.1 German (stream 1), AC-3 stereo English (stream 2), SubRip.
    make(lib + "/ac3.mkv", 60, {"-c:v", "libx264", "-preset", "veryfast"},
         {"-map", "1:a", "-map", "2:a", "-map", "3:s", "-c:a", "ac3", "-ac:a:0", "6", "-ac:a:1",
          "2", "-metadata:s:a:0", "language=ger", "-metadata:s:a:1", "language=eng", "-c:s", "srt"},
         {"-i", srt});
    make(lib + "/hevc.mkv", 12,
         {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=50:min-keyint=50"},
         {"-map", "1:a", "-c:a", "aac"});
    make(lib + "/aac.ts", 12, {"-c:v", "libx264", "-preset", "veryfast"},
         {"-map", "1:a", "-c:a", "aac"});
    make(lib + "/mpeg4.avi", 12, {"-c:v", "mpeg4"}, {"-map", "1:a", "-c:a", "libmp3lame"});
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(lib)) names.insert(e.path().filename().string());
    return names;
  }
};

// A server over the library (scanned) with the settings `extra`, in a folder of its own.
class Server {
 public:
  Server(const Library& library, const std::string& extra)
      : server_(dir_, "libraries = [\"" + library.lib +
                          "\"]\nscan_interval = \"0s\"\nthumbnail_count = 1\n"
                          "watch_libraries = false\nlanguage = \"auto\"\n" +
                          extra) {}

  bool start_and_scan() {
    if (!server_.start()) return false;
    auto started = server_.request("POST", "/api/scan");
    if (!started || started->status != 202) return false;
    if (!wait_until([&] { return log().find("msg=\"scan complete\"") != std::string::npos; })) {
      return false;
    }
    server_.scan_status_when_idle();
    return true;
  }

  std::string id_of(const std::string& name) {
    auto db = database::open(dir_.file("data/library.db"), 0);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return "";
    std::string id;
    (void)(*db)->query(core::Context::background(), "SELECT id FROM videos WHERE filename=?",
                       {std::string_view(name)},
                       [&](const database::Row& r) { id = std::to_string(r.int64(0)); });
    EXPECT_FALSE(id.empty()) << name;
    return id;
  }

  HttpReply get(const std::string& target, const std::string& language = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!language.empty()) headers.emplace_back("Accept-Language", language);
    auto reply = server_.request("GET", target, headers);
    EXPECT_TRUE(reply) << target;
    return reply.value_or(HttpReply{});
  }

  // The conversions' folders in the working folder.
  std::vector<std::string> conversion_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(working(), ec)) {
      if (e.is_directory()) names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string working() const { return dir_.file("data/conversions"); }

  // The ffmpeg processes the program started, by pid.
  std::vector<int> ffmpeg_children() const {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...
      const auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == server_.pid()) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  std::string log() const { return server_.stderr_text(); }
  RunningServer& raw() { return server_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  RunningServer server_;
};

struct Playlist {
  std::vector<double> starts;
  std::vector<double> lengths;
  double total = 0;
};

Playlist parse_playlist(const std::string& text) {
  Playlist p;
  std::regex extinf(R"(#EXTINF:([0-9.]+),\n(\d+)\.m4s\n)");
  for (std::sregex_iterator it(text.begin(), text.end(), extinf), end; it != end; ++it) {
    const double length = std::stod((*it)[1]);
    EXPECT_EQ(std::stoul((*it)[2]), p.starts.size()) << "segments are numbered in order";
    p.starts.push_back(p.total);
    p.lengths.push_back(length);
    p.total += length;
  }
  return p;
}

double file_duration(const std::string& path) {
  return std::stod(
      run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}));
}

// The time of a file's first picture from the file's start.
double first_picture(const std::string& path) {
  const double start = std::stod(run(
      "ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path}));
  return std::stod(run("ffprobe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                        "-read_intervals", "%+#1", "-of", "csv=p=0", path})) -
         start;
}

// What ffprobe reads from an init segment followed by a media segment: the first picture's time
// and the sound's codec and channels.
struct Probed {
  double first_picture = -1;
  std::string audio;  // "aac 2"
};

Probed probe_segment(const TempDir& dir, const std::string& init, const std::string& segment) {
  const std::string path = dir.write("probe.mp4", init + segment);
  Probed p;
  const std::string first =
      run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                      "-read_intervals", "%+#1", "-of", "csv=p=0", path});
  if (!first.empty()) p.first_picture = std::stod(first);
  p.audio = std::string(core::trim_space(
      run("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                      "stream=codec_name,channels", "-of", "csv=p=0:s=\\ ", path})));
  return p;
}

// A suite's one server over its own library, started with `settings` once for all its tests.
class ServerSuite : public ::testing::Test {
 protected:
  static void start(const std::string& settings) {
    library = new Library;
    server = new Server(*library, settings);
    scanned = server->start_and_scan();
  }
  static void TearDownTestSuite() {
    delete server;
    delete library;
    server = nullptr;
    library = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(scanned) << server->log(); }

  static inline Library* library = nullptr;
  static inline Server* server = nullptr;
  static inline bool scanned = false;
};

class Hls : public ServerSuite {
 protected:
  static void SetUpTestSuite() { start("convert_video = true\nmax_conversions = 8\n"); }
};

TEST_F(Hls, EveryKindOfFileIsCutOnItsKeyFramesAndEachSegmentPlaysAtItsFileTime) {
  struct Case {
    std::string file;
    std::string path;                // mode and audio track
    std::vector<std::size_t> order;  // the segments asked for, in this order (99: the last)
    std::string audio;               // what the segments' sound is
  };
  const std::vector<Case> cases = {
      // In order, then far ahead (beyond what the running ffmpeg may make before the player
      // asks, however fast it is beside the test — 8 ahead of the last request, the one it
      // writes, and 3 a request waits for: a new ffmpeg there), back, and the end.
      {"ac3.mkv", "audio/1", {0, 1, 14, 2, 3, 12, 13}, "aac 2"},
      {"ac3.mkv", "remux/2", {0, 10, 1, 14}, "ac3 2"},
      {"ac3.mkv", "remux/1", {0, 13, 5}, "ac3 6"},
      {"hevc.mkv", "remux/1", {0, 2, 1}, "aac 1"},
      {"aac.ts", "remux/1", {0, 1, 99}, "aac 1"},
      {"mpeg4.avi", "video/1", {0, 1, 99}, "aac 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.path);
    const std::string base = "/hls/" + server->id_of(c.file) + "/" + c.path + "/";
    const HttpReply list = server->get(base + "index.m3u8");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_TRUE(list.body.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n"))
        << list.body;
    EXPECT_THAT(list.body, HasSubstr("#EXT-X-MAP:URI=\"init.mp4\"\n"));
    EXPECT_TRUE(list.body.ends_with("#EXT-X-ENDLIST\n")) << list.body;
    const Playlist p = parse_playlist(list.body);
    ASSERT_GE(p.starts.size(), 3u) << list.body;
    std::smatch target;
    ASSERT_TRUE(std::regex_search(list.body, target, std::regex(R"(#EXT-X-TARGETDURATION:(\d+))")));
    for (double length : p.lengths) {
      EXPECT_LE(std::lround(length), std::stol(target[1]))
          << "no segment is longer than the target";
      EXPECT_GE(length, 1.0);
    }
    // The whole running time at once: the time bar is the file's.
    EXPECT_NEAR(p.total, file_duration(library->lib + "/" + c.file), 0.1);

    const HttpReply init = server->get(base + "init.mp4");
    ASSERT_EQ(init.status, 200) << init.body;
    // Segment 0 starts with the first picture, moved at most by the hundredths that keep the
    // decode times of the reordered pictures and of the sound from going below 0; every other
    // segment at its key frame's time in the file, moved by as much, whichever ffmpeg run made
    // it: the segments join.
    double moved = 0;
    for (std::size_t n : c.order) {
      if (n == 99) n = p.starts.size() - 1;
      SCOPED_TRACE("segment " + std::to_string(n));
      const HttpReply segment = server->get(base + std::to_string(n) + ".m4s");
      ASSERT_EQ(segment.status, 200) << segment.body;
      const Probed probed = probe_segment(server->dir(), init.body, segment.body);
      if (n == 0) {
        moved = probed.first_picture - first_picture(library->lib + "/" + c.file);
        EXPECT_GE(moved, -0.001);
        EXPECT_LT(moved, 0.2);
      } else {
        EXPECT_NEAR(probed.first_picture, p.starts[n] + moved, 0.002);
      }
      EXPECT_EQ(probed.audio, c.audio);
    }
    EXPECT_EQ(server->get(base + std::to_string(p.starts.size()) + ".m4s").status, 404);
  }
  // The far segment of the long file was made by an ffmpeg started there.
  EXPECT_THAT(server->log(), HasSubstr("msg=\"conversion started\" video_id=" +
                                       server->id_of("ac3.mkv") + " mode=audio segment=14"));
  // Nothing of a conversion is written beside the videos.
  EXPECT_EQ(library->files(),
            (std::set<std::string>{"ac3.mkv", "hevc.mkv", "aac.ts", "mpeg4.avi"}));
}

TEST_F(Hls, WhatNamesNoTrackModeOrSegmentIsNotFound) {
  const std::string id = server->id_of("ac3.mkv");
  for (const std::string& target :
       {"/hls/" + id + "/copy/1/index.m3u8", "/hls/" + id + "/audio/7/index.m3u8",
        "/hls/" + id + "/audio/x/index.m3u8", std::string("/hls/999/remux/1/index.m3u8"),
        "/hls/" + id + "/audio/1/-1.m4s", "/hls/" + id + "/audio/1/1.ts",
        "/hls/" + id + "/audio/1/100000.m4s"}) {
    EXPECT_EQ(server->get(target).status, 404) << target;
  }
}

// The limits, with the defaults but the working folder's.
class HlsLimits : public ServerSuite {
 protected:
  static void SetUpTestSuite() { start(""); }
};

TEST_F(HlsLimits, AtTwoConversionsAtOnceTheThirdPlayerHearsItIsBusyInItsLanguage) {
  const std::string ac3 = server->id_of("ac3.mkv");
  EXPECT_EQ(server->get("/hls/" + ac3 + "/audio/1/index.m3u8").status, 200);
  EXPECT_EQ(server->get("/hls/" + server->id_of("hevc.mkv") + "/remux/1/index.m3u8").status, 200);
  struct Case {
    std::string language;
    std::string sentence;
  };
  for (const Case& c :
       {Case{"en",
             "The server is already converting as many videos as it may. Please try again "
             "in a moment."},
        Case{"de-DE",
             "Der Server wandelt gerade so viele Videos um, wie er darf. Bitte gleich "
             "noch einmal versuchen."}}) {
    const std::string ts = "/hls/" + server->id_of("aac.ts") + "/remux/1/";
    for (const std::string file : {"index.m3u8", "init.mp4", "0.m4s"}) {
      const HttpReply busy = server->get(ts + file, c.language);
      EXPECT_EQ(busy.status, 503) << file;
      EXPECT_EQ(busy.header("Retry-After"), "10");
      EXPECT_EQ(nlohmann::json::parse(busy.body, nullptr, false).value("error", ""), c.sentence);
    }
  }
  // A player that changes its audio track takes the place of its own conversion.
  EXPECT_EQ(server->get("/hls/" + ac3 + "/audio/2/index.m3u8").status, 200);
  EXPECT_EQ(server->get("/hls/" + ac3 + "/audio/2/0.m4s").status, 200);
  EXPECT_EQ(server->conversion_folders().size(), 2u);
}

TEST_F(HlsLimits, ThePictureIsNotConvertedWhileTheSettingIsOff) {
  const HttpReply off =
      server->get("/hls/" + server->id_of("mpeg4.avi") + "/video/1/index.m3u8", "en");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(nlohmann::json::parse(off.body, nullptr, false).value("error", ""),
            "The picture is not converted: the setting convert_video is off.");
}

// A conversion whose player asks nothing ends with its ffmpeg, and leaves no file; what a killed
// program left is removed at the next start, and nothing else in the folder.
TEST(HlsLifetime, AnUnusedConversionEndsAndAKilledProgramLeavesNothingAfterItsRestart) {
  Library library;
  Server server(library, "conversion_idle = \"1s\"\n");
  ASSERT_TRUE(server.start_and_scan()) << server.log();
  const std::string base = "/hls/" + server.id_of("ac3.mkv") + "/audio/1/";
  const HttpReply list = server.get(base + "index.m3u8");
  ASSERT_EQ(list.status, 200);
  const HttpReply init = server.get(base + "init.mp4");
  const HttpReply first = server.get(base + "0.m4s");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(server.conversion_folders().size(), 1u);
  ASSERT_TRUE(wait_until([&] { return server.conversion_folders().empty(); })) << server.log();
  // Its end is logged once its folder is gone.
  const std::string ended =
      "msg=\"conversion ended\" video_id=" + server.id_of("ac3.mkv") + " mode=audio reason=unused";
  EXPECT_TRUE(wait_until([&] { return server.log().find(ended) != std::string::npos; }))
      << server.log();
  EXPECT_TRUE(wait_until([&] { return server.ffmpeg_children().empty(); }));

  // The player comes back after its pause, further on: the new conversion's segments join
  // the ones it has.
  const double moved = probe_segment(server.dir(), init.body, first.body).first_picture -
                       first_picture(library.lib + "/ac3.mkv");
  const HttpReply later = server.get(base + "5.m4s");
  ASSERT_EQ(later.status, 200);
  EXPECT_NEAR(probe_segment(server.dir(), init.body, later.body).first_picture,
              parse_playlist(list.body).starts[5] + moved, 0.002);
  ASSERT_TRUE(wait_until([&] { return server.conversion_folders().empty(); })) << server.log();

  // A conversion busy (ffmpeg waiting for the player) when the program is killed.
  server.dir().write("data/conversions/notes.txt", "mine");
  ASSERT_EQ(server.get(base + "index.m3u8").status, 200);
  ASSERT_EQ(server.get(base + "0.m4s").status, 200);
  const auto ffmpeg = server.ffmpeg_children();
  ASSERT_EQ(ffmpeg.size(), 1u);
  ASSERT_EQ(server.conversion_folders().size(), 1u);
  server.raw().crash();
  // Its ffmpeg cannot write on and ends.
  EXPECT_TRUE(wait_until([&] { return ::kill(ffmpeg[0], 0) != 0; }));
  ASSERT_FALSE(server.conversion_folders().empty());
  ASSERT_TRUE(server.raw().start()) << server.log();
  EXPECT_TRUE(server.conversion_folders().empty());
  EXPECT_EQ(read_file(server.working() + "/notes.txt"), "mine");
  EXPECT_EQ(server.get(base + "3.m4s").status, 200);
}

}  // namespace
