// multipart/form-data bodies. The first line is the Content-Type, the rest the body.
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/http/multipart.hpp"

// next_line cuts the Content-Type off `body` itself, so the bounds are checked against the
// remaining bytes only. The pointer comparison needs each non-empty part to be a view into `body`;
// an empty one may point anywhere.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  std::string_view body = fuzz::text(data, size);
  const auto content_type = fuzz::next_line(body);
  if (auto parts = web::http::parse_multipart(content_type, body)) {
    for (const auto& part : *parts) {
      const bool inside = part.content.empty() ||
                          (part.content.data() >= body.data() &&
                           part.content.data() + part.content.size() <= body.data() + body.size());
      if (!inside) fuzz::fail("a part outside the body");
    }
  }
  return 0;
}
