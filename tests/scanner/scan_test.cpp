// Whole scans over real folders: what the walk finds, removal of vanished files and when it must
// not happen, overlapping folders, cancellation, status, rescans and the scheduled scans.

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "core/finally.hpp"
#include "harness.hpp"
#include "metadata/metadata.hpp"
#include "plugins/plugins.hpp"
#include "support/wait.hpp"
#include "tracks/tracks.hpp"

namespace telvaro::scanner::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Scan = ScannerHarness;

// Takes from the calling thread the capabilities that let root read any folder, so that a
// folder without permissions is unreadable in these tests even when they run as root.
class NoFileOverride {
 public:
  NoFileOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, reduced);
  }
  ~NoFileOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

using core::Finally;

bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

TEST_F(Scan, FindsVideoFilesByExtensionWithoutFollowingLinks) {
  add("b.mp4");
  add("MOVIE.MKV");
  add("sub/.hidden/c.webm");
  add(".d.ts");
  add("notes.txt");
  add("clip.m4v");
  fs::create_symlink(library_dir_ + "/b.mp4", library_dir_ + "/link.mkv");
  fs::create_directories(tmp_.file("outside"));
  add("e.mov", fixtures::h264_aac_mp4(), tmp_.file("outside"));
  fs::create_directory_symlink(tmp_.file("outside"), library_dir_ + "/linked-folder");
  // Configured with a trailing slash and a detour: walked as the clean folder.
  cfg_.libraries = {tmp_.file("lib/../lib/")};
  cfg_.thumbnail_count = 1;
  rebuild();

  run_ok();
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/.d.ts", library_dir_ + "/MOVIE.MKV",
                                   library_dir_ + "/b.mp4", library_dir_ + "/sub/.hidden/c.webm"));
  auto status = scanner_->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.phase, "complete");
  EXPECT_EQ(status.discovered, 4);
  EXPECT_EQ(status.processed, 4);
  EXPECT_EQ(status.percent, 100);
  // The three fixtures copied from one file share a hash; the name fields differ.
  EXPECT_EQ(rows()[1].filename, "MOVIE.MKV");
  EXPECT_EQ(rows()[1].title, "MOVIE");
  EXPECT_EQ(rows()[0].title, ".d");
  auto done = records("scan complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attributes["files"], "4");
  EXPECT_EQ(done[0].attributes["updated"], "4");
  EXPECT_EQ(done[0].attributes["removed"], "0");
}

// The NFO file beside a new video describes it, as "NFO lesen" would; one that cannot be read
// is logged and the video is stored all the same. What the user changed afterwards is kept
// when the video changes and the scan reads the file again.
TEST_F(Scan, AnNfoFileBesideANewVideoDescribesIt) {
  const std::string outside =
      tmp_.write("elsewhere/secret.nfo", "<movie><plot>geheim</plot></movie>");
  struct Case {
    std::string video;
    std::string nfo;    // the NFO file's bytes; empty: none
    bool link = false;  // the NFO file is a link to a file outside the library
    std::string title, description, tags, genres;
    std::int32_t year = 0;
    double rating = 0;
    bool warned = false;
  } cases[] = {
      {"Film.mp4",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<movie><title>Der Film</title>"
       "<plot>Zwei Zeilen\nGeschichte.</plot><year>1999</year><genre>Drama</genre>"
       "<genre>Krimi</genre><tag>Sammlung</tag><rating>7.5</rating>"
       "<uniqueid type=\"imdb\">tt1</uniqueid></movie>",
       false, "Der Film", "Zwei Zeilen\nGeschichte.", "Sammlung", "Drama, Krimi", 1999, 7.5},
      {"Kaputt.mp4", "<movie><title>halb", false, "Kaputt", "", "", "", 0, 0, true},
      {"Fremd.mp4", "<episodedetails><title>x</title></episodedetails>", false, "Fremd", "", "", "",
       0, 0, true},
      // Not followed, as a link in a video's place is not: it is no file of the library.
      {"Verlinkt.mp4", "", true, "Verlinkt", "", "", "", 0, 0, false},
      {"Ohne.mp4", "", false, "Ohne", "", "", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    const std::string path = add(c.video);
    const std::string nfo = path.substr(0, path.size() - 4) + ".nfo";
    if (c.link) fs::create_symlink(outside, nfo);
    if (!c.nfo.empty()) std::ofstream(nfo) << c.nfo;
  }
  scanner_->set_nfo_decoder(&plugins::nfo_metadata);
  run_ok();
  EXPECT_EQ(scanner_->status().errors, 0);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), std::size(cases));
  std::set<std::string> warned;
  for (const auto& e : records("nfo")) warned.insert(e.attributes.at("path"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    const auto row = std::find_if(stored.begin(), stored.end(),
                                  [&](const VideoRow& r) { return r.filename == c.video; });
    ASSERT_NE(row, stored.end());
    EXPECT_EQ(row->title, c.title);
    EXPECT_EQ(row->description, c.description);
    EXPECT_EQ(row->tags, c.tags);
    EXPECT_EQ(row->genres, c.genres);
    EXPECT_EQ(row->year, c.year);
    EXPECT_DOUBLE_EQ(row->rating, c.rating);
    const std::string nfo = row->path.substr(0, row->path.size() - 4) + ".nfo";
    EXPECT_EQ(warned.contains(nfo), c.warned);
  }
  EXPECT_EQ(stored[0].external_ids, R"({"imdb":"tt1"})");

  // The user edits the film; then the file changes, and so does its NFO file.
  const std::string film = library_dir_ + "/Film.mp4";
  exec("UPDATE videos SET title='Mein Titel',description='',genres='Thriller' WHERE path=?",
       {std::string_view(film)});
  std::ofstream(library_dir_ + "/Film.nfo")
      << "<movie><title>Neu</title><plot>Neu erzählt.</plot><genre>Neu</genre><year>2020</year>"
         "</movie>";
  add("Film.mp4", fixtures::video_without_audio());
  run_ok();
  const VideoRow after = rows()[0];
  ASSERT_EQ(after.path, film);
  EXPECT_EQ(after.title, "Mein Titel");
  EXPECT_EQ(after.description, "Neu erzählt.");  // emptied, so the file's plot fills it
  EXPECT_EQ(after.genres, "Thriller");
  EXPECT_EQ(after.year, 1999);
}

TEST_F(Scan, ADeletedFileLosesItsRowAndImagesWhileOtherRowsStay) {
  std::string gone = add("gone.mp4");
  add("stays.mp4");
  // A row outside every library folder is never touched.
  add_row("/elsewhere/x.mkv");
  run_ok();
  ASSERT_EQ(rows().size(), 3u);
  VideoRow removed = rows()[1];
  ASSERT_EQ(removed.path, gone);
  ASSERT_TRUE(fs::exists(removed.thumbnail));
  // Subtitle tracks extracted from both files, kept beside the images.
  tracks::Cache subtitles(tracks::cache_dir(cfg_.thumbnail_dir));
  const std::string removed_track = subtitles.path({removed.id, 2, 100, 1});
  const std::string kept_track = subtitles.path({rows()[2].id, 2, 100, 1});
  fs::create_directories(subtitles.dir());
  for (const auto& track : {removed_track, kept_track}) std::ofstream(track) << "WEBVTT\n\n";

  fs::remove(gone);
  const auto probed = probes();
  run_ok();
  EXPECT_EQ(probes(), probed);
  EXPECT_THAT(paths(), ElementsAre("/elsewhere/x.mkv", library_dir_ + "/stays.mp4"));
  for (int n : {1, 2, 3}) EXPECT_FALSE(fs::exists(thumbs_->path(removed.id, n))) << n;
  EXPECT_FALSE(fs::exists(removed_track));
  EXPECT_TRUE(fs::exists(kept_track));
  EXPECT_EQ(scanner_->status().removed, 1);
  EXPECT_EQ(records("scan complete").back().attributes["removed"], "1");
}

// A row the catalogue refuses to delete stays with its images, the refusal is logged, and the
// scan counts only the rows that are really gone; the next scan removes what is left.
TEST_F(Scan, ARowTheCatalogueKeepsIsLoggedAndNotCountedAsRemoved) {
  struct Case {
    const char* name;
    const char* raise;  // how the catalogue refuses the row of b.mp4
    std::vector<std::string> left;
    std::int64_t removed;
  };
  const Case cases[] = {
      {"the one row is refused", "ABORT", {"b.mp4", "stays.mp4"}, 1},
      {"the whole batch is taken back", "ROLLBACK", {"a.mp4", "b.mp4", "stays.mp4"}, 0},
  };
  cfg_.thumbnail_count = 1;
  rebuild();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TRIGGER IF EXISTS keep");
    for (const auto& name : {"a.mp4", "b.mp4", "stays.mp4"}) add(name);
    run_ok();
    ASSERT_EQ(rows().size(), 3u);
    const VideoRow a = rows()[0], b = rows()[1];
    exec(
        fmt::format("CREATE TRIGGER keep BEFORE DELETE ON videos WHEN old.filename='b.mp4' "
                    "BEGIN SELECT RAISE({}, 'kept by the test'); END",
                    c.raise));
    fs::remove(a.path);
    fs::remove(b.path);
    const std::size_t logged = records("remove vanished").size();
    run_ok();

    std::vector<std::string> left;
    for (const auto& row : rows()) {
      left.push_back(row.filename);
      EXPECT_TRUE(fs::exists(row.thumbnail)) << row.filename;
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fs::exists(a.thumbnail), c.removed == 0);
    EXPECT_EQ(scanner_->status().removed, c.removed);
    EXPECT_EQ(records("scan complete").back().attributes["removed"], std::to_string(c.removed));
    const auto refusals = records("remove vanished");
    ASSERT_EQ(refusals.size(), logged + 1);
    EXPECT_THAT(refusals.back().attributes.at("error"), HasSubstr("kept by the test"));

    // Nothing is lost: once the catalogue lets go, the next scan removes the rest.
    exec("DROP TRIGGER keep");
    run_ok();
    EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/stays.mp4"));
    EXPECT_FALSE(fs::exists(b.thumbnail));
  }
}

