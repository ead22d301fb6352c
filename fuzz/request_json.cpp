// The JSON request bodies: the player's progress report, the watched mark and the apply
// requests of the TMDB and AniDB lookups.
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/json_bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const auto body = fuzz::text(data, size);
  (void)web::read_progress(body);
  (void)web::read_watched_mark(body);
  (void)web::read_tmdb_apply(body);
  (void)web::read_anidb_apply(body);
  return 0;
}
