# Writes OUT with the version text: VERSION when given, else BASE+REVISION[-dirty] from git.
if(VERSION)
  set(text "${VERSION}")
else()
  execute_process(COMMAND git -C ${SOURCE} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed OR rev STREQUAL "")
    set(rev "000000000000")
  endif()
  execute_process(COMMAND git -C ${SOURCE} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  set(text "${BASE}+${rev}")
  if(NOT changes STREQUAL "")
    string(APPEND text "-dirty")
  endif()
endif()
file(WRITE ${OUT}.tmp "#include \"support/version.h\"\n\nnamespace kelvane::support {\n"
                      "std::string_view versionText() { return \"${text}\"; }\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
