/*
 * Starts the platform's helper that opens an address in the default browser; on Windows, building
 * the command is separate from starting it, so it can be checked without a launch.
 */
#include "app/front/browser.h"

#include <cstdlib>

#include "support/text.h"

namespace kelvane::app {
namespace {

std::string environment(const char* name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(support::widen(name).c_str());
  return value ? support::narrow(value) : "";
#else
  const char* value = std::getenv(name);
  return value ? value : "";
#endif
}

}  // namespace

support::Command windowsBrowserCommand(const std::string& systemRoot, const std::string& address) {
  std::string program = "rundll32";
  if (!systemRoot.empty()) {
    std::string root = systemRoot;
    // Trimmed so that joining adds exactly one separator: "D:\Win\" becomes
    // "D:\Win\System32\rundll32.exe". A root made up of separators keeps its first character.
    while (root.size() > 1 && (root.back() == '\\' || root.back() == '/'))
      root.pop_back();
    program = root + "\\System32\\rundll32.exe";
  }
  return support::Command(program, {"url.dll,FileProtocolHandler", address});
}

support::Error windowsBrowser(const std::string& address) {
  return support::startInBackground(windowsBrowserCommand(environment("SystemRoot"), address));
}

support::Error linuxBrowser(const std::string& address) {
  return support::startInBackground(support::Command("xdg-open", {address}));
}

}  // namespace kelvane::app