TEST_F(Scan, NothingIsRemovedUnderALibraryFolderThatWasNotFullyRead) {
  std::string other = tmp_.file("other");
  std::string missing = tmp_.file("unplugged");
  std::string empty = tmp_.file("empty");
  fs::create_directories(empty);
  add("keep/a.mp4");
  std::string gone_here = add("gone.mp4");
  std::string gone_other = add("gone.mp4", fixtures::h264_aac_mp4(), other);
  add("stays.mp4", fixtures::h264_aac_mp4(), other);
  cfg_.libraries = {library_dir_, other};
  cfg_.thumbnail_count = 1;
  rebuild();
  run_ok();
  ASSERT_EQ(rows().size(), 4u);
  // Rows from a library folder that is gone, and from one that is empty (and never was a
  // mount point of its own: its files are gone).
  for (const auto& folder : {missing, empty}) {
    add_row(folder + "/v.mkv");
  }

  fs::remove(gone_here);
  fs::remove(gone_other);
  fs::permissions(library_dir_ + "/keep", fs::perms::none);
  cfg_.libraries = {library_dir_, other, missing, empty};
  rebuild();
  {
    NoFileOverride unprivileged;
    run_ok();
  }
  fs::permissions(library_dir_ + "/keep", fs::perms::owner_all);

  // Only the folders walked completely were cleaned.
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/gone.mp4", library_dir_ + "/keep/a.mp4",
                                   other + "/stays.mp4", missing + "/v.mkv"));
  EXPECT_EQ(scanner_->status().removed, 2);
  std::map<std::string, std::string> walk;
  for (auto& e : records("walk")) {
    EXPECT_EQ(e.level, "WARN");
    walk[e.attributes["path"]] = e.attributes["error"];
  }
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_THAT(walk[library_dir_ + "/keep"], HasSubstr("permission denied"));
  EXPECT_THAT(walk[missing], HasSubstr("no such file or directory"));
  // No row waits for a drive: neither folder was ever a mount point.
  EXPECT_THAT(records("drive not connected"), ::testing::IsEmpty());
  for (const auto& r : rows()) EXPECT_FALSE(r.unavailable) << r.path;
}

// Drives that come and go. A folder whose device differs from its parent's is a mount point;
// once it held videos, its rows wait for it while it is gone, empty or holds only stray files
// (kept, with what the user did to them, and marked as unavailable), and are themselves again
// once it is back. A library folder that is a mount point counts too. A plain folder that is
// gone or emptied loses its rows, and a video moved out of a folder that is then empty keeps
// its row.
TEST_F(Scan, DrivesThatComeAndGoKeepTheirRowsWhilePlainFoldersLoseThem) {
  const std::string disk = library_dir_ + "/disk";  // a drive mounted inside the library
  const std::string usb = tmp_.file("usb");         // a library folder that is a drive
  const std::string plain = library_dir_ + "/plain";
  const std::string stash = tmp_.file("unplugged");
  fs::create_directories(stash);
  cfg_.libraries = {library_dir_, usb};
  cfg_.thumbnail_count = 1;
  rebuild();
  mounted_ = {disk, usb};
  const std::string a = add("disk/a.mp4"), b = add("disk/shows/b.mp4");
  const std::string on_usb = add("c.mp4", fixtures::h264_aac_mp4(), usb);
  const std::string d = add("plain/d.mp4");
  const std::string e = add("inbox/e.mkv", fixtures::mkv_with_subtitles_and_chapters());
  const std::string e_moved = library_dir_ + "/home/e.mkv";
  const std::string f = add("home/f.mp4");
  run_ok();
  ASSERT_EQ(rows().size(), 6u);
  auto row_of = [&](const std::string& path) {
    for (const auto& r : rows()) {
      if (r.path == path) return r;
    }
    return VideoRow{};
  };
  auto unplug = [&](const std::string& drive) {
    fs::rename(drive, stash + "/" + fs::path(drive).filename().string());
    std::erase(mounted_, drive);
  };
  auto plug = [&](const std::string& drive) {
    fs::remove_all(drive);
    fs::rename(stash + "/" + fs::path(drive).filename().string(), drive);
    mounted_.push_back(drive);
  };

  // What the row of each file became: kept with its id and marked or not, gone, or moved.
  enum Fate { available, unavailable, gone, moved };
  struct Case {
    std::string what;
    std::function<void()> change, undo;
    std::map<std::string, Fate> fates;  // the rows not named stay available
  } cases[] = {
      {"drives connected with their files", [] {}, [] {}, {}},
      {"mount points gone",
       [&] {
         unplug(disk);
         unplug(usb);
       },
       [&] {
         plug(disk);
         plug(usb);
       },
       {{a, unavailable}, {b, unavailable}, {on_usb, unavailable}}},
      {"mount points empty",
       [&] {
         unplug(disk);
         unplug(usb);
         fs::create_directory(disk);
         fs::create_directory(usb);
       },
       [&] {
         plug(disk);
         plug(usb);
       },
       {{a, unavailable}, {b, unavailable}, {on_usb, unavailable}}},
      {"mount points holding only stray files",
       [&] {
         unplug(disk);
         unplug(usb);
         fs::create_directories(disk + "/lost+found");
         std::ofstream(disk + "/.hidden") << "x";
         std::ofstream(disk + "/notes.txt") << "x";
         fs::create_directories(usb + "/lost+found");
       },
       [&] {
         plug(disk);
         plug(usb);
       },
       {{a, unavailable}, {b, unavailable}, {on_usb, unavailable}}},
      {"a drive connected without its videos",
       [&] {
         unplug(disk);
         fs::create_directories(disk + "/lost+found");
         mounted_.push_back(disk);
       },
       [&] {
         std::erase(mounted_, disk);
         plug(disk);
       },
       {{a, unavailable}, {b, unavailable}}},
      {"a drive connected with one of its videos deleted",
       [&] { fs::rename(a, stash + "/a.mp4"); },
       [&] { fs::rename(stash + "/a.mp4", a); },
       {{a, gone}}},
      {"a plain folder gone",
       [&] { fs::rename(plain, stash + "/plain"); },
       [&] { fs::rename(stash + "/plain", plain); },
       {{d, gone}}},
      {"a plain folder emptied",
       [&] { fs::rename(d, stash + "/d.mp4"); },
       [&] { fs::rename(stash + "/d.mp4", d); },
       {{d, gone}}},
      {"a video moved out of a folder that is then empty",
       [&] { fs::rename(e, e_moved); },
       [&] { fs::rename(e_moved, e); },
       {{e, moved}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("UPDATE videos SET favorite=1, title='Edited', playback_position=12");
    std::map<std::string, VideoRow> before;
    for (const auto& r : rows()) before.emplace(r.path, r);
    ASSERT_EQ(before.size(), 6u);
    const auto warned = records("drive not connected").size();

    c.change();
    run_ok();
    std::set<std::string> waiting_for;
    for (const auto& [path, old] : before) {
      SCOPED_TRACE(path);
      const auto it = c.fates.find(path);
      const Fate fate = it == c.fates.end() ? available : it->second;
      const VideoRow now = row_of(fate == moved ? e_moved : path);
      if (fate == gone) {
        EXPECT_EQ(now.id, 0);
        EXPECT_FALSE(fs::exists(old.thumbnail));
        continue;
      }
      EXPECT_EQ(now.id, old.id);
      EXPECT_EQ(now.unavailable, fate == unavailable);
      EXPECT_TRUE(now.favorite);
      EXPECT_EQ(now.playback_position, 12);
      EXPECT_TRUE(fs::exists(now.thumbnail));
      if (fate == moved) {
        EXPECT_EQ(row_of(path).id, 0);
      }
      if (fate == unavailable) waiting_for.insert(path.starts_with(usb) ? usb : disk);
    }
    std::set<std::string> logged;
    const auto records_now = records("drive not connected");
    for (std::size_t i = warned; i < records_now.size(); ++i) {
      EXPECT_EQ(records_now[i].level, "WARN");
      logged.insert(records_now[i].attributes.at("path"));
    }
    EXPECT_EQ(logged, waiting_for);

    // Back as it was: every row available again, the rows kept with their ids and state, the
    // files that were gone found as new ones, nothing probed but those.
    c.undo();
    const auto probed = probes();
    run_ok();
    std::size_t fresh = 0;
    for (const auto& [path, old] : before) {
      SCOPED_TRACE(path);
      const VideoRow now = row_of(path);
      const auto it = c.fates.find(path);
      const bool was_gone = it != c.fates.end() && it->second == gone;
      fresh += was_gone;
      EXPECT_NE(now.id, 0);
      if (!was_gone) {
        EXPECT_EQ(now.id, old.id);
      }
      EXPECT_FALSE(now.unavailable);
      EXPECT_EQ(now.favorite, !was_gone);
    }
    EXPECT_EQ(probes(), probed + fresh);
    EXPECT_EQ(rows().size(), 6u);
  }

  // The catalogue remembers the two drives, and only them.
  std::vector<std::string> remembered;
  ASSERT_TRUE(db_->query(core::Context::background(), "SELECT path FROM mount_points ORDER BY path",
                         {}, [&](const database::Row& r) { remembered.push_back(r.text(0)); }));
  EXPECT_THAT(remembered, ElementsAre(disk, usb));
}

// A catalogue from a release that knew no mount points, which kept the rows of a folder without
// any entry and of a library folder without videos (most likely unplugged drives): its first
// scan takes those folders for mount points, so a drive unplugged across the upgrade keeps its
// rows; a folder holding a stray file was no such folder then either.
TEST_F(Scan, TheFirstScanOfAnOlderCatalogueTakesItsEmptyFoldersForMountPoints) {
  const std::string disk = library_dir_ + "/disk";
  const std::string usb = tmp_.file("usb");
  const std::string a = add("disk/a.mp4"), b = add("b.mp4");
  const std::string on_usb = add("c.mp4", fixtures::h264_aac_mp4(), usb);
  const std::string d = add("plain/d.mp4");
  cfg_.libraries = {library_dir_, usb};
  rebuild();
  run_ok();
  exec("UPDATE videos SET favorite=1");
  const auto before = rows();
  // Left as the release before left it, and opened by this one: at the version before the step
  // that remembers mount points (later steps run again after it).
  const auto steps = database::migrations();
  const auto mount_step = std::find_if(steps.begin(), steps.end(), [](const auto& step) {
    return step.name.find("mount points") != std::string_view::npos;
  });
  ASSERT_NE(mount_step, steps.end());
  ASSERT_TRUE(db_->session(core::Context::background())
                  .exec_batch(fmt::format("DROP INDEX idx_videos_unavailable; DROP TABLE "
                                          "mount_points; ALTER TABLE videos DROP COLUMN "
                                          "unavailable; PRAGMA user_version = {}",
                                          mount_step - steps.begin())));
  scanner_.reset();
  db_.reset();
  auto reopened = database::open(tmp_.file("data/library.db"));
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_ = std::move(*reopened);
  rebuild();

  // Both drives unplugged across the upgrade; the plain folder's file deleted beside a note.
  for (const auto& drive : {disk, usb}) {
    fs::remove_all(drive);
    fs::create_directory(drive);
  }
  fs::remove(d);
  std::ofstream(library_dir_ + "/plain/notes.txt") << "x";
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    run_ok();
    ASSERT_EQ(rows().size(), 3u);
    for (const auto& r : rows()) {
      SCOPED_TRACE(r.path);
      const auto old = std::find_if(before.begin(), before.end(),
                                    [&](const VideoRow& o) { return o.path == r.path; });
      ASSERT_NE(old, before.end());
      EXPECT_EQ(r.id, old->id);
      EXPECT_TRUE(r.favorite);
      EXPECT_EQ(r.unavailable, r.path != b);
    }
  }
  std::vector<std::string> remembered;
  ASSERT_TRUE(db_->query(core::Context::background(), "SELECT path FROM mount_points ORDER BY path",
                         {}, [&](const database::Row& r) { remembered.push_back(r.text(0)); }));
  EXPECT_THAT(remembered, ElementsAre(disk, usb));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_state WHERE key='mount_points'"), 0);

  // Only that first scan: an empty folder found later is no mount point.
  exec("DELETE FROM videos");
  exec("DELETE FROM mount_points");
  fs::create_directories(library_dir_ + "/new-disk");
  add_row(library_dir_ + "/new-disk/x.mkv");
  run_ok();
  EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE path LIKE '%new-disk%'"), 0);
}

// The same with real devices, where the test may mount: a drive (a tmpfs in a mount namespace
// of the test's own) inside the library, unplugged and plugged in again.
TEST_F(Scan, ARealDriveUnpluggedAndPluggedInAgainKeepsItsRows) {
  const std::string disk = library_dir_ + "/disk";
  fs::create_directories(disk);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("telvaro-test", disk.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << core::errno_text(errno);
  }
  const std::string a = add("disk/a.mp4");
  add("b.mp4");
  run_ok();
  const VideoRow before = rows()[1];
  ASSERT_EQ(before.path, a);
  exec("UPDATE videos SET favorite=1");
  std::filesystem::copy_file(a, tmp_.file("a.mp4"));

  ASSERT_EQ(::umount(disk.c_str()), 0) << core::errno_text(errno);
  run_ok();
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].id, before.id);
  EXPECT_TRUE(rows()[1].unavailable);
  EXPECT_TRUE(rows()[1].favorite);

  ASSERT_EQ(::mount("telvaro-test", disk.c_str(), "tmpfs", 0, nullptr), 0);
  std::filesystem::copy_file(tmp_.file("a.mp4"), a);
  run_ok();
  EXPECT_EQ(rows()[1].id, before.id);
  EXPECT_FALSE(rows()[1].unavailable);
  ::umount(disk.c_str());
}

