# Debian package of the program (cpack -G DEB in a release build, scripts/package.sh):
# telvaro_<version>_<arch>.deb with the binary in /usr/bin, a systemd unit that runs it as the
# system user telvaro in /var/lib/telvaro, and /etc/telvaro/config.toml (a conffile holding the
# defaults), and beside the binary its media helper telvaro-media. Depends on the libraries the
# two link (dpkg-shlibdeps: the helper brings libavformat, libavcodec, libswscale and libavutil)
# and on ffmpeg.
include(GNUInstallDirs)
install(TARGETS telvaro telvaro-media RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/telvaro.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.toml DESTINATION /etc/telvaro)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The binary carries hls.js (Apache-2.0), whose licence travels with it.
install(FILES ${PROJECT_SOURCE_DIR}/src/web/player/node_modules/hls.js/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME hls.js-LICENSE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvaro)
set(CPACK_PACKAGE_VENDOR Telvaro)
set(CPACK_PACKAGE_CONTACT "Telvaro maintainers <telvaro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted video library server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Catalogues folders of video files in SQLite and serves a German/English browser\n\
interface to browse, search and play them without transcoding.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build names the target's architecture, not this machine's (which CPack would ask dpkg).
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
include(CPack)
