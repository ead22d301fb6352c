// Duration texts: whatever is read is written so that it reads back the same.
#include <cstdint>

#include "core/duration.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  if (auto d = core::parse_duration(fuzz::text(data, size))) {
    auto again = core::parse_duration(core::format_duration(*d));
    if (!again || *again != *d) fuzz::fail("a written duration reads back different");
  }
  return 0;
}