// A library folder that is a mount point of its own is remembered by what lstat tells of it
// and of its parent, where the system has one to write to (/dev/shm, a tmpfs below /dev).
TEST_F(Scan, ALibraryFolderThatIsAMountPointIsRemembered) {
  struct stat shm {
  }, dev{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/shm of its own to write to";
  }
  // Only this test's file: /dev/shm is shared with every other program.
  char own[] = "/dev/shm/telvaro-test-XXXXXX";
  ASSERT_NE(::mkdtemp(own), nullptr) << core::errno_text(errno);
  Finally removed{[&] { fs::remove_all(own); }};
  add("a.mp4", fixtures::h264_aac_mp4(), own);
  cfg_.libraries = {"/dev/shm"};
  rebuild();
  run_ok();
  std::vector<std::string> remembered;
  ASSERT_TRUE(db_->query(core::Context::background(), "SELECT path FROM mount_points", {},
                         [&](const database::Row& r) { remembered.push_back(r.text(0)); }));
  EXPECT_THAT(remembered, ElementsAre("/dev/shm"));
}

// Stopped between storing a row and making its preview image (a crash, a failed ffmpeg), an
// unchanged file gets its image from the next scan instead of never again; one whose image
// failed is not tried again for six hours while it stays as it is, like a failed probe.
TEST_F(Scan, AnUnchangedFileWithoutAPreviewImageGetsItFromTheNextScan) {
  cfg_.thumbnail_count = 1;
  rebuild();
  const std::string finished = add("finished-later.mp4");
  const std::string missing = add("missing.mp4");
  run_ok();
  auto id_of = [&](const std::string& path) {
    for (const auto& r : rows()) {
      if (r.path == path) return r.id;
    }
    return std::int64_t{0};
  };
  exec("UPDATE videos SET thumbnail=''");
  // One image was finished after all (a tool that outlived the program), the other never made.
  fs::remove(thumbs_->path(id_of(missing), 1));
  const auto probed = probes();
  const auto made = stills();

  // First with an ffmpeg that fails: told as a warning, the file whose image is missing fails
  // and is listed as a problem.
  cfg_.ffmpeg_path = wrapper("ffmpeg", "exit 1");
  scanner_->set_config(cfg_);
  run_ok();
  EXPECT_EQ(scanner_->status().errors, 1);
  ASSERT_EQ(records("thumbnail").size(), 1u);
  EXPECT_EQ(records("thumbnail")[0].attributes["path"], missing);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE path='" + missing + "'"), 1);
  EXPECT_EQ(rows()[0].thumbnail, thumbs_->path(id_of(finished), 1));
  EXPECT_EQ(rows()[1].thumbnail, "");

  cfg_.ffmpeg_path = wrapper("ffmpeg", "");
  scanner_->set_config(cfg_);
  run_ok();
  EXPECT_EQ(stills(), made + 1);  // the failure is remembered
  EXPECT_EQ(scanner_->status().errors, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE path='" + missing + "'"), 1);
  EXPECT_EQ(rows()[1].thumbnail, "");

  exec("UPDATE scan_errors SET failed_at=failed_at-7*3600");
  run_ok();
  EXPECT_EQ(probes(), probed);
  EXPECT_EQ(stills(), made + 2);  // the failed run and the one that made the missing image
  for (const auto& r : rows()) {
    EXPECT_EQ(r.thumbnail, thumbs_->path(r.id, 1)) << r.path;
    EXPECT_TRUE(fs::exists(r.thumbnail)) << r.path;
  }
  // The image made at last takes the file off the problem list.
  EXPECT_EQ(scanner_->status().errors, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
}

// A rescan compares the files with what it read of the catalogue at its start: when nothing
// changed it writes nothing at all and runs no tool, and otherwise it writes just the rows that
// changed (counted by temporary triggers on the scanner's own connection).
TEST_F(Scan, ARescanWritesOnlyWhatChanged) {
  add("Show.S01E02.1080p.mp4");
  add("Other Show/Other.Show.S02E03.720p.mp4");
  add("broken.mkv", fixtures::corrupt_mkv());
  add_row("/elsewhere/x.mkv");
  run_ok();
  ASSERT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE ignored=0"), 1);
  const std::vector<VideoRow> catalogued = rows();
  ASSERT_EQ(catalogued.size(), 3u);
  ASSERT_EQ(catalogued[1].parsed_series, "Other Show");
  ASSERT_EQ(catalogued[2].parsed_episode, 2);

  exec("CREATE TEMP TABLE writes(tbl TEXT)");
  for (std::string table : {"videos", "scan_errors"}) {
    for (std::string event : {"INSERT", "UPDATE", "DELETE"}) {
      exec("CREATE TEMP TRIGGER count_" + table + "_" + event + " AFTER " + event + " ON main." +
           table + " BEGIN INSERT INTO writes VALUES('" + table + "'); END");
    }
  }
  // The temporary table is the writer connection's own.
  const auto writes = [&](std::string_view table) {
    std::int64_t n = -1;
    const database::Value params[] = {table};
    auto counted = db_->session(core::Context::background())
                       .query_one("SELECT COUNT(*) FROM temp.writes WHERE tbl=?", params,
                                  [&](const database::Row& r) { n = r.int64(0); });
    EXPECT_TRUE(counted) << counted.error().message();
    return n;
  };
  const auto generation = [&] {
    auto g = db_->session(core::Context::background()).generation();
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : database::Generation{};
  };
  struct Step {
    std::string what;
    std::string before;  // SQL run before the rescan, or nothing
    std::int64_t video_writes, error_writes;
    std::size_t probes;
  } steps[] = {
      {"nothing changed", "", 0, 0, 0},
      {"one stale parsed name",
       "UPDATE videos SET parsed_series='stale' WHERE id=" + std::to_string(catalogued[2].id), 1, 0,
       0},
      {"every parsed value stale",
       "UPDATE videos SET parsed_series='x',parsed_season=9,parsed_episode=9,release_group='x',"
       "detected_quality='x' WHERE path<>'/elsewhere/x.mkv'",
       2, 0, 0},
      {"the failure remembered seven hours ago", "UPDATE scan_errors SET failed_at=failed_at-25200",
       0, 1, 1},
      {"the failure marked as ignored", "UPDATE scan_errors SET ignored=1", 0, 1, 1},
      {"nothing changed again", "", 0, 0, 0},
  };
  for (const auto& step : steps) {
    if (!step.before.empty()) exec(step.before);
    exec("DELETE FROM temp.writes");
    const auto probed = probes(), made = stills();
    const database::Generation start = generation();
    run_ok();
    const database::Generation end = generation();
    if (step.video_writes + step.error_writes == 0) {
      EXPECT_EQ(end.own_changes, start.own_changes) << step.what;
    }
    EXPECT_EQ(writes("videos"), step.video_writes) << step.what;
    EXPECT_EQ(writes("scan_errors"), step.error_writes) << step.what;
    EXPECT_EQ(end.data_version, start.data_version) << step.what;
    EXPECT_EQ(probes(), probed + step.probes) << step.what;
    EXPECT_EQ(stills(), made) << step.what;
    // Row for row what the first scan stored.
    EXPECT_EQ(rows(), catalogued) << step.what;
    const ScanStatus status = scanner_->status();
    EXPECT_EQ(status.discovered, 3) << step.what;
    EXPECT_EQ(status.processed, 3) << step.what;
    EXPECT_EQ(status.updated, 0) << step.what;
    EXPECT_EQ(status.errors, static_cast<std::int64_t>(step.probes)) << step.what;
    EXPECT_EQ(status.removed, 0) << step.what;
  }
}

// A library folder, or a folder in one, that cannot be read is in the problems list and in the
// scan's status, not only in the log; it leaves the list once it can be read again or is no
// library folder any more, and a mark that it is ignored stays while it is unreadable. A video
// that cannot be opened is a problem like one that cannot be probed.
TEST_F(Scan, UnreadableFoldersAreProblemsUntilTheyCanBeRead) {
  add("a.mp4");
  const std::string locked = library_dir_ + "/locked";
  add("b.mp4", fixtures::h264_aac_mp4(), locked);
  const std::string missing = tmp_.file("not-mounted");
  const std::string other = tmp_.file("other");
  fs::create_directories(other);
  fs::permissions(locked, fs::perms::none);
  cfg_.libraries = {library_dir_, missing, other};
  rebuild();
  library::Service lib(*db_);
  const auto problems = [&] {
    std::map<std::string, std::pair<std::string, bool>> out;  // path → error, ignored
    auto list = lib.problems(core::Context::background());
    EXPECT_TRUE(list) << list.error().message();
    for (const auto& p : list ? *list : std::vector<library::Problem>{}) {
      out[p.path] = {p.error, p.ignored};
    }
    return out;
  };
  {
    NoFileOverride unprivileged;
    run_ok();
    EXPECT_EQ(scanner_->status().unreadable, 2);
    EXPECT_EQ(scanner_->status().errors, 0);
    auto found = problems();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_THAT(found[locked].first, HasSubstr("permission denied"));
    EXPECT_THAT(found[missing].first, HasSubstr("no such file or directory"));
    auto stats = lib.stats(core::Context::background());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->problems, 2);

    exec("UPDATE scan_errors SET ignored=1 WHERE path=?", {missing});
    run_ok();
    found = problems();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[missing].second);
    EXPECT_FALSE(found[locked].second);
  }
  // A video this program may not read, in a folder it can read, is a problem too.
  const std::string closed = add("closed.mp4");
  fs::permissions(closed, fs::perms::none);
  {
    NoFileOverride unprivileged;
    run_ok();
  }
  EXPECT_EQ(scanner_->status().errors, 1);
  EXPECT_THAT(problems()[closed].first, HasSubstr("permission denied"));
  fs::remove(closed);

  fs::permissions(locked, fs::perms::owner_all);
  auto fixed = cfg_.clone();
  fixed.libraries = {library_dir_, other};
  scanner_->set_config(fixed);
  run_ok();
  EXPECT_EQ(scanner_->status().unreadable, 0);
  EXPECT_THAT(problems(), ::testing::IsEmpty());
  EXPECT_EQ(rows().size(), 2u);
}

