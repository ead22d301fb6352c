// The configuration file: whatever `load` accepts, `format` writes back so that `load` reads
// the same values again (the settings page rewrites the file whole).
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const auto input = fuzz::text(data, size);
  const std::string path = fuzz::scratch_file("config.toml", input);
  auto loaded = config::load(path);
  if (loaded) {
    const std::string again_path = fuzz::scratch_file("again.toml", config::format(*loaded));
    auto again = config::load(again_path);
    if (!again) fuzz::fail("a written configuration is not read back");
    if (!(*again == *loaded)) fuzz::fail("a written configuration reads back different values");
  }
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto line = fuzz::next_line(rest);
    (void)config::detail::cut_comment(line);
    (void)config::detail::unquote(line);
    (void)config::detail::parse_array(line);
  }
  return 0;
}
