// Theme packages: ZIP files checked and unpacked into the themes folder.
#include <cstdint>
#include <filesystem>

#include "fuzz_support.hpp"
#include "themes/themes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const auto package = fuzz::text(data, size);
  const std::string root = fuzz::scratch_dir() + "/themes";
  const themes::Manager manager(root);
  if (auto installed = manager.install(package)) {
    if (!themes::valid_id(installed->id)) fuzz::fail("a theme installed under an invalid id");
    if (!manager.asset(installed->id, "theme.css")) fuzz::fail("an installed theme without style");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  (void)themes::safe_name(package.substr(0, 256));
  return 0;
}
