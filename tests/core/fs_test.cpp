// The file helpers: the owned descriptor, writing a whole buffer, folders with their parents and
// the lexical path cleaner.

#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::core {
namespace {

// Reading the descriptor flags changes nothing and fails once the number is closed.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOver) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    Fd read_end(raw[0]);
    Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), raw[0]);
    Fd write_end(raw[1]);
    // After release the caller owns the number, so leaving the scope must not close it.
    const int kept = write_end.release();
    EXPECT_FALSE(write_end);
    EXPECT_EQ(kept, raw[1]);
    moved = Fd();  // assigning closes the old descriptor
    EXPECT_FALSE(is_open(raw[0]));
  }
  EXPECT_TRUE(is_open(raw[1]));  // released, so not closed at the end of the scope
  // Takes the released descriptor back, so that the explicit close is what ends it.
  Fd again(raw[1]);
  EXPECT_TRUE(again.close("pipe"));
  EXPECT_FALSE(is_open(raw[1]));
  EXPECT_FALSE(again);
}

TEST(Fd, WriteAllWritesEveryByteAndNamesTheFileOnFailure) {
  testing::TempDir dir;
  const std::string path = dir.file("out.bin");
  // Several megabytes and an uneven rest, so that a write cut short would be seen. The fill
  // pattern repeats only every 256 bytes, which also reveals shifted data.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), bytes, path));
    // Writing nothing succeeds and must not change the file.
    ASSERT_TRUE(write_all(fd.get(), "", path));
  }
  EXPECT_EQ(testing::read_file(path), bytes);

  Fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor opened for reading refuses the write, and the error carries the path passed in,
  // since a number alone would not identify the file.
  auto failed = write_all(read_only.get(), "x", path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + path + ": bad file descriptor");
}

TEST(Fs, MakeDirsCreatesParentsAndRefusesAFile) {
  testing::TempDir dir;
  // The doubled and trailing slashes must not count as folder names.
  const std::string deep = dir.file("a/b//c/");
  ASSERT_TRUE(make_dirs(deep, 0755));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(make_dirs(deep, 0755));  // already there

  const std::string file = dir.write("plain", "x");
  // The error names the file in the way, not the folder below it.
  auto refused = make_dirs(file + "/below", 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mkdir " + file + ": not a directory");
}

TEST(Fs, CleanPathResolvesLexically) {
  // Works on the text alone, so none of these paths need exist. A ".." above the root disappears,
  // while one that leads out of a relative path is kept: a/../../b becomes ../b. An empty result
  // is written as ".".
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
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace telvaro::core
