# kelvane_test(NAME SOURCES... LIBS ...): one test binary per folder.
# Linux runs it through ctest; scripts/test runs the Windows ones under Wine.
include(GoogleTest)
function(kelvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY KELVANE_WINE_TESTS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
