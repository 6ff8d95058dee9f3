# Third-party libraries as interface targets, the same names on both builds.
# The Windows build never sees /usr/include: header-only libraries reach it through a
# build-local directory of symlinks, the rest comes from the MinGW sysroot or the setup cache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(KELVANE_HTTPLIB_DIR "${KELVANE_DEPS_CACHE}/httplib-0.11.4/include")
if(NOT EXISTS "${KELVANE_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "httplib.h missing from ${KELVANE_HTTPLIB_DIR}: run scripts/setup")
endif()

add_library(kelvane_fmt INTERFACE)
target_compile_definitions(kelvane_fmt INTERFACE FMT_HEADER_ONLY)
add_library(kelvane_json INTERFACE)
add_library(kelvane_mustache INTERFACE)

# One header-only cpp-httplib on both builds, so both have the same compiled-in limits.
add_library(kelvane_httplib INTERFACE)
target_include_directories(kelvane_httplib SYSTEM INTERFACE ${KELVANE_HTTPLIB_DIR})
target_link_libraries(kelvane_httplib INTERFACE Threads::Threads)
# poll instead of select: select cannot wait on a socket numbered 1024 or above, and httplib then
# answers 500.
target_compile_definitions(kelvane_httplib INTERFACE CPPHTTPLIB_USE_POLL)

add_library(kelvane_sodium INTERFACE)
add_library(kelvane_gcrypt INTERFACE)

if(WIN32)
  set(shim ${CMAKE_BINARY_DIR}/include-shim)
  file(MAKE_DIRECTORY ${shim})
  foreach(dir fmt nlohmann kainjow)
    if(NOT EXISTS ${shim}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${shim}/${dir} SYMBOLIC)
    endif()
  endforeach()
  foreach(target kelvane_fmt kelvane_json kelvane_mustache)
    target_include_directories(${target} SYSTEM INTERFACE ${shim})
  endforeach()
  target_link_libraries(kelvane_httplib INTERFACE ws2_32)

  set(sodium ${KELVANE_DEPS_CACHE}/libsodium-1.0.18-mingw64)
  if(NOT EXISTS ${sodium}/lib/libsodium.a)
    message(FATAL_ERROR "static libsodium missing from ${sodium}: run scripts/setup")
  endif()
  target_include_directories(kelvane_sodium SYSTEM INTERFACE ${sodium}/include)
  target_compile_definitions(kelvane_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(kelvane_sodium INTERFACE ${sodium}/lib/libsodium.a)
  target_link_libraries(kelvane_gcrypt INTERFACE gcrypt gpg-error ws2_32)
else()
  target_link_libraries(kelvane_sodium INTERFACE sodium)
  target_link_libraries(kelvane_gcrypt INTERFACE gcrypt)
endif()

if(KELVANE_TESTS)
  if(WIN32)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(target gtest gtest_main gmock gmock_main)
      # googletest's own code is not held to the project's warning flags
      target_compile_options(${target} PRIVATE -w)
    endforeach()
  else()
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
  endif()
endif()
