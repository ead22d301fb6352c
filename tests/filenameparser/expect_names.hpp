#pragma once
// A table of file names and what each must read as, checked name by name so that a failure
// shows the name beside both readings.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "filenameparser/filenameparser.hpp"

namespace telvaro::filenameparser {

inline void PrintTo(const ParsedName& p, std::ostream* os) {
  *os << "{series \"" << p.parsed_series << "\", season " << p.parsed_season << ", episode "
      << p.parsed_episode << ", group \"" << p.release_group << "\", quality \""
      << p.detected_quality << "\"}";
}

struct NameCase {
  std::string name;
  ParsedName want;
};

inline void expect_all(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.name), c.want) << "name: " << c.name;
  }
}

}  // namespace telvaro::filenameparser
