# Every dependency comes from Debian 12's packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The media helper (src/mediahelper) reads and decodes videos through FFmpeg's libraries.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
if(TELVARO_JEMALLOC)
  # Only the shared library (libjemalloc2): the program calls nothing of it by name, it replaces
  # malloc and free, and the runtime package installs beside its armhf twin where the -dev
  # packages of the two architectures exclude each other.
  find_library(JEMALLOC_LIBRARY NAMES jemalloc libjemalloc.so.2 REQUIRED)
endif()
if(TELVARO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TELVARO_BENCH)
  find_package(benchmark REQUIRED)
endif()
