# kelvane_folder(NAME [LIBS ...] [TEST_LIBS ...]): the library of one subsystem folder and its
# test binary, by file-name convention:
#   *.cpp                     the library (main.cpp and *_test.cpp excluded)
#   *_test.cpp                the folder's test binary NAME_test
#   windows_* / win_*         only in the Windows build; linux_* only in the Linux build
function(kelvane_platform_filter var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "/linux_[^/]*$")
  else()
    list(FILTER files EXCLUDE REGEX "/(windows|win)_[^/]*$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

function(kelvane_folder name)
  cmake_parse_arguments(F "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
  kelvane_platform_filter(sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${F_LIBS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  kelvane_platform_filter(tests)
  if(KELVANE_TESTS AND tests)
    kelvane_test(${name}_test SOURCES ${tests} LIBS ${name} ${F_TEST_LIBS})
  endif()
endfunction()