// A failed file that is deleted leaves the problems list with the scan that finds it gone,
// ignored or not; a failure whose folder was not walked completely, or lies on a drive that is
// not connected, stays like a video row there would.
TEST_F(Scan, FailuresOfVanishedFilesAreForgotten) {
  const std::string missing = tmp_.file("unplugged");
  const std::string still_broken = add("broken.mkv", fixtures::corrupt_mkv());
  const std::string deleted = add("deleted.mkv", fixtures::corrupt_mkv());
  const std::string deleted_ignored = add("ignored.mkv", fixtures::corrupt_mkv());
  const std::string disk = library_dir_ + "/disk2";
  const std::string under_empty = library_dir_ + "/empty/e.mkv";
  const std::string on_drive = disk + "/f.mkv";
  mounted_ = {disk};
  add("disk2/v.mp4");
  cfg_.libraries = {library_dir_, missing};
  rebuild();
  run_ok();
  ASSERT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE folder=0"), 3);
  // The library folder that is not there is a problem of its own.
  ASSERT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE folder=1 AND path='" + missing + "'"), 1);
  exec("UPDATE scan_errors SET ignored=1 WHERE path=?", {deleted_ignored});
  // The drive unplugged, its mount point left empty, and a plain folder emptied.
  fs::remove_all(disk);
  fs::create_directories(disk);
  mounted_.clear();
  fs::create_directories(library_dir_ + "/empty");
  // Failures recorded where this scan cannot tell whether the file is gone, and one in the
  // emptied folder.
  for (const std::string& path :
       {under_empty, on_drive, missing + "/m.mkv", std::string("/elsewhere/x.mkv")}) {
    exec("INSERT INTO scan_errors(path,error,failed_at) VALUES(?, 'probe failed', 1)", {path});
  }
  fs::remove(deleted);
  fs::remove(deleted_ignored);
  run_ok();

  struct Case {
    std::string path;
    bool kept;
  } cases[] = {
      {still_broken, true},        // still there
      {deleted, false},            // gone from a folder walked completely
      {deleted_ignored, false},    // the same, marked as ignored
      {under_empty, false},        // in a plain folder emptied
      {on_drive, true},            // on a drive that is not connected
      {missing + "/m.mkv", true},  // in a library folder that is not there
      {"/elsewhere/x.mkv", true},  // outside every library folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE path='" + c.path + "'"), c.kept ? 1 : 0)
        << c.path;
  }
  for (auto& e : records("walk")) EXPECT_EQ(e.attributes["path"], missing) << e.attributes["error"];
}

// A file renamed or moved between two scans is recognised by its size and quick hash against
// the rows whose files vanished: its row, with everything the user did to it, follows it
// without a probe. Where the content does not tell one row from another, or the old file is
// still there, it is a new file; a row waiting for a drive that is not connected follows its
// file found elsewhere.
TEST_F(Scan, RenamedAndMovedFilesKeepTheirRow) {
  const std::string lib2 = tmp_.file("lib2");
  fs::create_directories(lib2);
  mounted_ = {lib2};  // a drive of its own
  cfg_.libraries = {library_dir_, lib2};
  cfg_.thumbnail_count = 1;
  rebuild();
  const std::string renamed = add("Show.S01E02.mp4");
  const std::string across_folders =
      add("inbox/b.mkv", fixtures::mkv_with_subtitles_and_chapters());
  const std::string across_roots = add("c.mp4", fixtures::video_without_audio());
  const std::string copied = add("d.mkv", fixtures::hdr_video());
  const std::string twin1 = add("e1.mp4", fixtures::video_with_cover());
  const std::string twin2 = add("e2.mp4", fixtures::video_with_cover());
  run_ok();
  ASSERT_EQ(rows().size(), 6u);
  exec(
      "UPDATE videos SET favorite=1, watched=1, playback_position=42, tags='a,b', "
      "poster='/posters/p.jpg', external_ids='{\"tmdb\":\"7\"}'");
  exec("UPDATE videos SET title='My Title' WHERE path=?", {across_folders});
  auto row_of = [&](const std::string& path) {
    for (const auto& r : rows()) {
      if (r.path == path) return r;
    }
    return VideoRow{};
  };
  const std::map<std::string, VideoRow> before = {{renamed, row_of(renamed)},
                                                  {across_folders, row_of(across_folders)},
                                                  {across_roots, row_of(across_roots)},
                                                  {copied, row_of(copied)},
                                                  {twin1, row_of(twin1)},
                                                  {twin2, row_of(twin2)}};

  // One moved row had lost its preview image: the move makes it, as for an unchanged file.
  exec("UPDATE videos SET thumbnail='' WHERE path=?", {across_roots});
  fs::remove(before.at(across_roots).thumbnail);

  const std::string renamed_to = library_dir_ + "/Show.S01E03.mp4";
  const std::string folder_to = library_dir_ + "/Series/b.mkv";
  const std::string root_to = lib2 + "/c.mp4";
  const std::string copy = library_dir_ + "/d-copy.mkv";
  const std::string twin_back = library_dir_ + "/e3.mp4";
  fs::rename(renamed, renamed_to);
  fs::create_directories(library_dir_ + "/Series");
  fs::rename(across_folders, folder_to);  // inbox is left empty
  fs::rename(across_roots, root_to);
  fs::copy_file(copied, copy);
  fs::rename(twin1, twin_back);
  fs::remove(twin2);
  const auto probed = probes(), made = stills();
  run_ok();

  // Moved: the same row and image, the new name, what the user set kept, no tool run for it.
  struct Moved {
    std::string from, to, title;
    std::int32_t episode;
  } moved[] = {
      {renamed, renamed_to, "Show.S01E03", 3},
      {across_folders, folder_to, "My Title", 0},
      {across_roots, root_to, "c", 0},
  };
  for (const auto& m : moved) {
    SCOPED_TRACE(m.to);
    const VideoRow& old = before.at(m.from);
    const VideoRow now = row_of(m.to);
    EXPECT_EQ(now.id, old.id);
    EXPECT_EQ(now.filename, fs::path(m.to).filename().string());
    EXPECT_EQ(now.title, m.title);
    EXPECT_EQ(now.parsed_episode, m.episode);
    EXPECT_EQ(now.added_at, old.added_at);
    EXPECT_EQ(now.hash, old.hash);
    EXPECT_EQ(now.duration, old.duration);
    EXPECT_TRUE(now.favorite && now.watched);
    EXPECT_EQ(now.playback_position, 42);
    EXPECT_EQ(now.tags, "a,b");
    EXPECT_EQ(now.poster, "/posters/p.jpg");
    EXPECT_EQ(now.external_ids, old.external_ids);
    EXPECT_EQ(now.thumbnail, old.thumbnail);
    EXPECT_TRUE(fs::exists(now.thumbnail));
    EXPECT_EQ(row_of(m.from).id, 0);
  }
  auto moves = records("video moved");
  ASSERT_EQ(moves.size(), 3u);
  std::set<std::pair<std::string, std::string>> logged;
  for (auto& record : moves) {
    EXPECT_EQ(record.level, "INFO");
    logged.emplace(record.attributes["from"], record.attributes["to"]);
  }
  EXPECT_EQ(logged,
            (std::set<std::pair<std::string, std::string>>{
                {renamed, renamed_to}, {across_folders, folder_to}, {across_roots, root_to}}));

  // Not moves: the copy beside its still present original, and one of two identical files.
  EXPECT_EQ(row_of(copied).id, before.at(copied).id);
  EXPECT_EQ(row_of(copied).playback_position, 42);
  EXPECT_NE(row_of(copy).id, 0);
  EXPECT_NE(row_of(copy).id, before.at(copied).id);
  EXPECT_EQ(row_of(copy).playback_position, 0);
  EXPECT_EQ(row_of(twin1).id, 0);
  EXPECT_EQ(row_of(twin2).id, 0);
  for (const auto& twin : {twin1, twin2}) EXPECT_NE(row_of(twin_back).id, before.at(twin).id);
  EXPECT_FALSE(row_of(twin_back).favorite);
  EXPECT_EQ(probes(), probed + 2);
  EXPECT_EQ(stills(), made + 3);
  EXPECT_EQ(rows().size(), 6u);
  const ScanStatus status = scanner_->status();
  EXPECT_EQ(status.discovered, 6);
  EXPECT_EQ(status.processed, 6);
  EXPECT_EQ(status.updated, 5);
  EXPECT_EQ(status.errors, 0);
  EXPECT_EQ(status.removed, 2);

  // The second library folder, a drive, left without its videos while its file shows up in the
  // first: a move found wins over the wait for the drive.
  const VideoRow waiting = row_of(root_to);
  const std::string again = library_dir_ + "/c-again.mp4";
  fs::rename(root_to, again);
  run_ok();
  EXPECT_EQ(row_of(root_to).id, 0);
  EXPECT_EQ(row_of(again).id, waiting.id);
  EXPECT_EQ(row_of(again).playback_position, 42);
  EXPECT_FALSE(row_of(again).unavailable);
  EXPECT_EQ(records("video moved").size(), 4u);
  EXPECT_EQ(probes(), probed + 2);
}

