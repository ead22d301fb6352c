// The file-name parser: any path, never a failure.
#include <cstdint>
#include <string>

#include "filenameparser/filenameparser.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = telvaro::filenameparser::parse(telvaro::fuzz::text(data, size));
  if (parsed.parsed_season < 0 || parsed.parsed_episode < 0) {
    telvaro::fuzz::fail("a negative season or episode");
  }
  if (parsed.parsed_year != 0 && (parsed.parsed_year < 1900 || parsed.parsed_year > 2099)) {
    telvaro::fuzz::fail("a year that is none");
  }
  // The titles the pages show are trimmed, and a name gives an episode's or a film's, not both.
  for (const std::string& title : {parsed.episode_title, parsed.parsed_title}) {
    if (!title.empty() && (title.front() == ' ' || title.back() == ' ')) {
      telvaro::fuzz::fail("a title with blanks at an end");
    }
  }
  if (!parsed.episode_title.empty() && !parsed.parsed_title.empty()) {
    telvaro::fuzz::fail("both an episode's and a film's title");
  }
  return 0;
}
