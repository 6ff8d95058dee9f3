// Opening the start address in the user's default browser. The launchers start a program and
// return at once; they do not wait for the browser.
#pragma once

#include <string>

#include "support/error.h"
#include "support/process.h"

namespace kelvane::app {

// Windows: rundll32 with "url.dll,FileProtocolHandler", from SystemRoot's System32 folder, or
// found through the search path when `systemRoot` is empty.
support::Command windowsBrowserCommand(const std::string& systemRoot, const std::string& address);
support::Error windowsBrowser(const std::string& address);

// Linux: xdg-open.
support::Error linuxBrowser(const std::string& address);

}  // namespace kelvane::app