// The name reader sees the folders below the library folder and the file name: a season or
// series that only the folders give is used, a release folder names an opaque file, and the
// folders above the library say nothing (here a "Movies" folder and a "Season 3" library, which
// would make a film of every bare episode number and give every file season 3). A rescan fills
// changed readings into the rows without probing again, and the series list regroups.
TEST_F(Scan, NamesAreReadWithTheFoldersBelowTheLibrary) {
  const std::string library = tmp_.file("Movies/Season 3");
  cfg_.libraries = {library};
  scanner_->set_config(cfg_);
  add("Show - 05.mp4", fixtures::h264_aac_mp4(), library);
  add("Show/Season 2/E07 - Title.mp4", fixtures::h264_aac_mp4(), library);
  add("Heat.1995.720p.BluRay.x264-GRP.mp4", fixtures::h264_aac_mp4(), library);  // a film
  add("Show.S01E03.720p.WEB.x264-GRP/a1b2c3.mp4", fixtures::h264_aac_mp4(), library);
  run_ok();
  std::vector<VideoRow> read = rows();
  ASSERT_EQ(read.size(), 4u);
  struct Want {
    std::string series;
    std::int64_t season, episode;
    std::string group, quality, filename, title, episode_title, film_title;
    std::int64_t year;
  } const want[] = {
      {"", 0, 0, "GRP", "720p", "Heat.1995.720p.BluRay.x264-GRP.mp4",
       "Heat.1995.720p.BluRay.x264-GRP", "", "Heat", 1995},
      {"Show", 0, 5, "", "", "Show - 05.mp4", "Show - 05", "", "", 0},
      {"Show", 1, 3, "GRP", "720p", "a1b2c3.mp4", "a1b2c3", "", "", 0},
      {"Show", 2, 7, "", "", "E07 - Title.mp4", "E07 - Title", "Title", "", 0},
  };
  for (std::size_t i = 0; i < read.size(); ++i) {
    const VideoRow& r = read[i];
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.parsed_series, want[i].series);
    EXPECT_EQ(r.parsed_season, want[i].season);
    EXPECT_EQ(r.parsed_episode, want[i].episode);
    EXPECT_EQ(r.release_group, want[i].group);
    EXPECT_EQ(r.detected_quality, want[i].quality);
    EXPECT_EQ(r.filename, want[i].filename);
    EXPECT_EQ(r.title, want[i].title);
    EXPECT_EQ(r.episode_title, want[i].episode_title);
    EXPECT_EQ(r.parsed_title, want[i].film_title);
    EXPECT_EQ(r.parsed_year, want[i].year);
  }

  // The three files are one series.
  const std::string series_count(library::series_count_sql());
  EXPECT_EQ(count(series_count), 1);

  exec(
      "UPDATE videos SET parsed_series='',parsed_season=0,parsed_episode=0,release_group='',"
      "detected_quality='',episode_title='',parsed_title='',parsed_year=0");
  EXPECT_EQ(count(series_count), 0);
  const auto probed = probes();
  run_ok();
  EXPECT_EQ(count(series_count), 1);
  EXPECT_EQ(probes(), probed);
  read = rows();
  ASSERT_EQ(read.size(), 4u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(read[i].path);
    EXPECT_EQ(read[i].parsed_series, want[i].series);
    EXPECT_EQ(read[i].parsed_season, want[i].season);
    EXPECT_EQ(read[i].parsed_episode, want[i].episode);
    EXPECT_EQ(read[i].episode_title, want[i].episode_title);
    EXPECT_EQ(read[i].parsed_title, want[i].film_title);
    EXPECT_EQ(read[i].parsed_year, want[i].year);
  }
}

TEST_F(Scan, OverlappingFoldersQueueInnerFilesTwiceButStoreThemOnce) {
  cfg_.thumbnail_count = 1;
  cfg_.libraries = {library_dir_, library_dir_ + "/inner"};
  rebuild();
  add("a.mp4");
  add("inner/b.mp4");
  add("inner/c.mp4");
  run_ok();
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/a.mp4", library_dir_ + "/inner/b.mp4",
                                   library_dir_ + "/inner/c.mp4"));
  auto status = scanner_->status();
  EXPECT_EQ(status.discovered, 5);
  EXPECT_EQ(status.processed, 5);
  EXPECT_EQ(records("scan complete")[0].attributes["files"], "3");
  EXPECT_EQ(records("scan file").size(), 0u);
  // Each file's image is made once.
  EXPECT_EQ(status.thumbnails_total, 3);
  EXPECT_EQ(stills(), 3u);

  fs::remove(library_dir_ + "/inner/b.mp4");
  run_ok();
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/a.mp4", library_dir_ + "/inner/c.mp4"));
}

TEST_F(Scan, CancellingStopsTheToolsAndRemovesNothing) {
  // Every probe hangs until it is killed.
  cfg_.ffprobe_path = wrapper("ffprobe", "exec sleep 60");
  cfg_.thumbnail_count = 1;
  rebuild();
  for (int i = 0; i < 6; ++i) add("v" + std::to_string(i) + ".mp4");
  add_row(library_dir_ + "/old.mkv");

  core::Result<void> result;
  std::thread scan_thread([&] { result = scan(); });
  ASSERT_TRUE(testing::wait_until([&] { return probes() == 2; }));
  EXPECT_TRUE(scanner_->running());
  EXPECT_TRUE(scanner_->cancel());
  EXPECT_TRUE(scanner_->cancel() || !scanner_->running());
  scan_thread.join();

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(core::ErrorKind::cancelled));
  for (int pid : runs("ffprobe")) EXPECT_FALSE(alive(pid)) << pid;
  auto status = scanner_->status();
  EXPECT_EQ(status.phase, "cancelled");
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.discovered, 6);
  EXPECT_EQ(status.processed, 6);
  EXPECT_EQ(status.errors, 6);
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/old.mkv"));
  EXPECT_TRUE(records("scan complete").empty());
  // A probe killed by the cancellation is no failure of the file: it is probed next time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
  EXPECT_FALSE(scanner_->cancel());

  cfg_.ffprobe_path = wrapper("ffprobe", "");
  scanner_->set_config(cfg_);
  run_ok();
  EXPECT_EQ(rows().size(), 6u);
}

TEST_F(Scan, ToolsOverTheirTimeLimitFailTheirFileAndTheScanGoesOn) {
  // The probe of one file and the preview image of another hang until they are killed.
  cfg_.ffprobe_path = wrapper(
      "ffprobe", "case \"$(readlink /proc/$$/fd/3)\" in *probe-hangs*) exec sleep 60;; esac");
  cfg_.ffmpeg_path = wrapper(
      "ffmpeg", "case \"$(readlink /proc/$$/fd/3)\" in *image-hangs*) exec sleep 60;; esac");
  // Long enough for the real tools on a busy machine.
  cfg_.probe_timeout = 3s;
  cfg_.thumbnail_timeout = 3s;
  cfg_.thumbnail_count = 1;
  rebuild();
  const std::string probe_hangs = add("probe-hangs.mp4");
  add("image-hangs.mp4");
  add("fine.mp4");
  run_ok();

  for (const auto& [tool, pids] :
       {std::pair{"ffprobe", runs("ffprobe")}, {"ffmpeg", runs("ffmpeg")}}) {
    for (int pid : pids)
      EXPECT_TRUE(testing::wait_until([&] { return !alive(pid); })) << tool << " " << pid;
  }
  EXPECT_THAT(paths(), ElementsAre(library_dir_ + "/fine.mp4", library_dir_ + "/image-hangs.mp4"));
  const auto status = scanner_->status();
  EXPECT_EQ(status.phase, "complete");
  EXPECT_EQ(status.errors, 2);
  // The probe's failure is remembered like any other, so the file is not probed again at once.
  std::string remembered;
  auto q = db_->query_one(core::Context::background(), "SELECT error FROM scan_errors WHERE path=?",
                          {probe_hangs}, [&](const database::Row& r) { remembered = r.text(0); });
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(remembered.rfind("ffprobe " + probe_hangs + ": timed out after 3s", 0), 0u)
      << remembered;
  // So is the image's, made in the second phase: the next scan tries neither again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors WHERE path LIKE '%image-hangs.mp4' AND error "
                  "LIKE 'preview image: ffmpeg: timed out after 3s%'"),
            1);
  const auto probed = probes(), made = stills();
  run_ok();
  EXPECT_EQ(probes(), probed);
  EXPECT_EQ(stills(), made);
  EXPECT_EQ(scanner_->status().errors, 0);
}

TEST_F(Scan, CancellingTheCallersSignalStopsTheWalkOfEveryFolder) {
  core::CancelSource source;
  source.cancel();
  cfg_.libraries = {library_dir_, tmp_.file("other")};
  fs::create_directories(tmp_.file("other"));
  rebuild();
  add("a.mp4");
  auto ran = scanner_->run(source.context());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is(core::ErrorKind::cancelled));
  auto failed = records("scan library");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(failed[1].attributes["path"], tmp_.file("other"));
  EXPECT_EQ(scanner_->status().phase, "cancelled");
  EXPECT_EQ(probes(), 0u);
}

TEST_F(Scan, OneScanAtATime) {
  // The probe holds the first scan until the test has tried the second ones.
  const std::string go_on = tmp_.file("go-on");
  cfg_.ffprobe_path = wrapper("ffprobe", "while [ ! -e '" + go_on + "' ]; do sleep 0.01; done");
  cfg_.thumbnail_count = 1;
  rebuild();
  add("a.mp4");
  EXPECT_FALSE(scanner_->cancel());
  std::thread first([&] { run_ok(); });
  // No ASSERT before the release below: the first scan's thread must be joined.
  EXPECT_TRUE(testing::wait_until([&] { return probes() == 1; }));
  for (auto second : {scan(), scanner_->force_rescan(core::Context::background(), false)}) {
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().message(), "scan already running");
      EXPECT_TRUE(second.error().is(core::ErrorKind::busy));
    }
  }
  std::ofstream(go_on).put('\n');
  first.join();
  EXPECT_EQ(scanner_->status().updated, 1);
  EXPECT_EQ(scanner_->status().phase, "complete");
}

