// NFO files: a document that reads is written again and reads back.
#include <cstdint>

#include "fuzz_support.hpp"
#include "plugins/plugins.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  if (auto nfo = plugins::read_nfo_document(fuzz::text(data, size))) {
    if (!plugins::read_nfo_document(plugins::write_nfo_document(*nfo))) {
      fuzz::fail("a written NFO file does not read back");
    }
  }
  return 0;
}
