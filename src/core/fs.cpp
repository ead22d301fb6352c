/*
 * Opens, lists, replaces and names files through Linux system calls, and returns failures as Error
 * values that carry the path. open_media looks for the longest root holding a path and goes
 * through open_beneath, which refuses symbolic links in one openat2 call or, where the kernel
 * lacks it, element by element in walk_beneath. openat2_state remembers for the whole process
 * which of the two applies. ReplacingFile writes to a temporary file beside its target, and
 * commit() renames it into place; a failure or destruction before that unlinks it.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace telvaro::core {
namespace {

// Whether the kernel has openat2: unknown until the first call, then known for good.
enum class Openat2 : int { unknown, present, absent };
// Relaxed access is enough, since no other data is published through it; threads that race at the
// start merely try openat2 once each.
std::atomic<Openat2> openat2_state{Openat2::unknown};

Error link_in_path(std::string_view shown) {
  return Error(fmt::format("open {}: symbolic link in the path", shown), ErrorKind::not_exist);
}

// The failure of opening `name` in the folder `dir` without following it: a link there is
// told as one (a folder opened as a folder without following says "not a directory").
Error open_error(int err, int dir, const char* name, std::string_view shown) {
  // A plain file in a folder's place also gives ENOTDIR, so the name itself is looked at again,
  // and only a real link changes the message.
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return link_in_path(shown);
    }
  }
  return Error::from_errno(err, "open", shown);
}

// Each element from the one before, none followed.
Result<Fd> walk_beneath(int root, std::string_view relative, int flags, std::string_view shown) {
  // Empty and "." elements are dropped: "a//./b/" leaves "a" and "b", which takes two opens.
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view name = relative.substr(at, end - at);
    at = end + 1;
    if (!name.empty() && name != ".") names.emplace_back(name);
  }
  // Nothing left means the root itself. It is opened again as "." because the caller's descriptor
  // is O_PATH and cannot be read from.
  if (names.empty()) names.emplace_back(".");
  Fd folder;
  int here = root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // O_PATH needs no read permission on the folders in between. Each name is looked up in the
    // descriptor of the folder before, which the move below closes only after this open.
    Fd next(::openat(here, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(open_error(errno, here, names[i].c_str(), shown));
    folder = std::move(next);
    here = folder.get();
  }
  Fd file(::openat(here, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(open_error(errno, here, names.back().c_str(), shown));
  return file;
}

// Compares whole elements: "/music" holds "/music/a" but not "/musical/a". "/" needs its own case
// because it already ends in the separator.
bool within_folder(std::string_view folder, std::string_view path) {
  if (folder == "/") return path.starts_with('/');
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

Result<Dir> Dir::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::from_errno(errno, "open", path));
  return Dir(dir, path);
}

Result<Dir> Dir::adopt(Fd fd, std::string_view name) {
  // The stream takes the descriptor over only on success; when this fails, fd still owns and
  // closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail(Error::from_errno(errno, "open", name));
  fd.release();  // closed with the listing now
  return Dir(dir, name);
}

Result<const dirent*> Dir::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be zero before each call. The end is told as a successful null.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::from_errno(errno, "readdirent", name_));
      return nullptr;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

namespace {

// Six ASCII letters or digits from the system's random source.
std::string random_letters() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each pair of hexadecimal digits is a random byte.
  const std::string hex = random_hex(12);
  const auto nibble = [](char c) { return static_cast<std::size_t>(hex_value(c)); };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Two digits make a byte, which is reduced to an index into the 62 characters: "4a" is 74, and
    // 74 % 62 = 12 picks 'M'.
    out += kAlphabet[(nibble(hex[i]) * 16 + nibble(hex[i + 1])) % kAlphabet.size()];
  }
  return out;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::create(std::string target, mode_t mode,
                                            std::string_view prefix, std::string_view suffix) {
  const auto slash = target.rfind('/');
  // The temporary file goes into the target's own folder because rename() does not work across
  // file systems. "/a/b.txt" gives "/a/", a bare "b.txt" gives "./".
  const std::string dir = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
  // Only a name already taken leads to another attempt, as O_EXCL refuses an existing file. After
  // 16 such clashes the caller gets EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir;
    path += prefix;
    path += random_letters();
    path += suffix;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return ReplacingFile(std::move(fd), std::move(path), std::move(target));
    if (errno != EEXIST) return fail(Error::from_errno(errno, "open", target));
  }
  return fail(Error::from_errno(EEXIST, "open", target));
}

// path_ is exchanged, not just moved: a moved-from string need not be empty, and the other
// object's destructor would then unlink the file now owned here.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      target_(std::move(other.target_)) {}

ReplacingFile::~ReplacingFile() {
  discard();
}

// An empty path_ means that nothing is left to remove, so repeated calls do nothing, nor does the
// destructor after a commit.
void ReplacingFile::discard() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> ReplacingFile::write(std::string_view data) {
  // A failed write has closed the descriptor through discard(), so later calls end with EBADF and
  // commit() cannot put a partial file in place.
  if (!fd_) return fail(Error::from_errno(EBADF, "write", target_));
  auto written = write_all(fd_.get(), data, target_);
  if (!written) discard();
  return written;
}

Result<void> ReplacingFile::set_mode(mode_t mode) {
  if (fd_ && ::fchmod(fd_.get(), mode) == 0) return {};
  // errno is saved first, because the close and unlink in discard() may change it.
  const int err = fd_ ? errno : EBADF;
  discard();
  return fail(Error::from_errno(err, "chmod", target_));
}

// The order matters: the data is synced before the rename, so that a crash does not leave the
// target name on a partial file, and the folder is synced last to make the rename itself last.
Result<void> ReplacingFile::commit() {
  if (!fd_) return fail(Error::from_errno(EBADF, "write", target_));
  if (::fsync(fd_.get()) != 0) {
    const int err = errno;
    discard();
    return fail(Error::from_errno(err, "sync", target_));
  }
  if (auto closed = fd_.close(target_); !closed) {
    discard();
    return closed;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(Error::from_errno(err, "rename", target_));
  }
  // The temporary name is gone, so the destructor must not unlink it. From here on a failure to
  // sync the folder is reported although the new file is already in place.
  path_.clear();
  const auto slash = target_.rfind('/');
  return sync_folder(slash == std::string::npos ? "."
                     : slash == 0               ? "/"
                                                : target_.substr(0, slash));
}

Result<void> sync_folder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open", path));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno, "sync", path));
  return fd.close(path);
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(ENOTDIR, "mkdir", path));
  }
  // Parent first, from the last separator that is not trailing.
  std::string::size_type end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/" end is 4, the separator found is at 2 and the parent is "/a".
  std::string::size_type slash = path.rfind('/', end == 0 ? 0 : end - 1);
  // No separator, or one at 0, means that the parent is the working folder or "/", which ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != path) TELVARO_TRY(make_dirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(err, "mkdir", path));
  }
  return {};
}

// Works on the text alone and does not ask the file system: "a/./b//../c" becomes "a/c", and
// "a/.." becomes ".".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be taken back; in "../../a" both leading elements stay.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Apart from the constant for an empty path, the result is a view into the argument and must not
// outlive its text. "a/b/" gives "b".
std::string_view base_name(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The search stops at a separator, so a dot in a folder name does not count: "a.d/song" gives
// nothing, "x.tar.gz" gives ".gz" and ".hidden" gives all of itself.
std::string_view extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string lower_extension(std::string_view path) {
  return ascii_lower(extension(path));
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<Fd> open_beneath(const std::string& root, std::string_view relative, int flags,
                        bool kernel) {
  const std::string shown =
      relative.empty() ? root : (root.ends_with('/') ? root : root + "/") + std::string(relative);
  // Judged on the cleaned text: "a/../../b" becomes "../b" and is refused, while "a/../b" passes.
  if (relative.starts_with('/') || clean_path(relative).starts_with("..")) {
    return fail(fmt::format("open {}: the path leaves {}", shown, root), ErrorKind::invalid);
  }
  // The folder itself may not be a link either (the scan does not walk one); above it, the
  // path is followed as it was configured.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(open_error(errno, AT_FDCWD, root.c_str(), shown));
  const std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  if (kernel && openat2_state.load(std::memory_order_relaxed) != Openat2::absent) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // A link on the way fails with ELOOP and a climb out of dir with EXDEV; both get their own
    // message below.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how));
    if (fd >= 0) {
      openat2_state.store(Openat2::present, std::memory_order_relaxed);
      return Fd(fd);
    }
    const int err = errno;
    // Only ENOSYS leads on to the walk. Another failure concerns the path, so it proves the call
    // present and is reported at once.
    if (err != ENOSYS) {
      openat2_state.store(Openat2::present, std::memory_order_relaxed);
      if (err == ELOOP) return fail(link_in_path(shown));
      if (err == EXDEV) {
        return fail(fmt::format("open {}: the path leaves {}", shown, root), ErrorKind::invalid);
      }
      return fail(Error::from_errno(err, "open", shown));
    }
    openat2_state.store(Openat2::absent, std::memory_order_relaxed);
  }
  return walk_beneath(dir.get(), rel, flags, shown);
}

std::string_view open_beneath_method() {
  if (openat2_state.load() == Openat2::unknown) {
    // A probe of the working folder itself: the answer is the kernel's, not the folder's.
    (void)open_beneath(".", ".", O_PATH);
  }
  // The state is still unknown if "." could not be opened; the answer is then openat2, the way
  // that would be tried first.
  return openat2_state.load() == Openat2::absent ? "walk" : "openat2";
}

Result<Fd> open_media(const std::vector<std::string>& roots, const std::string& path) {
  std::string cwd;
  auto absolute = [&cwd](std::string_view p) {
    if (p.starts_with('/')) return clean_path(p);
    if (cwd.empty()) {
      std::error_code ec;
      cwd = std::filesystem::current_path(ec).string();
    }
    return clean_path(cwd + "/" + std::string(p));
  };
  const std::string file = absolute(path);
  std::string root;
  for (const auto& r : roots) {
    if (r.empty()) continue;
    std::string folder = absolute(r);
    // The longest root wins: with "/m" and "/m/live", the file "/m/live/x" is opened beneath
    // "/m/live", and links above that folder are followed.
    if (within_folder(folder, file) && folder.size() >= root.size()) root = std::move(folder);
  }
  Fd fd;
  if (!root.empty()) {
    // Cuts off the root and its separator: "/m" and "/m/a/x" give "a/x". For "/" the two are one
    // character. A file equal to the root gives an empty name, which opens the folder and is
    // refused below.
    const std::string_view relative =
        file.size() > root.size() ? std::string_view(file).substr(root == "/" ? 1 : root.size() + 1)
                                  : std::string_view();
    // O_NONBLOCK: a named pipe in the file's place would otherwise hold the open until some
    // program wrote to it. Reads from a regular file are not affected by the flag.
    fd = TELVARO_TRY(open_beneath(root, relative, O_RDONLY | O_NONBLOCK));
  } else {
    // Outside the roots only the last element may not be a link; those in the folders before it
    // are followed.
    fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(open_error(errno, AT_FDCWD, path.c_str(), path));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path again, so the file examined is the one returned.
  // A named pipe opened without blocking is turned away here.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path), ErrorKind::not_exist);
  }
  return fd;
}

std::string_view sniff_image_type(std::string_view head) {
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold a size that differs from file to file and are skipped. The length check
  // keeps substr from throwing on a short head.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

}  // namespace telvaro::core
