#pragma once
// The media helper program the build made, for tests that start it the way the server does.
// Its path comes from the test's CMake file (TELVARO_MEDIA_PROGRAM); in a cross build, where an
// emulator runs it, a script in `dir` starts it through that emulator (TELVARO_MEDIA_EMULATOR).

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace telvaro::testing {

// Whether the helper's address space may be limited: an emulator reserves the guest's whole
// address space for itself.
#ifdef TELVARO_MEDIA_EMULATOR
inline constexpr bool kLimitHelperMemory = false;
#else
inline constexpr bool kLimitHelperMemory = true;
#endif

inline std::string media_helper_program(const TempDir& dir) {
#ifdef TELVARO_MEDIA_EMULATOR
  std::string emulator = TELVARO_MEDIA_EMULATOR;
  for (char& c : emulator) {
    if (c == ';') c = ' ';
  }
  // Not named telvaro-media: a test may put a script of that name in front of this one.
  const std::string script =
      dir.write("bin/telvaro-media-emulated",
                "#!/bin/sh\nexec " + emulator + " '" TELVARO_MEDIA_PROGRAM "' \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
#else
  (void)dir;
  return TELVARO_MEDIA_PROGRAM;
#endif
}

}  // namespace telvaro::testing
