#pragma once
// A table of file names and what each must read as, checked name by name so that a failure
// shows the name beside both readings.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "filenameparser/filenameparser.hpp"

namespace telvaro::filenameparser {

// The five values a table names (the titles and the year have tables of their own).
struct Expected {
  std::string parsed_series;
  std::int32_t parsed_season = 0;
  std::int32_t parsed_episode = 0;
  std::string release_group;
  std::string detected_quality;

  bool operator==(const Expected&) const = default;
};

inline Expected five_values(const ParsedName& p) {
  return {p.parsed_series, p.parsed_season, p.parsed_episode, p.release_group, p.detected_quality};
}

inline void PrintTo(const Expected& p, std::ostream* os) {
  *os << "{series \"" << p.parsed_series << "\", season " << p.parsed_season << ", episode "
      << p.parsed_episode << ", group \"" << p.release_group << "\", quality \""
      << p.detected_quality << "\"}";
}

struct NameCase {
  std::string name;
  Expected want;
};

inline void expect_all(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(five_values(parse(c.name)), c.want) << "name: " << c.name;
  }
}

}  // namespace telvaro::filenameparser
