// Theme packages: ZIP files checked and unpacked into the themes folder. Whatever a package
// holds, nothing is written outside that folder and nothing in it is a link.
#include <cstdint>
#include <filesystem>

#include "fuzz_support.hpp"
#include "themes/themes.hpp"

namespace {

void check_written(const std::filesystem::path& scratch, const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    if (entry.path() != root) telvaro::fuzz::fail("a package wrote outside the themes folder");
  }
  if (!std::filesystem::exists(root)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) telvaro::fuzz::fail("a package left a link in the themes folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const auto package = fuzz::text(data, size);
  const std::string root = fuzz::scratch_dir() + "/themes";
  const themes::Manager manager(root);
  auto installed = manager.install(package);
  if (installed) {
    if (!themes::valid_id(installed->id)) fuzz::fail("a theme installed under an invalid id");
    if (!manager.asset(installed->id, "theme.css")) fuzz::fail("an installed theme without style");
  }
  check_written(fuzz::scratch_dir(), root);
  if (installed) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  (void)themes::safe_name(package.substr(0, 256));
  return 0;
}
