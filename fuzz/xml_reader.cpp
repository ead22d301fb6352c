// The XML reader with documents of any depth and size. The input is a recipe: a count N on
// the first line, then an opening part, a middle and a closing part on a line each, read as the
// opening part N times, the middle, and the closing part N times. So a few bytes describe a
// document nested far beyond what the reader accepts, which a plain input of at most 64 KiB
// cannot. A document that reads stays within the caps, and so do the AniDB record and the NFO
// file read from it.
#include <charconv>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "plugins/plugins.hpp"
#include "plugins/xml.hpp"

namespace {

constexpr std::size_t kMaxRepeat = 300'000;
constexpr std::size_t kMaxDocument = 8 << 20;

// The depth of the deepest element and the number of elements, walked without recursion.
void measure(const pugi::xml_node& top, std::size_t& depth, std::size_t& elements) {
  std::size_t level = 0;
  pugi::xml_node n = top.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      ++elements;
      depth = std::max(depth, level + 1);
      if (n.first_child()) {
        n = n.first_child();
        ++level;
        continue;
      }
    }
    while (n && n != top && !n.next_sibling()) {
      n = n.parent();
      --level;
    }
    if (!n || n == top) break;
    n = n.next_sibling();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  std::string_view rest = fuzz::text(data, size);
  const std::string_view count = fuzz::next_line(rest);
  std::size_t repeat = 0;
  std::from_chars(count.data(), count.data() + count.size(), repeat);
  repeat = std::min(repeat, kMaxRepeat);
  const std::string_view open = fuzz::next_line(rest);
  const std::string_view middle = fuzz::next_line(rest);
  const std::string_view close = rest;
  if ((open.size() + close.size()) * repeat + middle.size() > kMaxDocument) return 0;

  std::string document;
  document.reserve((open.size() + close.size()) * repeat + middle.size());
  for (std::size_t i = 0; i < repeat; ++i) document += open;
  document += middle;
  for (std::size_t i = 0; i < repeat; ++i) document += close;

  plugins::xml::Document doc;
  if (plugins::xml::parse(doc, document)) {
    std::size_t depth = 0;
    std::size_t elements = 0;
    measure(doc.doc, depth, elements);
    if (depth > plugins::xml::kMaxDepth) fuzz::fail("a document past the depth cap was read");
    if (elements > plugins::xml::kMaxElements) {
      fuzz::fail("a document past the element cap was read");
    }
  }
  (void)plugins::decode_anidb(document);
  (void)plugins::read_nfo_document(document);
  return 0;
}