TEST_F(Scan, WithoutLibrariesTheScanIsSkippedAndComplete) {
  cfg_.libraries.clear();
  rebuild();
  EXPECT_EQ(scanner_->status().json(),
            R"({"running":false,"phase":"","discovered":0,"processed":0,"updated":0,"errors":0,)"
            R"("removed":0,"percent":0,"elapsed_seconds":0,"eta_seconds":0,"started_at":0,)"
            R"("unreadable":0,"thumbnails_total":0,"thumbnails_done":0,)"
            R"("thumbnails_eta_seconds":0,"seek_previews_total":0,"seek_previews_done":0})");
  run_ok();
  ASSERT_EQ(records("scan skipped: no library configured").size(), 1u);
  auto status = scanner_->status();
  EXPECT_EQ(status.phase, "complete");
  EXPECT_EQ(status.percent, 100);
  EXPECT_GT(status.started_at, 0);
}

TEST(ScanStatus, ComputesProgressOnReading) {
  struct Case {
    std::string what;
    ScanStatus stored;
    double percent;
    std::int64_t elapsed, eta;
  } cases[] = {
      {"discovering", {true, "discovering", 40, 10, 10, 0, 0, 0, 0, 0, 1000}, 0, 20, 0},
      {"processing", {true, "processing", 100, 25, 25, 0, 0, 0, 0, 0, 1000}, 25, 20, 60},
      {"complete without files", {false, "complete", 0, 0, 0, 0, 0, 100, 0, 0, 1000}, 100, 20, 0},
      {"cancelled", {false, "cancelled", 10, 4, 0, 4, 0, 0, 0, 0, 1000}, 40, 20, 30},
      {"never ran", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = compute_status(c.stored, 1020);
    EXPECT_EQ(s.percent, c.percent) << c.what;
    EXPECT_EQ(s.elapsed, c.elapsed) << c.what;
    EXPECT_EQ(s.eta, c.eta) << c.what;
  }
  // The preview images have their own estimate, from the time their phase began: 10 made in
  // 20 s leave 30 for about 60 s.
  ScanStatus previews{true, "thumbnails", 100, 100, 60, 0, 0, 0, 0, 0, 1000};
  previews.thumbnails_total = 40;
  previews.thumbnails_done = 10;
  previews.thumbnails_started_at = 1010;
  previews = compute_status(previews, 1030);
  EXPECT_EQ(previews.thumbnails_eta, 60);
  EXPECT_EQ(previews.percent, 100);
  EXPECT_EQ(previews.eta, 0);
  previews.thumbnails_done = 40;
  previews.thumbnails_eta = 0;
  EXPECT_EQ(compute_status(previews, 1030).thumbnails_eta, 0);

  auto s = compute_status({true, "processing", 100, 25, 25, 0, 0, 0, 0, 0, 1000}, 1050);
  EXPECT_EQ(s.eta, 150);
  EXPECT_EQ(s.json(), R"({"running":true,"phase":"processing","discovered":100,"processed":25,)"
                      R"("updated":25,"errors":0,"removed":0,"percent":25,"elapsed_seconds":50,)"
                      R"("eta_seconds":150,"started_at":1000,"unreadable":0,)"
                      R"("thumbnails_total":0,"thumbnails_done":0,"thumbnails_eta_seconds":0,)"
                      R"("seek_previews_total":0,"seek_previews_done":0})");
}

// The status is read without a lock while the scan's threads count: whatever moment a reader
// catches, the record is one the scan could have had (never a running scan with the phase of
// the last one, never more processed than discovered).
TEST_F(Scan, StatusReadWhileScansRunIsAlwaysWhole) {
  cfg_.thumbnail_count = 1;
  rebuild();
  for (int i = 0; i < 6; ++i) add("v" + std::to_string(i) + ".mp4");
  add("broken.mkv", fixtures::corrupt_mkv());

  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::set<std::string> phases;
  std::thread reader([&] {
    while (!done.load()) {
      const ScanStatus s = scanner_->status();
      phases.insert(s.phase);
      const bool active =
          s.phase == "discovering" || s.phase == "processing" || s.phase == "thumbnails";
      if (s.running != active) faults.push_back("running with phase " + s.phase);
      if (s.updated + s.errors > s.processed || s.processed > s.discovered ||
          s.thumbnails_done > s.thumbnails_total) {
        faults.push_back(s.json());
      }
      if (faults.size() > 20) break;
      std::this_thread::yield();
    }
  });
  run_ok();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), false));
    run_ok();
  }
  done.store(true);
  reader.join();
  EXPECT_THAT(faults, ::testing::IsEmpty());
  EXPECT_TRUE(phases.contains("processing"));
  EXPECT_TRUE(phases.contains("thumbnails"));
  auto status = scanner_->status();
  EXPECT_EQ(status.phase, "complete");
  EXPECT_EQ(status.discovered, 7);
  EXPECT_EQ(status.processed, 7);
  EXPECT_EQ(status.updated, 6);
}

TEST_F(Scan, FullRescanProbesEverythingAgainAndRebuildRemakesFirstImages) {
  add("a.mp4");
  add("b.mp4");
  run_ok();
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(stills(), 2u);  // one ffmpeg run for the three images of each

  ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), false));
  run_ok();
  EXPECT_EQ(probes(), 4u);
  EXPECT_EQ(stills(), 2u);

  auto id = rows()[0].id;
  auto second = fs::last_write_time(thumbs_->path(id, 2));
  auto inode = [&](std::int32_t n) {
    struct stat st {};
    return ::stat(thumbs_->path(id, n).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode(1);
  ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), true));
  // The old image stays shown until the scan has written its replacement.
  EXPECT_EQ(inode(1), first);
  run_ok();
  EXPECT_EQ(probes(), 6u);
  EXPECT_EQ(stills(), 4u);
  EXPECT_NE(inode(1), 0u);
  EXPECT_NE(inode(1), first);
  EXPECT_EQ(fs::last_write_time(thumbs_->path(id, 2)), second);
  // The rebuild was done: the next full rescan makes no image.
  ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), false));
  run_ok();
  EXPECT_EQ(stills(), 4u);

  auto image = scanner_->regenerate_thumbnail(core::Context::background(), id, rows()[0].path, 2.5);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(stills(), 5u);
  EXPECT_EQ(rows()[0].thumbnail, *image);
}

// The file a wrapper's tool is handed, as the wrapper's shell sees its descriptor 3.
const std::string kHanded = "\"$(readlink /proc/$$/fd/3)\"";

// The width and height of the image at `path`, as ffprobe reads them.
std::pair<int, int> image_size(const std::string& path) {
  auto info = metadata::probe(core::Context::background(), "ffprobe", path);
  EXPECT_TRUE(info) << info.error().message();
  return info ? std::pair{info->width, info->height} : std::pair{0, 0};
}

TEST_F(Scan, NoToolReadsALinkSwappedIntoTheLibraryDuringTheScan) {
  // Elsewhere on the machine: a video the library must never show, square where the library's
  // videos are 16:9, so whatever a tool read of it would show in the stored facts and images.
  const std::string secret = tmp_.file("outside/secret.mp4");
  fixtures::VideoOptions square;
  square.width = 128;
  square.height = 128;
  fs::create_directories(tmp_.file("outside/show"));
  fixtures::make_video(secret, square);
  fs::copy_file(secret, tmp_.file("outside/show/e.mp4"));
  struct Case {
    std::string what;
    std::string file;
    std::string swap;  // shell commands that put the link in place
    bool swapped_during_its_own_probe;
  } cases[] = {
      {"the file swapped for a link after the walk saw it", "b.mp4",
       "rm b.mp4 && ln -s '" + secret + "' b.mp4", false},
      {"a folder on the way swapped for a link after the walk saw it", "show/e.mp4",
       "mv show show.old && ln -s '" + tmp_.file("outside/show") + "' show", false},
      {"the file swapped for a link while its probe runs", "c.mp4",
       "rm c.mp4 && ln -s '" + secret + "' c.mp4", true},
  };
  add("a.mp4");
  std::string during;
  std::string after_walk;
  for (const auto& c : cases) {
    add(c.file);
    (c.swapped_during_its_own_probe ? during : after_walk) += " && " + c.swap;
  }
  // One worker takes the files in the walk's order. The probe of a.mp4 waits until the walk
  // has queued every file, then swaps the links in for the files still to come; the probe of
  // c.mp4 swaps its own file before the real ffprobe starts. Each run logs what it was handed.
  const std::string go = tmp_.file("go");
  const std::string handed = tmp_.file("handed.log");
  const std::string lib = "cd '" + library_dir_ + "'";
  cfg_.scan_workers = 1;
  cfg_.thumbnail_count = 1;
  cfg_.ffprobe_path =
      wrapper("ffprobe", "echo " + kHanded + " >> '" + handed + "'\ncase " + kHanded +
                             " in\n*/a.mp4) while [ ! -e '" + go + "' ]; do sleep 0.02; done; (" +
                             lib + after_walk + ");;\n*/c.mp4) (" + lib + during + ");;\nesac");
  cfg_.ffmpeg_path = wrapper("ffmpeg", "echo " + kHanded + " >> '" + handed + "'");
  rebuild();

  auto scanning = std::async(std::launch::async, [&] { return scan(); });
  ASSERT_TRUE(testing::wait_until([&] { return scanner_->status().discovered == 4; }));
  std::ofstream(go).put('x');
  auto ran = scanning.get();
  ASSERT_TRUE(ran) << ran.error().message();

  // No tool was ever handed the file behind a link.
  std::ifstream log(handed);
  std::vector<std::string> files;
  for (std::string line; std::getline(log, line);) {
    files.push_back(line);
    EXPECT_EQ(line.find("outside"), std::string::npos) << line;
  }
  // a.mp4 probed and made an image of; c.mp4 probed before the swap: its image, made after
  // every file is catalogued, is not made of the link.
  EXPECT_EQ(files.size(), 3u);
  std::map<std::string, std::string> failures;
  for (const auto& record : records("scan file")) {
    failures[record.attributes.at("path")] = record.attributes.at("error");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = library_dir_ + "/" + c.file;
    if (!c.swapped_during_its_own_probe) {
      // Refused when the worker opened it: no tool ran on it, nothing was stored.
      EXPECT_EQ(failures[path], "open " + path + ": symbolic link in the path");
      EXPECT_EQ(count("SELECT COUNT(*) FROM videos WHERE path='" + path + "'"), 0);
      continue;
    }
    // Opened before the swap: every tool and the hash read the file the walk found.
    EXPECT_FALSE(failures.contains(path)) << failures[path];
    auto stored = rows();
    auto row = std::find_if(stored.begin(), stored.end(),
                            [&](const VideoRow& r) { return r.path == path; });
    ASSERT_NE(row, stored.end());
    EXPECT_EQ(row->width, 160);
    EXPECT_EQ(row->height, 90);
    EXPECT_EQ(row->hash, *quick_hash(fixtures::h264_aac_mp4(), row->size));
    // The file the row was made of is gone: the next scan removes the row.
    EXPECT_EQ(row->thumbnail, "");
  }
  EXPECT_EQ(image_size(rows()[0].thumbnail), (std::pair{160, 90}));
  EXPECT_EQ(scanner_->status().errors, 2);
}

