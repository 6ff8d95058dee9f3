# Writes OUT with the version text: VERSION when given, else BASE+REVISION[-dirty] from git. Also
# writes TEXT_OUT, the bare text (the packages' version), and, when RC_IN is given, RC_OUT from
# that template: the Windows version resource, with the numbers of the text's X.Y.Z.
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
# The text goes into C++, a resource script and a Debian version: digits first, then only
# characters that all three take as they are.
if(NOT text MATCHES "^[0-9][0-9A-Za-z.+~-]*$")
  message(FATAL_ERROR "version \"${text}\": use digits, letters and . + ~ - only, a digit first")
endif()

function(write_if_changed path content)
  file(WRITE ${path}.tmp "${content}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

string(CONCAT source "#include \"support/version.h\"\n\nnamespace kelvane::support {\n"
                     "std::string_view versionText() { return \"${text}\"; }\n}\n")
write_if_changed(${OUT} "${source}")
if(TEXT_OUT)
  write_if_changed(${TEXT_OUT} "${text}\n")
endif()
if(RC_IN)
  string(REGEX MATCH "^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?" numbers "${text}")
  set(VERSION_NUMBERS "${CMAKE_MATCH_1}")
  foreach(part 3 5)
    if("${CMAKE_MATCH_${part}}" STREQUAL "")
      set(CMAKE_MATCH_${part} 0)
    endif()
    math(EXPR number "${CMAKE_MATCH_${part}}") # no leading zero: the resource compiler reads octal
    string(APPEND VERSION_NUMBERS ",${number}")
  endforeach()
  string(APPEND VERSION_NUMBERS ",0")
  set(VERSION_TEXT "${text}")
  configure_file(${RC_IN} ${RC_OUT}.tmp @ONLY)
  file(COPY_FILE ${RC_OUT}.tmp ${RC_OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${RC_OUT}.tmp)
endif()
