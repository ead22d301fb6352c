#pragma once
// The command line that starts the program under test. In a cross build the program cannot run
// here by itself: the emulator that runs the tests (TELVARO_EMULATOR, its words separated by
// spaces) starts it too.

#include <sstream>
#include <string>
#include <vector>

namespace telvaro::testing {

inline std::vector<std::string> program_command(std::vector<std::string> args = {}) {
  std::vector<std::string> command;
#ifdef TELVARO_EMULATOR
  std::istringstream words(TELVARO_EMULATOR);
  for (std::string word; words >> word;) command.push_back(word);
#endif
  command.emplace_back(TELVARO_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace telvaro::testing
