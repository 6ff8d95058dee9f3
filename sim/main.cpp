// tarrowind-kelvane-sim: the program with a simulated machine behind it, for the demo and the
// browser tests. Both roles run the product's own code; only the operations differ.
#include <iostream>
#include <string>
#include <vector>

#include "app/browser.h"
#include "app/elevate.h"
#include "app/elevated_entry.h"
#include "app/entry.h"
#include "sim/sim.h"
#include "support/context.h"
#include "support/signals.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "support/text.h"
#endif

namespace {

using namespace kelvane;

std::vector<std::string> arguments(int argc, char** argv) {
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

int failed(const support::Error& err) {
  std::cerr << "tarrowind-kelvane-sim: " << err->message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  auto dir = sim::simDirFromEnvironment();
  if (!dir)
    return failed(dir.error());
  if (auto err = sim::pinKeyFile(*dir))
    return failed(err);
  const bool elevated = app::wantsElevated(args);
  app::deps d = sim::simDeps(*dir, elevated);

  if (elevated) {
    return app::elevatedMain(args, std::cerr, d, app::runElevated, [](const std::string& jobDir) {
      app::elevatedJob(jobDir).requestCancel();
    });
  }

  std::cerr << "Simulated disks and cards: " << *dir << "\n";
  support::Context signals;
  support::SignalWatch firstSignal([signals] { signals.cancel(); });
#ifdef _WIN32
  app::browserLauncher browser = app::windowsBrowser;
#else
  app::browserLauncher browser = app::linuxBrowser;
#endif
  return app::appMain(signals, args, std::cout, std::cerr, std::move(d), browser);
}