TEST_F(Scan, RegeneratingPreviewsThroughALinkFailsAndKeepsTheOldImages) {
  add("film.mp4");
  add("show/ep.mp4");
  fs::create_directories(tmp_.file("outside/show"));
  fs::copy_file(fixtures::h264_aac_mp4(), tmp_.file("outside/film.mp4"));
  fs::copy_file(fixtures::h264_aac_mp4(), tmp_.file("outside/show/ep.mp4"));
  run_ok();
  struct Case {
    std::string what;
    std::string file;
    std::string swapped;  // what becomes a link: the file or its folder; "" for neither
  } cases[] = {
      {"the file itself", "film.mp4", ""},
      {"the file swapped for a link", "film.mp4", "film.mp4"},
      {"the folder swapped for a link", "show/ep.mp4", "show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = library_dir_ + "/" + c.file;
    if (!c.swapped.empty()) {
      fs::rename(library_dir_ + "/" + c.swapped, tmp_.file("old-" + c.swapped));
      fs::create_symlink(tmp_.file("outside/" + c.swapped), library_dir_ + "/" + c.swapped);
    }
    VideoRow row;
    for (const auto& r : rows()) {
      if (r.path == path) row = r;
    }
    ASSERT_FALSE(row.thumbnail.empty());
    fs::resize_file(row.thumbnail, 3);  // marks the old image
    const auto stills_before = stills();
    auto made = scanner_->regenerate_thumbnail(core::Context::background(), row.id, path, 2.5);
    if (c.swapped.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_GT(fs::file_size(row.thumbnail), 3u);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "open " + path + ": symbolic link in the path");
    EXPECT_EQ(stills(), stills_before);
    EXPECT_EQ(fs::file_size(row.thumbnail), 3u);
    for (const auto& r : rows()) {
      if (r.id == row.id) {
        EXPECT_EQ(r.thumbnail, row.thumbnail);
      }
    }
  }
}

TEST_F(Scan, ARebuildOfThePreviewsThatFailsKeepsEveryOldImage) {
  cfg_.thumbnail_count = 1;
  rebuild();
  add("a.mp4");
  add("b.mp4");
  run_ok();
  std::map<std::string, std::string> images;
  for (const auto& r : rows()) images[r.thumbnail] = testing::read_file(r.thumbnail);
  ASSERT_EQ(images.size(), 2u);

  // As on a full disk: every new image fails to be written.
  scanner_->set_binaries(wrapper("ffmpeg-full", "exit 1", "ffmpeg"), cfg_.ffprobe_path);
  ASSERT_TRUE(scanner_->force_rescan(core::Context::background(), true));
  run_ok();
  EXPECT_EQ(scanner_->status().errors, 2);
  EXPECT_EQ(runs("ffmpeg-full").size(), 2u);
  for (const auto& [path, bytes] : images) EXPECT_EQ(testing::read_file(path), bytes) << path;
  for (const auto& r : rows()) EXPECT_TRUE(images.contains(r.thumbnail)) << r.thumbnail;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cfg_.thumbnail_dir)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left.size(), 2u);  // no half-made image beside them
}

TEST_F(Scan, SetBinariesReachesTheProbeAndTheThumbnailGenerator) {
  cfg_.thumbnail_count = 1;
  rebuild();
  add("a.mp4");
  scanner_->set_binaries(wrapper("ffmpeg2", "", "ffmpeg"), wrapper("ffprobe2", "", "ffprobe"));
  run_ok();
  EXPECT_EQ(probes() + stills(), 0u);
  EXPECT_EQ(runs("ffprobe2").size(), 1u);
  EXPECT_EQ(runs("ffmpeg2").size(), 1u);
  EXPECT_EQ(scanner_->config().ffprobe_path, tmp_.file("bin/ffprobe2"));
}

// The lines of a file the wrappers append to, each "<tool> <file handed to it>".
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The files named in the lines of `tool`, by name.
std::vector<std::string> handed(const std::vector<std::string>& lines, const std::string& tool) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (line.starts_with(tool + " ")) names.push_back(fs::path(line).filename().string());
  }
  return names;
}

// A scan stopped in either phase keeps the rows it stored; what it left undone is done by the
// next scan or by the pass the server makes after start-up, on a scanner built anew as after a
// restart: no file is probed twice, and the images are made newest video first, as the library
// lists them. While the images are made, every video is in the catalogue already.
TEST_F(Scan, AStoppedScanKeepsItsRowsAndWhatItLeftIsDoneAfterARestart) {
  const std::string order = tmp_.file("order.log");
  const std::string block_probe = tmp_.file("block-probe"), block_image = tmp_.file("block-image");
  cfg_.thumbnail_count = 1;
  cfg_.scan_workers = 1;
  cfg_.ffprobe_path =
      wrapper("ffprobe", "echo probe " + kHanded + " >> '" + order + "'\ncase " + kHanded +
                             " in */c.mp4) [ -e '" + block_probe + "' ] && exec sleep 60;; esac");
  cfg_.ffmpeg_path = wrapper("ffmpeg", "echo image " + kHanded + " >> '" + order + "'\n[ -e '" +
                                           block_image + "' ] && exec sleep 60");
  struct Case {
    std::string what;
    bool in_images;  // stopped while making the first image, else while probing c.mp4
    bool by_pass;    // what is left is begun by make_missing_previews, else by a scan
    std::vector<std::string> kept;
    std::vector<std::string> probed_after, images_after;
  } cases[] = {
      {"stopped while probing, then a scan",
       false,
       false,
       {"a.mp4", "b.mp4"},
       {"c.mp4", "d.mp4"},
       // c and d are new (added now), then b before a
       {"c.mp4", "d.mp4", "b.mp4", "a.mp4"}},
      {"stopped while probing, then the pass and a scan",
       false,
       true,
       {"a.mp4", "b.mp4"},
       {"c.mp4", "d.mp4"},
       {"b.mp4", "a.mp4", "c.mp4", "d.mp4"}},
      {"stopped while making images, then a scan",
       true,
       false,
       {"a.mp4", "b.mp4", "c.mp4", "d.mp4"},
       {},
       {"b.mp4", "c.mp4", "d.mp4", "a.mp4"}},
      {"stopped while making images, then the pass",
       true,
       true,
       {"a.mp4", "b.mp4", "c.mp4", "d.mp4"},
       {},
       {"b.mp4", "c.mp4", "d.mp4", "a.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(library_dir_);
    fs::remove_all(cfg_.thumbnail_dir);
    exec("DELETE FROM videos");
    exec("DELETE FROM scan_errors");
    fs::remove(order);
    for (const auto& name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) add(name);
    std::ofstream(c.in_images ? block_image : block_probe).put('x');
    rebuild();
    const auto completed = records("scan complete").size();
    const auto passes = records("missing previews made").size();

    core::Result<void> stopped;
    std::thread scanning([&] { stopped = scan(); });
    const bool blocked = testing::wait_until([&] {
      const auto lines = lines_of(order);
      return c.in_images ? !handed(lines, "image").empty()
                         : handed(lines, "probe").size() == 3;  // a, b and c
    });
    if (blocked && c.in_images) {
      // Every video is in the catalogue before any image is made.
      const ScanStatus s = scanner_->status();
      EXPECT_EQ(s.phase, "thumbnails");
      EXPECT_EQ(s.processed, 4);
      EXPECT_EQ(s.thumbnails_total, 4);
      EXPECT_EQ(s.thumbnails_done, 0);
      EXPECT_EQ(rows().size(), 4u);
      EXPECT_EQ(handed(lines_of(order), "probe").size(), 4u);
    }
    EXPECT_TRUE(scanner_->cancel());
    scanning.join();
    ASSERT_TRUE(blocked);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(core::ErrorKind::cancelled));
    EXPECT_EQ(scanner_->status().phase, "cancelled");
    EXPECT_EQ(records("scan complete").size(), completed);
    std::vector<std::string> kept;
    for (const auto& r : rows()) {
      kept.push_back(r.filename);
      EXPECT_EQ(r.thumbnail, "") << r.filename;
    }
    EXPECT_EQ(kept, c.kept);
    // What the stop cut short is no failure of the files.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);

    fs::remove(block_probe);
    fs::remove(block_image);
    exec(
        "UPDATE videos SET added_at=CASE filename WHEN 'a.mp4' THEN 100 WHEN 'b.mp4' THEN 400 "
        "WHEN 'c.mp4' THEN 300 ELSE 200 END");
    fs::remove(order);
    rebuild();
    if (c.by_pass) {
      auto made = scanner_->make_missing_previews(core::Context::background());
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(scanner_->status().phase, "complete");
      EXPECT_EQ(scanner_->status().thumbnails_done, static_cast<std::int64_t>(c.kept.size()));
      EXPECT_TRUE(handed(lines_of(order), "probe").empty());
      EXPECT_EQ(records("missing previews made").size(), passes + 1);
    }
    run_ok();
    const auto lines = lines_of(order);
    EXPECT_EQ(handed(lines, "probe"), c.probed_after);
    // c and d, stored by the scan that made their images, are newer than the others; which of
    // the two is the newer depends on the second each was stored in.
    auto images = handed(lines, "image");
    const auto d = std::find(images.begin(), images.end(), "d.mp4");
    if (!c.in_images && d != images.end() && d + 1 != images.end() && d[1] == "c.mp4") {
      std::iter_swap(d, d + 1);
    }
    EXPECT_EQ(images, c.images_after);
    ASSERT_EQ(rows().size(), 4u);
    for (const auto& r : rows()) {
      EXPECT_EQ(r.thumbnail, thumbs_->path(r.id, 1)) << r.filename;
      EXPECT_TRUE(fs::exists(r.thumbnail)) << r.filename;
    }
    // Nothing is left: neither a scan nor the pass makes anything again.
    EXPECT_TRUE(scanner_->make_missing_previews(core::Context::background()));
    run_ok();
    EXPECT_EQ(lines_of(order).size(), lines.size());
  }
}

// A file moved while the second phase has yet to make its images is left alone by it (no tool
// reads what is there now), and the next scan finds the move: the row follows the file without
// a probe and gets its images.
TEST_F(Scan, AFileMovedBeforeItsImagesAreMadeKeepsItsRowAndGetsThemNextTime) {
  const std::string order = tmp_.file("order.log");
  const std::string go = tmp_.file("go");
  cfg_.thumbnail_count = 1;
  cfg_.scan_workers = 1;
  cfg_.ffmpeg_path = wrapper("ffmpeg", "echo image " + kHanded + " >> '" + order +
                                           "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done");
  rebuild();
  add("a.mp4");
  add("b.mp4", fixtures::video_without_audio());
  std::thread scanning([&] { run_ok(); });
  const bool begun = testing::wait_until([&] { return !handed(lines_of(order), "image").empty(); });
  // The one whose image waits is moved.
  const std::string first = begun ? handed(lines_of(order), "image")[0] : "a.mp4";
  const std::string other = first == "a.mp4" ? "b.mp4" : "a.mp4";
  const std::string moved_to = library_dir_ + "/moved/" + other;
  fs::create_directories(library_dir_ + "/moved");
  fs::rename(library_dir_ + "/" + other, moved_to);
  std::ofstream(go).put('x');
  scanning.join();
  ASSERT_TRUE(begun);

  auto row_of = [&](const std::string& name) {
    for (const auto& r : rows()) {
      if (r.filename == name) return r;
    }
    return VideoRow{};
  };
  const VideoRow waiting = row_of(other);
  EXPECT_EQ(waiting.thumbnail, "");
  EXPECT_EQ(row_of(first).thumbnail, thumbs_->path(row_of(first).id, 1));
  ScanStatus s = scanner_->status();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.errors, 0);
  EXPECT_EQ(s.thumbnails_done, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_errors"), 0);
  EXPECT_EQ(handed(lines_of(order), "image").size(), 1u);

  const auto probed = probes();
  run_ok();
  EXPECT_EQ(probes(), probed);
  const VideoRow now = row_of(other);
  EXPECT_EQ(now.id, waiting.id);
  EXPECT_EQ(now.path, moved_to);
  EXPECT_EQ(now.thumbnail, thumbs_->path(waiting.id, 1));
  EXPECT_TRUE(fs::exists(now.thumbnail));
  EXPECT_EQ(handed(lines_of(order), "image"), (std::vector<std::string>{first, other}));
  ASSERT_EQ(records("video moved").size(), 1u);
  s = scanner_->status();
  EXPECT_EQ(s.updated, 1);
  EXPECT_EQ(s.errors, 0);
}

// The pass that makes the images left unmade gives way to a scan asked for meanwhile, whose
// second phase makes them; the pass itself never starts beside a scan.
TEST_F(Scan, AScanAskedForTakesOverFromThePassOfMissingPreviews) {
  const std::string block = tmp_.file("block");
  cfg_.thumbnail_count = 1;
  cfg_.scan_workers = 1;
  cfg_.ffmpeg_path = wrapper("ffmpeg", "[ -e '" + block + "' ] && exec sleep 60");
  rebuild();
  add("a.mp4");
  add("b.mp4", fixtures::video_without_audio());
  run_ok();
  for (const auto& r : rows()) fs::remove(r.thumbnail);
  exec("UPDATE videos SET thumbnail=''");
  std::ofstream(block).put('x');
  const auto made = stills();
  const auto probed = probes();

  core::Result<void> pass;
  std::thread passing([&] { pass = scanner_->make_missing_previews(core::Context::background()); });
  const bool blocked = testing::wait_until([&] { return stills() == made + 1; });
  EXPECT_TRUE(scanner_->running());
  EXPECT_TRUE(scanner_->yields());
  EXPECT_EQ(scanner_->status().phase, "thumbnails");
  fs::remove(block);
  auto ran = scan();  // the pass is stopped, this scan runs
  passing.join();
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().is(core::ErrorKind::cancelled));
  for (int pid : runs("ffmpeg")) EXPECT_TRUE(testing::wait_until([&] { return !alive(pid); }));
  EXPECT_EQ(probes(), probed);
  EXPECT_EQ(stills(), made + 3);  // the one stopped, then both
  for (const auto& r : rows()) EXPECT_TRUE(fs::exists(r.thumbnail)) << r.path;
  const ScanStatus s = scanner_->status();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.thumbnails_done, 2);
  EXPECT_EQ(s.errors, 0);
  EXPECT_FALSE(scanner_->yields());

  // No pass beside a scan.
  const std::string go_on = tmp_.file("go-on");
  cfg_.ffprobe_path = wrapper("ffprobe", "while [ ! -e '" + go_on + "' ]; do sleep 0.01; done");
  scanner_->set_config(cfg_);
  add("c.mp4", fixtures::hdr_video());
  std::thread scanning([&] { run_ok(); });
  EXPECT_TRUE(testing::wait_until([&] { return probes() == probed + 1; }));
  auto refused = scanner_->make_missing_previews(core::Context::background());
  std::ofstream(go_on).put('x');
  scanning.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrorKind::busy));
}

