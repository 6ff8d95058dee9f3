// The pieces of the process entry that differ by platform and are the same for every executable
// that runs the program's roles.
#include "app/front/browser.h"
#include "app/front/entry.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // needs windows.h first

#include "support/text.h"
#endif

namespace kelvane::app {

std::vector<std::string> processArguments(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime's narrow arguments are in the ANSI code page; the wide ones are exact.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i)
    args.push_back(support::narrow(wide[i]));
  LocalFree(wide);
  if (!wide)
    args.assign(argv + std::min(argc, 1), argv + argc);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

browserLauncher platformBrowser() {
#ifdef _WIN32
  return windowsBrowser;
#else
  return linuxBrowser;
#endif
}

}  // namespace kelvane::app
