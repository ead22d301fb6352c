#pragma once
// Theme packages: ZIP files holding a manifest (theme.json), a style sheet (theme.css) and
// optionally images and fonts. The manager checks a package strictly, unpacks it into its own
// folder under the themes root, lists the installed themes and finds their files.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace telvaro::themes {

// The content of a theme's theme.json; keys other than these are ignored.
struct Manifest {
  std::string id;  // names the theme's folder; what the configuration stores
  std::string name;
  std::string version;
  std::string author;
  std::string description;
};

inline constexpr std::uint64_t kMaxPackageSize = 20 * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestSize = 64 * 1024;
inline constexpr std::uint64_t kMaxUnpackedSize = 20 * 1024 * 1024;
// Entries of a package, folders included: far more than any theme has, far fewer than would
// fill the disk with blocks of one-byte files that the size limit barely counts.
inline constexpr std::int64_t kMaxEntries = 10000;

// Whether `id` may name a theme: a lower-case ASCII letter or digit, then up to 47 lower-case
// letters, digits or hyphens.
bool valid_id(std::string_view id);

// The name of a package entry cleaned into a relative path (backslashes as slashes, "." and
// ".." resolved, repeated and trailing slashes dropped); fails with "unsafe theme path: <name>"
// for a name that is empty, absolute (also "C:..."), or leaves the package.
core::Result<std::string> safe_name(std::string_view name);

// Whether a style sheet of a theme may be installed: it imports no other sheet and names no
// outside address ("http:", "https:", or "url(//…)", quoted or not) and no script URL, in any
// letter case, also inside comments, written with CSS escapes ("@\69mport") or split by a
// comment ("@im/**/port").
bool css_is_allowed(std::string_view sheet);

class Manager {
 public:
  // Renames a file or folder; the file system's rename unless a test hands in another.
  using RenameFn =
      std::function<core::Result<void>(const std::string& from, const std::string& to)>;

  explicit Manager(std::string root, RenameFn rename = {});

  const std::string& root() const { return root_; }

  // The installed themes, sorted by name; folders without a readable theme.json are left out.
  // No root folder is no themes.
  core::Result<std::vector<Manifest>> list() const;

  // Checks the package and installs it under its id, replacing a theme with the same id whole.
  // A refused or failed installation leaves the installed themes as they were and no working
  // folder behind.
  core::Result<Manifest> install(std::string_view package) const;

  // The path of the file `name` of the theme `id`; a not_exist failure for a bad id or name
  // and for a file that is not there.
  core::Result<std::string> asset(std::string_view id, std::string_view name) const;

 private:
  std::string root_;
  RenameFn rename_;
  // Held while an installation moves the installed version aside and puts its own in place:
  // installations of one id racing through those renames could each take the other's version
  // for the one to keep, and leave a copy behind in a working folder.
  mutable std::mutex placing_;
};

}  // namespace telvaro::themes
