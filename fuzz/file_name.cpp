// The file-name parser: any path, never a failure.
#include <cstdint>

#include "filenameparser/filenameparser.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = telvaro::filenameparser::parse(telvaro::fuzz::text(data, size));
  if (parsed.parsed_season < 0 || parsed.parsed_episode < 0) {
    telvaro::fuzz::fail("a negative season or episode");
  }
  return 0;
}
