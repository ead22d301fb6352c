// The file helpers: the owned descriptor, writing a whole buffer, folders with their parents and
// the lexical path cleaner.

#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::core {
namespace {

// F_GETFD fails on a number that is not open. The answer holds only until another open reuses the
// number, so the tests ask right after the close they are checking.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOver) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    Fd read_end(raw[0]);
    Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(moved.get(), raw[0]);
    Fd write_end(raw[1]);
    // release() gives up ownership without closing, so the descriptor outlives write_end and the
    // test has to own it again below or it would leak.
    const int kept = write_end.release();
    EXPECT_FALSE(write_end);
    EXPECT_EQ(kept, raw[1]);
    moved = Fd();  // assigning closes the old descriptor
    EXPECT_FALSE(is_open(raw[0]));
  }
  EXPECT_TRUE(is_open(raw[1]));  // released, so not closed at the end of the scope
  Fd again(raw[1]);
  EXPECT_TRUE(again.close("pipe"));
  EXPECT_FALSE(is_open(raw[1]));
  EXPECT_FALSE(again);
}

TEST(Fd, WriteAllWritesEveryByteAndNamesTheFileOnFailure) {
  testing::TempDir dir;
  const std::string path = dir.file("out.bin");
  // The size, 3 MiB and 17 bytes, is no multiple of a usual block, so a short last piece is
  // covered too. The pattern i * 7 cut to a char runs through all 256 values before it repeats, so
  // lost or misplaced bytes show up in the comparison.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), bytes, path));
    // An empty buffer must succeed and add nothing; the read-back below would differ otherwise.
    ASSERT_TRUE(write_all(fd.get(), "", path));
  }
  EXPECT_EQ(testing::read_file(path), bytes);

  // Writing to a descriptor opened for reading fails with EBADF whatever the user's rights are, so
  // the failure also comes when the tests run as root.
  Fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = write_all(read_only.get(), "x", path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + path + ": bad file descriptor");
}

TEST(Fs, MakeDirsCreatesParentsAndRefusesAFile) {
  testing::TempDir dir;
  // The doubled and the trailing slash must not create odd folders or fail: the stat below finds
  // the same folder under the plain spelling a/b/c.
  const std::string deep = dir.file("a/b//c/");
  ASSERT_TRUE(make_dirs(deep, 0755));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(make_dirs(deep, 0755));  // already there

  const std::string file = dir.write("plain", "x");
  auto refused = make_dirs(file + "/below", 0755);
  ASSERT_FALSE(refused);
  // The message names the file that blocks the way, not the longer path that was asked for.
  EXPECT_EQ(refused.error().message(), "mkdir " + file + ": not a directory");
}

// A listing names every entry but "." and "..", closes its folder when it goes (an adopted
// descriptor too, also when it is no folder), and names the folder when it fails.
TEST(Fs, DirListsEntriesAndOwnsItsFolder) {
  testing::TempDir dir;
  dir.write("a.mkv", "x");
  dir.write("sub/b.srt", "x");
  const std::string root = dir.path().string();
  {
    auto listing = Dir::open(root);
    ASSERT_TRUE(listing) << listing.error().message();
    std::vector<std::string> names;
    for (;;) {
      auto entry = listing->next();
      // next() has three outcomes: a failure, an entry, or a null pointer at the end. The failure
      // has to be ruled out before the result is dereferenced.
      ASSERT_TRUE(entry);
      if (*entry == nullptr) break;
      // The name is copied because readdir may reuse the entry's storage on the next call.
      names.emplace_back((*entry)->d_name);
      struct stat st {};
      // Looking the entry up relative to fd() shows that this descriptor really refers to the
      // listed folder.
      EXPECT_EQ(::fstatat(listing->fd(), (*entry)->d_name, &st, AT_SYMLINK_NOFOLLOW), 0);
    }
    // A folder's entries come in no fixed order, so they are sorted before comparing. Only "sub"
    // is expected, not the file in it: the listing does not descend.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.mkv", "sub"}));
    EXPECT_EQ(listing->next().value(), nullptr);  // stays at the end
  }

  const int raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    auto adopted = Dir::adopt(Fd(raw), root);
    ASSERT_TRUE(adopted);
    // Ownership passes from the Fd to the Dir and on to moved, with the same descriptor number
    // throughout. The is_open check has to wait for the end of this scope, where moved closes it.
    Dir moved = std::move(*adopted);
    EXPECT_EQ(moved.fd(), raw);
  }
  EXPECT_FALSE(is_open(raw));

  const std::string file = dir.file("a.mkv");
  const int plain = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto not_folder = Dir::adopt(Fd(plain), file);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), "open " + file + ": not a directory");
  EXPECT_FALSE(is_open(plain));

  auto missing = Dir::open(root + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + root + "/gone: no such file or directory");
}

