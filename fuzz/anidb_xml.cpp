// AniDB's XML replies: a record read from one is stored as JSON and must read back.
#include <cstdint>

#include "fuzz_support.hpp"
#include "plugins/anidb.hpp"
#include "plugins/plugins.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  if (auto record = plugins::decode_anidb(fuzz::text(data, size))) {
    auto again = plugins::read_anidb_json(plugins::to_json(*record));
    if (!again) fuzz::fail("a stored AniDB record does not read back");
  }
  return 0;
}
