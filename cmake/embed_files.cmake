# Writes OUT: a C++ table of the FILES' bytes, named relative to BASE.
set(body "")
foreach(file IN LISTS FILES)
  file(RELATIVE_PATH name ${BASE} ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND decls "const char data_${id}[] = {${bytes} 0};\n")
  string(APPEND body "    {\"${name}\", std::string_view(data_${id}, ${size})},\n")
endforeach()
file(WRITE ${OUT}.tmp "#include \"support/embedded.h\"

namespace kelvane::embedded {
namespace {
${decls}}  // namespace

extern const std::vector<File> ${VARIABLE};
const std::vector<File> ${VARIABLE} = {
${body}};
}  // namespace kelvane::embedded
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