// Only what is in the folder besides the target: the temporaries left behind.
std::vector<std::string> others(const testing::TempDir& dir, std::string_view target) {
  std::vector<std::string> out;
  // The names come back unsorted, which is enough because the callers expect at most one.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != target) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(Fs, ReplacingFileReplacesWholeOrLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string target = dir.write("poster.jpg", "old");

  auto file = ReplacingFile::create(target, 0600, ".poster-", ".jpg");
  ASSERT_TRUE(file) << file.error().message();
  // The temporary lies in the target's own folder, so the rename at commit stays within one file
  // system; the prefix and suffix given to create() frame its name.
  EXPECT_TRUE(file->path().starts_with(dir.file(".poster-")));
  EXPECT_TRUE(file->path().ends_with(".jpg"));
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("image"));
  EXPECT_EQ(testing::read_file(target), "old");  // nothing shows before the commit
  ASSERT_TRUE(file->set_mode(0644));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(testing::read_file(target), "new image");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file was created with 0600, so
  // 0644 proves that set_mode() took effect and came along with the rename.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(others(dir, "poster.jpg").empty());
  // A second commit has no open descriptor left and fails; the message names the target rather
  // than the temporary.
  auto again = file->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "write " + target + ": bad file descriptor");

  // A link in the target's place is replaced, not written through.
  const std::string elsewhere = dir.write("elsewhere", "kept");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(elsewhere, target);
  auto through_link = ReplacingFile::create(target, 0644, ".poster-");
  ASSERT_TRUE(through_link);
  ASSERT_TRUE(through_link->write("replaced"));
  ASSERT_TRUE(through_link->commit());
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testing::read_file(target), "replaced");
  EXPECT_EQ(testing::read_file(elsewhere), "kept");
  // Removed so that "blocked" is the only other entry when the cases below list the folder.
  std::filesystem::remove(elsewhere);

  // Every other way out leaves the old file and no temporary.
  const std::string blocked = dir.file("blocked");
  // A folder in the target's place makes the final rename fail with EISDIR, which reaches the
  // failure path after the temporary already exists.
  ASSERT_TRUE(make_dirs(blocked + "/inside", 0755));
  struct Case {
    std::string what, target;
    std::function<Result<void>(ReplacingFile&)> finish;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"dropped unfinished", target, [](ReplacingFile& f) { return f.write("part"); }, ""},
      {"a folder in the way", blocked, [](ReplacingFile& f) { return f.commit(); },
       "rename " + blocked + ": is a directory"},
  };
  for (const auto& c : cases) {
    {
      // f lives in a scope of its own because its destructor does the cleaning up: the checks on
      // the old file and the leftovers are only meaningful after it has gone. In the first case
      // finish succeeds, yet without a commit the written "part" must vanish.
      auto f = ReplacingFile::create(c.target, 0644, ".x-");
      ASSERT_TRUE(f) << c.what;
      auto done = c.finish(*f);
      EXPECT_EQ(done ? "" : done.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(testing::read_file(target), "replaced") << c.what;
    EXPECT_EQ(others(dir, "poster.jpg"), std::vector<std::string>{"blocked"}) << c.what;
  }

  // create() does not make the missing parent folder, and it reports the target's path, not the
  // temporary's.
  auto missing = ReplacingFile::create(dir.file("gone/poster.jpg"), 0644, ".x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("gone/poster.jpg") + ": no such file or directory");
}

TEST(Fs, CleanPathResolvesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/media/tv/", "/media/tv"},
      {"/media//tv/./s1", "/media/tv/s1"},
      {"/media/tv/../movies", "/media/movies"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"../..", "../.."},
      {"a/..", "."},
      {"", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
  };
  // Only the text counts; none of these paths needs to exist. In "a/../../b" the first ".."
  // cancels "a" and the second has nothing left to cancel, so it stays and gives "../b". In the
  // rooted "/../a" the surplus ".." is dropped, and a path with nothing left becomes ".".
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

std::string read_all(const Fd& fd) {
  std::string out;
  char buf[256];
  // pread takes its offset from the bytes gathered so far, so reading starts at the beginning and
  // leaves the descriptor's own position alone. The loop ends at the end of the file and also on
  // an error, which then shows as a shorter text.
  for (ssize_t n; (n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Fs, MediaIsOpenedWithoutFollowingALinkBelowItsLibraryFolder) {
  // The library holds show/ep.mkv; elsewhere on the machine lie files of the same names.
  struct Case {
    std::string what;
    std::string swap;      // "file", "folder", "root", "above", "fifo" or "" for none
    std::string root;      // the library folder, relative to the test's folder
    std::string relative;  // the file below it
    bool in_library;       // the path lies in the configured folder
    std::string want;      // the bytes read, or "" for a failure
    std::string message;   // the failure's text after "open <path>: "
  } cases[] = {
      {"the file itself", "", "lib", "show/ep.mkv", true, "episode", ""},
      {"the file swapped for a link", "file", "lib", "show/ep.mkv", true, "",
       "symbolic link in the path"},
      {"a folder on the way swapped for a link", "folder", "lib", "show/ep.mkv", true, "",
       "symbolic link in the path"},
      {"the library folder is a link", "root", "linked", "show/ep.mkv", true, "",
       "symbolic link in the path"},
      {"a folder above the library folder is a link", "above", "above/lib", "show/ep.mkv", true,
       "episode", ""},
      {"a pipe in the file's place", "fifo", "lib", "show/ep.mkv", true, "", "not a regular file"},
      {"outside every library: the last name is checked", "file", "elsewhere", "show/ep.mkv", false,
       "", "symbolic link in the path"},
      {"outside every library: folders above it are followed", "folder", "elsewhere", "show/ep.mkv",
       false, "episode", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    dir.write("lib/show/ep.mkv", "episode");
    dir.write("outside/show/ep.mkv", "secret");
    dir.write("outside/secret.mkv", "secret");
    std::filesystem::create_directory_symlink(dir.file("lib"), dir.file("linked"));
    // "above" links to the test's own folder, so above/lib is the real lib reached through a link
    // higher up, which is allowed. "linked" makes the library folder itself the link, which is
    // refused.
    std::filesystem::create_directory_symlink(dir.path(), dir.file("above"));
    const std::string library = c.swap == "root"    ? "linked"
                                : c.swap == "above" ? "above/lib"
                                                    : "lib";
    // For the cases outside every library the show is moved out of lib, so the path lies below
    // neither of the folders handed to open_media.
    if (c.root == "elsewhere") {
      std::filesystem::create_directories(dir.file("elsewhere"));
      std::filesystem::rename(dir.file("lib/show"), dir.file("elsewhere/show"));
    }
    const std::string base = c.root == "elsewhere" ? "elsewhere" : "lib";
    if (c.swap == "file") {
      std::filesystem::remove(dir.file(base + "/show/ep.mkv"));
      std::filesystem::create_symlink(dir.file("outside/secret.mkv"),
                                      dir.file(base + "/show/ep.mkv"));
    } else if (c.swap == "folder") {
      std::filesystem::rename(dir.file(base + "/show"), dir.file(base + "/show.old"));
      // Inside a library the link leads to the file that reads "secret", so following it would be
      // noticed. Outside, it leads back to the renamed original, so following it must still read
      // "episode".
      std::filesystem::create_directory_symlink(
          c.in_library ? dir.file("outside/show") : dir.file(base + "/show.old"),
          dir.file(base + "/show"));
    } else if (c.swap == "fifo") {
      std::filesystem::remove(dir.file("lib/show/ep.mkv"));
      ASSERT_EQ(::mkfifo(dir.file("lib/show/ep.mkv").c_str(), 0644), 0);
    }
    const std::string root = dir.file(c.in_library ? library : "lib");
    const std::string path = dir.file(c.root + "/" + c.relative);
    auto opened = open_media({root, dir.file("unrelated")}, path);
    if (c.want.empty()) {
      ASSERT_FALSE(opened) << read_all(*opened);
      EXPECT_EQ(opened.error().message(), "open " + path + ": " + c.message);
      // A link or a pipe in the way has the same kind as a missing file; only the message tells
      // them apart.
      EXPECT_TRUE(opened.error().is(ErrorKind::not_exist));
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(read_all(*opened), c.want);
    }
    // Paths outside the library have no root to resolve from here. The pipe is left to open_media
    // above, since a read-only open of a pipe waits for a writer unless O_NONBLOCK is set.
    if (!c.in_library || c.swap == "fifo") continue;
    // The kernel's way and the walk agree.
    for (bool kernel : {true, false}) {
      SCOPED_TRACE(kernel ? "openat2" : "walk");
      // The last argument picks the way of resolving; both must give the same bytes and the same
      // message, so that behaviour does not depend on the kernel.
      auto beneath = open_beneath(root, c.relative, O_RDONLY, kernel);
      if (c.want.empty()) {
        ASSERT_FALSE(beneath) << read_all(*beneath);
        EXPECT_EQ(beneath.error().message(), "open " + path + ": " + c.message);
      } else {
        ASSERT_TRUE(beneath) << beneath.error().message();
        EXPECT_EQ(read_all(*beneath), c.want);
      }
    }
  }
  const std::string method(open_beneath_method());
  EXPECT_TRUE(method == "openat2" || method == "walk") << method;
  std::printf("open_beneath resolves with %s on this kernel\n", method.c_str());

  // Nothing leaves the folder it is given.
  testing::TempDir dir;
  dir.write("lib/a.mkv", "a");
  dir.write("secret.mkv", "secret");
  for (bool kernel : {true, false}) {
    // These are a leading "..", an absolute path, and a ".." that first goes down and then climbs
    // out. The kind is invalid rather than not_exist although lib has no x, so the refusal does
    // not hinge on what exists.
    for (std::string relative : {"../secret.mkv", "/secret.mkv", "x/../../secret.mkv"}) {
      auto left = open_beneath(dir.file("lib"), relative, O_RDONLY, kernel);
      ASSERT_FALSE(left) << relative;
      EXPECT_TRUE(left.error().is(ErrorKind::invalid)) << left.error().message();
    }
  }
}

}  // namespace
}  // namespace telvaro::core
