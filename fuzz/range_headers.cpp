// The Range header and the conditional headers (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range). The first line is the Range header; every further line
// "Name: value" is one more request header.
#include <cstdint>
#include <limits>

#include "fuzz_support.hpp"
#include "web/http/fileserve.hpp"

namespace {

// The extremes matter most: in an empty body no range can fit, and near the 64-bit maximum a sum
// of offset and length could wrap around.
constexpr std::uint64_t kSizes[] = {0, 1, 100, 1ull << 40,
                                    std::numeric_limits<std::uint64_t>::max()};
constexpr std::int64_t kYear10000 = 253402300800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  using namespace telvaro::web::http;
  std::string_view rest = fuzz::text(data, size);
  const auto range = fuzz::next_line(rest);
  for (const std::uint64_t body_size : kSizes) {
    const auto asked = parse_range(range, body_size);
    if (asked.kind == RangeRequest::Kind::partial && asked.ranges.empty()) {
      fuzz::fail("a partial reply without ranges");
    }
    for (const auto& r : asked.ranges) {
      // The order keeps the arithmetic from wrapping: once offset is below body_size, the
      // subtraction cannot go under zero. With a size of 100 and an offset of 90, a length of 10
      // passes and 11 fails.
      if (r.length == 0 || r.offset >= body_size || r.length > body_size - r.offset) {
        fuzz::fail("a range outside the body");
      }
      (void)content_range(r, body_size);
    }
  }
  Request request;
  request.method = "GET";
  while (!rest.empty()) {
    const auto line = fuzz::next_line(rest);
    // Each line is also tried as a date. The round trip is limited to times from 1970 up to the
    // year 10000, because an HTTP date has four digits for the year.
    if (auto date = parse_http_date(line); date && *date >= 0 && *date < kYear10000) {
      if (parse_http_date(format_http_date(*date)) != date) fuzz::fail("a date changes when sent");
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  // The collected headers stay the same while the method changes, so one input is evaluated for
  // reads and for a POST.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    request.method = method;
    for (const std::int64_t modified : {std::int64_t{0}, std::int64_t{784111777}}) {
      (void)evaluate_preconditions(request, modified);
      (void)if_range_holds(request, modified);
    }
  }
  return 0;
}
