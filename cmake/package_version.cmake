# Read by CPack when it makes a package: the version is the build's --version text.
file(STRINGS "${CPACK_KELVANE_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
if(CPACK_PACKAGE_VERSION STREQUAL "")
  message(FATAL_ERROR "no version text in ${CPACK_KELVANE_VERSION_FILE}: build the product first")
endif()
# The archive's name (and its top folder) holds it too.
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
