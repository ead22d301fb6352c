#pragma once
// A scanner over a real database, real library folders and the real ffprobe and ffmpeg, reached
// through wrapper scripts that count their runs (and can be slowed down or broken).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "database/database.hpp"
#include "library/library.hpp"
#include "logging/logging.hpp"
#include "scanner/scanner.hpp"
#include "support/fixtures.hpp"
#include "support/null_sink.hpp"
#include "support/temp_dir.hpp"
#include "thumbnail/thumbnail.hpp"

namespace telvaro::scanner::test {

namespace fs = std::filesystem;
namespace fixtures = telvaro::testing::fixtures;

using telvaro::testing::NullSink;

using VideoRow = library::Video;

class ScannerHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(library_dir_);
    auto opened = database::open(tmp_.file("data/library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info),
        store_));
    cfg_.libraries = {library_dir_};
    cfg_.thumbnail_dir = tmp_.file("thumbs");
    cfg_.thumbnail_width = 160;
    cfg_.scan_workers = 2;
    // The tests count the runs of ffprobe and ffmpeg; those of the media helper choose it.
    cfg_.media_tools = "programs";
    cfg_.ffprobe_path = wrapper("ffprobe", "");
    cfg_.ffmpeg_path = wrapper("ffmpeg", "");
    rebuild();
  }

  // A script that logs its pid to <name>.runs, runs `before` and then the real program.
  std::string wrapper(const std::string& name, const std::string& before,
                      const std::string& program = "") {
    std::string runs = tmp_.file(name + ".runs");
    // The pid is logged before `before` runs, so a run that hangs or exits there still counts.
    // exec keeps the pid, so the logged number is that of the tool itself, or of a `before` such
    // as "exec sleep 60", and a test can check that it died.
    std::string script =
        tmp_.write("bin/" + name, "#!/bin/sh\necho $$ >> '" + runs + "'\n" + before + "\nexec " +
                                      (program.empty() ? name : program) + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  void rebuild() {
    scanner_.reset();
    thumbs_ = std::make_unique<thumbnail::Generator>(cfg_.ffmpeg_path, cfg_.thumbnail_dir,
                                                     cfg_.thumbnail_width, cfg_.thumbnail_count);
    scanner_ = std::make_unique<Scanner>(*db_, cfg_, *thumbs_, log_);
    // Mounting needs privileges a test cannot count on: a folder listed in `mounted_` has a
    // device of its own, shared by everything below it, as a mounted drive has.
    scanner_->set_device_of([this](const std::string& folder, std::uint64_t device) {
      std::size_t best = 0;
      for (std::size_t i = 0; i < mounted_.size(); ++i) {
        const std::string& mount = mounted_[i];
        if ((folder == mount || folder.starts_with(mount + "/")) &&
            (best == 0 || mount.size() > mounted_[best - 1].size())) {
          best = i + 1;
        }
      }
      return best == 0 ? device : (std::uint64_t{1} << 48) + best;
    });
  }

  // Before the first run there is no file, the stream fails to open and the list is empty.
  std::vector<int> runs(const std::string& name) const {
    std::vector<int> pids;
    std::ifstream in(tmp_.file(name + ".runs"));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  std::size_t probes() const { return runs("ffprobe").size(); }
  // Counts images, not videos: two new files at three images each give 6.
  std::size_t stills() const { return runs("ffmpeg").size(); }

  // Copies a fixture into the library (folders made as needed); returns the path.
  std::string add(const std::string& name, const std::string& source = fixtures::h264_aac_mp4(),
                  const std::string& folder = "") {
    fs::path path = fs::path(folder.empty() ? library_dir_ : folder) / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    return path.string();
  }

  core::Result<void> scan() { return scanner_->run(core::Context::background()); }

  // A failed ASSERT leaves only this function; the calling test goes on.
  void run_ok() {
    auto ran = scan();
    ASSERT_TRUE(ran) << ran.error().message();
  }

  // The order is bytewise, so MOVIE.MKV comes before b.mp4; tests index into the result relying on
  // it.
  std::vector<VideoRow> rows() const {
    std::vector<VideoRow> out;
    auto q = db_->query(core::Context::background(),
                        fmt::format("SELECT {} FROM videos ORDER BY path", library::kVideoColumns),
                        {}, [&](const database::Row& r) {
                          auto video = library::scan_video(r);
                          EXPECT_TRUE(video) << video.error().message();
                          if (video) out.push_back(std::move(*video));
                        });
    EXPECT_TRUE(q) << q.error().message();
    return out;
  }

  // A row for a file the scan has not seen (a size and time of 1).
  void add_row(const std::string& path) {
    library::Video v;
    v.path = path;
    // For "/elsewhere/x.mkv" the last slash is at 10, so the name starts at 11. Without a slash,
    // npos + 1 wraps to 0 and the whole path is the name.
    v.filename = path.substr(path.rfind('/') + 1);
    v.size = 1;
    v.modified_at = 1;
    v.added_at = 1;
    auto id = library::insert_video(core::Context::background(), *db_, v);
    ASSERT_TRUE(id) << id.error().message();
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back(r.path);
    return out;
  }

  std::int64_t count(const std::string& sql) const {
    // Stays -1 if no row is read, which cannot be mistaken for a count of zero.
    std::int64_t n = -1;
    auto q = db_->query_one(core::Context::background(), sql, {},
                            [&](const database::Row& r) { n = r.int64(0); });
    EXPECT_TRUE(q) << q.error().message();
    return n;
  }

  // Uses the connection the scanner was given, so temporary triggers created here also fire on the
  // scanner's writes.
  void exec(const std::string& sql, std::initializer_list<database::Value> params = {}) {
    auto done = db_->execute(core::Context::background(), sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // The captured records with this message.
  std::vector<logging::Entry> records(const std::string& message) const {
    std::vector<logging::Entry> out;
    for (auto& e : store_->list(0)) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  testing::TempDir tmp_;
  std::string library_dir_ = tmp_.file("lib");
  std::unique_ptr<database::Database> db_;
  std::shared_ptr<logging::Store> store_ = std::make_shared<logging::Store>(5000);
  logging::Logger log_;
  config::Config cfg_;
  std::unique_ptr<thumbnail::Generator> thumbs_;
  std::unique_ptr<Scanner> scanner_;
  std::vector<std::string> mounted_;  // folders with a drive mounted on them, by absolute path
};

}  // namespace telvaro::scanner::test
