// tarrowind-kelvane-sim: the program with a simulated machine behind it, for the demo and the
// browser tests. Both roles run the product's own code; only the operations differ.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/elevated/elevate.h"
#include "app/elevated/elevated_entry.h"
#include "app/front/entry.h"
#include "sim/sim.h"
#include "support/context.h"
#include "support/signals.h"

namespace {

using namespace kelvane;

int failed(const support::Error& err) {
  std::cerr << "tarrowind-kelvane-sim: " << err->message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = app::processArguments(argc, argv);
  auto dir = sim::simDirFromEnvironment();
  if (!dir)
    return failed(dir.error());
  if (auto err = sim::pinKeyFile(*dir))
    return failed(err);
  const bool elevated = app::wantsElevated(args);
  app::deps d = sim::simDeps(*dir, elevated);

  if (elevated) {
    return app::elevatedMain(args, std::cerr, d, app::runElevated);
  }

  support::Context signals;
  support::SignalWatch firstSignal([signals] { signals.cancel(); });
  if (app::cli::isCommand(args)) {
    return app::cli::runCommand(signals, args, {std::cout, std::cerr, app::cli::stderrIsTerminal()},
                                d, sim::simRights(*dir));
  }
  std::cerr << "Simulated disks and cards: " << *dir << "\n";
  return app::appMain(signals, args, std::cout, std::cerr, std::move(d), app::platformBrowser());
}