// Without a configured count a scan takes as many workers as the processors it may run on (not
// those of the machine), at most 4; a configured count is kept, at most 16.
TEST(WorkerCount, FollowsTheProcessorsTheProgramMayRunOnUnlessConfigured) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int available = CPU_COUNT(&allowed);
  struct Case {
    std::int32_t configured;
    int processors;  // the first ones of those allowed to this test
    unsigned want;
  } cases[] = {
      {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 6, 4},   {-1, 2, 2},
      {4, 1, 4}, {1, 6, 1}, {7, 2, 7}, {16, 1, 16}, {100, 1, 16},
  };
  for (const auto& c : cases) {
    if (c.processors > available) continue;
    unsigned got = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      int taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < c.processors; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &set);
          ++taken;
        }
      }
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      got = worker_count(c.configured);
    }).join();
    EXPECT_EQ(got, c.want) << c.configured << " on " << c.processors;
  }
}

// ---- scheduled scans (with a tick of a few milliseconds instead of 30 seconds)

TEST_F(Scan, ScheduledScansFollowTheScannersCurrentInterval) {
  cfg_.libraries.clear();
  cfg_.scan_interval = 30ms;
  rebuild();
  core::CancelSource stop;
  std::thread task([&] { run_scheduled(stop.context(), cfg_, *scanner_, log_, 5ms); });
  auto scans = [&] { return records("scan skipped: no library configured").size(); };
  ASSERT_TRUE(testing::wait_until([&] { return scans() >= 2; }));

  // Paused while the interval is zero, resumed without a restart.
  auto paused = cfg_.clone();
  paused.scan_interval = 0ns;
  scanner_->set_config(paused);
  // A tick that read the old interval just before the switch may still scan once, and on a
  // loaded machine that thread can wait a while before it gets to it: the pause shows as a count
  // that stays the same over a quarter of a second (never, while scans go on every 30 ms).
  auto during_pause = scans();
  EXPECT_TRUE(testing::wait_until([&] {
    const auto before = scans();
    std::this_thread::sleep_for(250ms);
    during_pause = scans();
    return during_pause == before;
  }));
  scanner_->set_config(cfg_);
  ASSERT_TRUE(testing::wait_until([&] { return scans() >= during_pause + 2; }));
  stop.cancel();
  task.join();
}

TEST_F(Scan, ScheduledScanThatFindsAScanRunningLogsIt) {
  cfg_.ffprobe_path = wrapper("ffprobe", "exec sleep 60");
  cfg_.scan_interval = 20ms;
  rebuild();
  add("a.mp4");
  core::CancelSource stop;
  std::thread manual([&] { (void)scanner_->run(stop.context()); });
  ASSERT_TRUE(testing::wait_until([&] { return probes() == 1; }));
  std::thread task([&] { run_scheduled(stop.context(), cfg_, *scanner_, log_, 5ms); });
  ASSERT_TRUE(testing::wait_until([&] { return !records("scheduled scan").empty(); }));
  auto failed = records("scheduled scan")[0];
  EXPECT_EQ(failed.level, "ERROR");
  EXPECT_EQ(failed.attributes["error"], "scan already running");
  stop.cancel();
  task.join();
  manual.join();
}

// A folder no scan has walked completely yet (set up while the program was stopped, or
// unreadable at the last scan) is scanned when the scheduled scans start, not an interval later.
TEST_F(Scan, ScheduledScansBeginWithFoldersNoScanHasWalked) {
  const auto unwalked = [&] {
    auto folders = scanner_->unwalked_libraries(core::Context::background());
    EXPECT_TRUE(folders) << folders.error().message();
    return folders ? *folders : std::vector<std::string>{};
  };
  EXPECT_THAT(unwalked(), ElementsAre(library_dir_));
  run_ok();
  EXPECT_THAT(unwalked(), ::testing::IsEmpty());

  const std::string missing = tmp_.file("not-mounted");
  auto more = cfg_.clone();
  more.libraries = {library_dir_ + "/", missing};
  scanner_->set_config(more);
  EXPECT_THAT(unwalked(), ElementsAre(missing));
  run_ok();
  EXPECT_THAT(unwalked(), ElementsAre(missing));  // still not walked

  more.scan_interval = 1h;
  scanner_->set_config(more);
  add("a.mp4");
  const auto before = records("scan complete").size();
  core::CancelSource stop;
  std::thread task([&] { run_scheduled(stop.context(), more, *scanner_, log_, 5ms); });
  ASSERT_TRUE(testing::wait_until([&] { return records("scan complete").size() > before; }));
  stop.cancel();
  task.join();
  ASSERT_EQ(records("scan at start-up").size(), 1u);
  EXPECT_EQ(records("scan at start-up")[0].attributes["unscanned_folders"], "1");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Scan, NoScheduledScansWhenTheIntervalIsOffAtStart) {
  cfg_.libraries.clear();
  cfg_.scan_interval = 0ns;
  rebuild();
  auto later = cfg_.clone();
  later.scan_interval = 1ms;
  scanner_->set_config(later);
  core::CancelSource stop;
  auto started = std::chrono::steady_clock::now();
  run_scheduled(stop.context(), cfg_, *scanner_, log_, 1ms);  // returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(scanner_->status().phase, "");
}

}  // namespace
}  // namespace telvaro::scanner::test
