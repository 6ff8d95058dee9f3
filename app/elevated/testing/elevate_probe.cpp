// A stand-in for the elevated writer in the elevator's tests under Wine. It writes each of its
// arguments, as the C runtime split them, in UTF-8 and followed by a NUL byte, to the file that
// KELVANE_PROBE_OUT names, and exits with the code in KELVANE_PROBE_EXIT.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;  // ends in the NUL byte that separates the arguments
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* out = _wgetenv(L"KELVANE_PROBE_OUT");
  const wchar_t* code = _wgetenv(L"KELVANE_PROBE_EXIT");
  if (out == nullptr || code == nullptr)
    return 100;
  std::ofstream file(out, std::ios::binary);
  for (int i = 1; i < argc; ++i)
    file << utf8(argv[i]);
  return file.good() ? std::wcstol(code, nullptr, 10) : 101;
}
