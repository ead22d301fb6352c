// Theme packages: ZIP files checked and unpacked into the themes folder. Whatever a package
// holds, nothing is written outside that folder and nothing in it is a link. The input is also
// read as a style sheet: one that begins with an import, written with escapes in any of the
// ways a browser reads them, is refused whatever follows.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// "@import" with each letter written as itself, as a hexadecimal escape of two or six digits
// (with the white space that ends it) or as a backslash and the letter, by the bits of `choice`.
std::string escaped_import(unsigned choice) {
  std::string out = "@";
  for (const char c : std::string_view("import")) {
    constexpr std::string_view kHex = "0123456789abcdef";
    const auto code = static_cast<unsigned char>(c);
    switch (choice & 3) {
      case 0:
        out += c;
        break;
      case 1:
        out += {'\\', kHex[code >> 4], kHex[code & 15], ' '};
        break;
      case 2:
        out += {'\\', '0', '0', '0', '0', kHex[code >> 4], kHex[code & 15], '\t'};
        break;
      default:
        out += {'\\', c};
    }
    choice >>= 2;
  }
  return out;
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
  const std::string_view sheet = package.substr(0, 4096);
  const unsigned choice = size >= 2 ? data[0] | (data[1] << 8) : 0x0555;
  if (themes::css_is_allowed(escaped_import(choice) + std::string(sheet))) {
    fuzz::fail("an escaped import was allowed");
  }
  return 0;
}
