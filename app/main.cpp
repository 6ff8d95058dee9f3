// The process entry: chooses the role, builds the platform's operations once and hands them to
// whichever role runs.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/deps.h"
#include "app/elevated/elevate.h"
#include "app/elevated/elevated_entry.h"
#include "app/front/entry.h"
#include "image/verify.h"
#include "support/context.h"
#include "support/signals.h"
#include "writer/device_claim.h"

#ifdef _WIN32
#include "disk/windows.h"
#include "writer/windows_device.h"
#else
#include "disk/linux.h"
#endif

namespace {

using namespace kelvane;

// The pinned release key: its id, or why there is none. The program runs either way; without a
// key every page warns and every image is refused.
void pinKey(app::deps& d) {
  auto key = image::PinnedKey();
  if (key) {
    d.keyID = image::keyIDText(key->keyID);
  } else {
    d.keyErr = key.error();
  }
}

// The platform's operations. A platform without one leaves it empty, and the part of the program
// that needs it says so.
app::deps platformDeps() {
  app::deps d;
  pinKey(d);
  d.verify = image::VerifyFiles;
  d.claim = [](const std::string& path) { return writer::claimDevice(path); };
  d.elevationNotice = app::elevationNotice();
#ifdef _WIN32
  d.enumerate = std::make_shared<disk::windowsEnum>();
  d.open = writer::OpenDevice;
  d.eject = disk::windowsEject;
  d.elevate = app::systemElevator();
#else
  d.enumerate = std::make_shared<disk::linuxEnum>();
  d.open = app::consoleOpener();
  d.elevate = app::systemElevator();
#endif
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = app::processArguments(argc, argv);
  app::deps d = platformDeps();

  if (app::wantsElevated(args)) {
    return app::elevatedMain(args, std::cerr, d, app::runElevated);
  }

  support::Context signals;
  support::SignalWatch firstSignal([signals] { signals.cancel(); });
  if (app::cli::isCommand(args)) {
    return app::cli::runCommand(signals, args, {std::cout, std::cerr, app::cli::stderrIsTerminal()},
                                d, app::cli::systemRights());
  }
  return app::appMain(signals, args, std::cout, std::cerr, std::move(d), app::platformBrowser());
}
