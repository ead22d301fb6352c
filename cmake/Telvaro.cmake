# telvaro_module(<name> SOURCES ... DEPS ... PRIVATE_DEPS ...)
#   One module: src/<name>/ compiled into the static library telvaro::<name>.
#   Headers are included as "<name>/<header>.hpp" from the src/ root.
#   DEPS are what the module's headers use (its interface: users get them too); PRIVATE_DEPS
#   are what only its sources use (users link them but do not compile against them).
function(telvaro_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(telvaro_${name} STATIC ${M_SOURCES})
  add_library(telvaro::${name} ALIAS telvaro_${name})
  target_include_directories(telvaro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(telvaro_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# telvaro_test(<name> SOURCES ... DEPS ...)
#   One GoogleTest binary registered with CTest; tests are listed when CTest runs,
#   so a build never has to start the (sanitized) binaries.
function(telvaro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} telvaro::test_support GTest::gmock GTest::gtest_main)
  # GoogleTest and the standard headers are parsed once, in the support library's precompiled header.
  target_precompile_headers(test_${name} REUSE_FROM telvaro_test_support)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    EXTRA_ARGS --gtest_brief=1)
endfunction()
