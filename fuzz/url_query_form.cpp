// URL queries and submitted forms. The first line is the Content-Type, the second the raw
// query, the rest the body.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/http/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  using namespace telvaro::web::http;
  const auto input = fuzz::text(data, size);
  (void)percent_decode(input);

  // A link built from parameters reads back as the same parameters, sorted by key.
  auto params = parse_query(input);
  auto again = parse_query(encode_query(params));
  std::stable_sort(params.begin(), params.end(),
                   [](const Param& a, const Param& b) { return a.key < b.key; });
  const bool same = std::equal(
      params.begin(), params.end(), again.begin(), again.end(),
      [](const Param& a, const Param& b) { return a.key == b.key && a.value == b.value; });
  if (!same) fuzz::fail("an encoded query reads back different parameters");

  std::string_view rest = input;
  Request request;
  request.method = "POST";
  request.headers.add("Content-Type", std::string(fuzz::next_line(rest)));
  request.raw_query = std::string(fuzz::next_line(rest));
  request.body = std::string(rest);
  if (auto fields = parse_form(request)) (void)form_value(*fields, "title");
  return 0;
}
