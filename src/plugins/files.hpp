#pragma once
// A file that replaces another one whole: it is written under a new name in the target's
// folder (created exclusively, so it can be no other file and no link) and renamed onto the
// target only once it is complete, so a reader of the target finds the old file or the new
// one, never a part. Every way out other than commit removes it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::plugins {

class ReplacingFile {
 public:
  // A new file in `dir` named `prefix` and a random part, with `mode` (before the umask).
  // Failures name `shown_path` (the file the caller means to write) rather than the temporary
  // name.
  static core::Result<ReplacingFile> create(const std::string& dir, std::string_view prefix,
                                            mode_t mode, std::string_view shown_path);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  core::Result<void> write(std::string_view data);
  // Flushes the data to the disk, closes the file and renames it to `target`.
  core::Result<void> commit(const std::string& target);

  const std::string& path() const { return path_; }

 private:
  ReplacingFile(int fd, std::string path, std::string shown)
      : fd_(fd), path_(std::move(path)), shown_(std::move(shown)) {}
  void discard();

  core::Fd fd_;
  std::string path_;  // "" once renamed or removed
  std::string shown_;
};

}  // namespace telvaro::plugins
