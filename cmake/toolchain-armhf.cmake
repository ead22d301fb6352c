# Cross build for 32-bit ARM (Debian's arm-linux-gnueabihf) against the :armhf builds of the
# Debian dev packages, installed beside the host's through multi-arch (scripts/cross-armhf.sh).
# Test programs run under qemu-arm with the armhf libraries of this machine as the loader prefix.
#
# 32-bit types: the top-level CMakeLists.txt compiles every 32-bit build with
# _FILE_OFFSET_BITS=64 (64-bit off_t; stat, pread, lseek and sendfile take 64-bit offsets) and
# _TIME_BITS=64 (64-bit time_t, timespec and struct stat times, so dates after 2038 and files
# stamped after it work). Debian 12's armhf libraries are themselves built with a 32-bit time_t,
# so mixing the two is only sound where no library interface we call passes time_t or a struct
# holding one. Of the interfaces used (SQLite, libcurl, OpenSSL's digests, RE2, pugixml, fmt,
# Boost.URL, GoogleTest, libstdc++'s chrono and filesystem types, glibc itself, which has both
# forms) only libzip's zip_stat_t holds a time_t; the theme installer reads only fields that lie
# before it, which have the same place in both layouts (checked at compile time there). The media
# helper's libav* interfaces pass neither time_t nor off_t (their times and offsets are int64_t;
# only av_timegm, which it does not call, returns a time_t).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Only the armhf libraries: pkg-config looks at the armhf .pc files and the arch-independent
# ones, never at the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest (and gtest's test discovery) start the armhf programs through qemu; -L / lets its
# loader find /lib/ld-linux-armhf.so.3 and the armhf libraries under /usr/lib/arm-linux-gnueabihf.
find_program(TELVARO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TELVARO_QEMU_ARM};-L;/")

# GCC notes on every ARM build that the passing of some arguments changed in GCC 7.1; everything
# here is built by GCC 12, so the note says nothing about this program.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
