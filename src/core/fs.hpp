#pragma once
// File-system helpers.

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::core {

// An open folder listing, closed when it goes out of scope. Moves hand it over.
class Dir {
 public:
  // Lists the folder at `path` (a link to a folder is followed); failure "open <path>: ...".
  static Result<Dir> open(const std::string& path);
  // Lists the open folder `fd`, which the listing owns from then on, also when it fails
  // ("open <name>: ...").
  static Result<Dir> adopt(Fd fd, std::string_view name);

  // The next entry other than "." and "..", nullptr after the last; a failure to read on is
  // "readdirent <name>: ...". The entry stays valid until the next call.
  Result<const dirent*> next();
  // The folder's descriptor, for looking at its entries with fstatat.
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  Dir(DIR* dir, std::string_view name) : dir_(dir), name_(name) {}

  std::unique_ptr<DIR, Closer> dir_;
  std::string name_;
};

// A file that replaces another one whole: written under a temporary name beside its target
// (created exclusively, so it is no other file and no link), and on commit flushed to the disk,
// renamed onto the target and the folder flushed too, so that a reader, a crash or a full disk
// leaves the old file or the new one, never a part. Every way out other than a commit removes
// the temporary. Failures name the target, not the temporary.
class ReplacingFile {
 public:
  // A new, empty temporary for `target` in the target's folder, named `prefix`, six random ASCII
  // letters or digits (as mkstemp makes them) and `suffix`, with `mode` less the umask (the
  // kernel applies it).
  static Result<ReplacingFile> create(std::string target, mode_t mode, std::string_view prefix,
                                      std::string_view suffix = {});
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Appends `data`; a failure removes the temporary.
  Result<void> write(std::string_view data);
  // Gives the file exactly `mode`, whatever the umask.
  Result<void> set_mode(mode_t mode);
  // Flushes the file, closes it, renames it onto the target and flushes the folder. Once the
  // rename is done the temporary is gone, also when flushing the folder then fails.
  Result<void> commit();

  // The temporary, for a tool that writes the file by its name; its descriptor.
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }

 private:
  ReplacingFile(Fd fd, std::string path, std::string target)
      : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)) {}
  void discard();

  Fd fd_;
  std::string path_;  // "" once renamed or removed
  std::string target_;
};

// Flushes the folder at `path` to the disk, so that a file created or renamed in it stays
// there after a crash.
Result<void> sync_folder(const std::string& path);

// Creates `path` and every missing parent with `mode` (before the umask). An existing folder is
// success; an existing non-folder is the failure "mkdir <path>: not a directory".
Result<void> make_dirs(const std::string& path, mode_t mode);

// The path with duplicate slashes, "." elements and a trailing slash dropped and ".." resolved
// against the element before it, all lexically (no link is followed): "/.." is "/", a relative
// path keeps the ".." that climb above its start, and "" becomes ".".
std::string clean_path(std::string_view path);

// The last element of a slash-separated path: trailing slashes are dropped, "" gives ".", only
// slashes give "/".
std::string_view base_name(std::string_view path);
// The extension of the path's last element from its last dot on, as written ("" without one).
std::string_view extension(std::string_view path);
// The same in ASCII lower case (".MKV" gives ".mkv"), for comparing with known extensions.
std::string lower_extension(std::string_view path);

// The type an image's first bytes show ("image/jpeg", "image/png", "image/gif", "image/webp"),
// else "application/octet-stream": what a file is, whatever its name says.
std::string_view sniff_image_type(std::string_view head);

// Whether something exists at `path` (a link: its target).
bool path_exists(const std::string& path);

// Opens `relative` (a path below `root` without "..") with `flags` (O_CLOEXEC and O_NOFOLLOW
// are added) so that no element of it is a symbolic link, nor `root` itself: a folder on the
// way swapped for a link fails as a link in the file's place does. The folders above `root`
// are followed as usual. A link fails with "open <root>/<relative>: symbolic link in the
// path", kind not_exist. The kernel resolves it in one step (openat2) where it can, otherwise
// (or with `kernel` false, for comparing the two) each element is opened in turn from the one
// before.
Result<Fd> open_beneath(const std::string& root, std::string_view relative, int flags,
                        bool kernel = true);

// Which of the two ways open_beneath takes on this kernel: "openat2" or "walk".
std::string_view open_beneath_method();

// Opens the regular file at `path` for reading as the scan finds it: without following a
// link in the innermost of the folders `roots` that holds it (taken lexically; relative
// folders from the working folder), nor at that folder itself. A path in none of them only
// has its last element checked. A folder or a pipe in the file's place fails ("not a regular
// file", kind not_exist); opening never waits for a writer of a pipe.
Result<Fd> open_media(const std::vector<std::string>& roots, const std::string& path);

}  // namespace telvaro::core
