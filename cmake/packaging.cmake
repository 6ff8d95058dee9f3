# The packages people install, made by CPack (scripts/package runs it into build/packages/):
# on Linux a .deb for Debian 12, on Windows a zip with the static .exe, the licence texts of what
# it links and how to start it. Their version is the program's own --version text, read when
# CPack runs (cmake/package_version.cmake): it is fixed at build time, not at configure time.
set(CPACK_PACKAGE_NAME tarrowind-kelvane)
set(CPACK_PACKAGE_VENDOR Tarrowind)
set(CPACK_PACKAGE_CONTACT "Tarrowind Kelvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writes a signed provisioning image onto an SD card")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarrowind Kelvane writes a signed provisioning image onto a removable SD card, driven from \
the browser. It offers only removable cards, never the system's disk, checks the image's SHA-256 \
and signature, writes through a separate elevated process and reads every byte back.")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_version.cmake)
set(CPACK_KELVANE_VERSION_FILE ${PROJECT_BINARY_DIR}/support/version.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# scripts/package builds the product itself; CPack must not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  install(TARGETS tarrowind-kelvane RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/HOW-TO-START.txt DESTINATION .)
  # The licence of each library in the static .exe (and of the embedded font), as its Debian
  # package or source gives it.
  set(licences
      "libsodium=/usr/share/doc/libsodium-dev/copyright"
      "libgcrypt=/usr/share/doc/libgcrypt-mingw-w64-dev/copyright"
      "libgpg-error=/usr/share/doc/libgpg-error-mingw-w64-dev/copyright"
      "liblzma=/usr/share/doc/liblzma-dev/copyright"
      "zstd=/usr/share/doc/libzstd-dev/copyright"
      "zlib=/usr/share/doc/libz-mingw-w64-dev/copyright"
      "fmt=/usr/share/doc/libfmt-dev/copyright"
      "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
      "kainjow-mustache=/usr/share/doc/libkainjow-mustache-dev/copyright"
      "cpp-httplib=${KELVANE_DEPS_CACHE}/httplib-0.11.4/LICENSE"
      "mingw-w64-runtime-and-winpthreads=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
      "gcc-runtime-libstdc++=/usr/share/doc/gcc-mingw-w64-base/copyright"
      "poppins-font=${PROJECT_SOURCE_DIR}/app/front/static/fonts/poppins/OFL.txt")
  foreach(entry IN LISTS licences)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(name ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "the licence text of ${name} (${file}) is missing: run scripts/setup --tests")
    endif()
    file(REAL_PATH "${file}" file) # Debian's doc folders are often links
    install(FILES "${file}" DESTINATION licenses RENAME ${name}.txt)
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # pkexec asks for the password when the writer starts; without it the program offers a sudo
  # command instead.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1")
  include(GNUInstallDirs)
  install(TARGETS tarrowind-kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarrowind-kelvane)
  # pkexec finds the action by the program's path: the installed one, which the elevator passes
  # (the running executable's own path).
  set(KELVANE_INSTALLED_EXE ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarrowind-kelvane)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/org.tarrowind.kelvane.write.policy.in
                 ${PROJECT_BINARY_DIR}/packaging/org.tarrowind.kelvane.write.policy @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/org.tarrowind.kelvane.write.policy
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)
endif()
include(CPack)
