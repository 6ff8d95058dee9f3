// The program's two roles: the app, which serves the wizard on 127.0.0.1 until the user quits,
// and the elevated writer, which the app starts with "--write-elevated PLAN".
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/deps.h"
#include "support/context.h"
#include "support/error.h"

namespace kelvane::app {

// Opens the start address in the user's browser without waiting for it.
using browserLauncher = std::function<support::Error(const std::string& address)>;

// Runs the elevated writer for a plan path until it ends or `interrupted` is cancelled; its exit
// code.
using elevatedRunner = std::function<int(const std::string& planPath, std::ostream& err,
                                         const deps& d, const support::Context& interrupted)>;

// The time the app goes by. Tests shorten the tick and bring their own clock.
struct appTiming {
  std::chrono::nanoseconds tick = std::chrono::seconds(60);  // how often the idle rule is checked
  std::chrono::nanoseconds idleLimit = std::chrono::minutes(30);
  std::chrono::nanoseconds headerLimit = std::chrono::seconds(10);  // to read a request header
  std::chrono::nanoseconds shutdownLimit = std::chrono::seconds(5);
  nowFunc now = systemNow;
};

// The app: parses `args` (after the program name), serves the wizard until the user quits, the
// idle rule strikes or `signals` ends, and shuts down. Null after a normal end or the version
// line; errHelp after a help request; otherwise the error that ended it.
support::Error run(const support::Context& signals, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err, deps d, browserLauncher openBrowser,
                   const appTiming& timing = {});

// The app's whole life as the process sees it: run, its error written to `err` as one
// "tarrowind-kelvane: ..." line, and the exit code (0 or 1).
int appMain(const support::Context& signals, std::span<const std::string> args, std::ostream& out,
            std::ostream& err, deps d, browserLauncher openBrowser);

// Whether the arguments (after the program name) ask for the elevated writer: they begin with
// exactly "--write-elevated".
bool wantsElevated(std::span<const std::string> args);

// The elevated writer as the process sees it: the argument check (the USAGE line and exit code
// 1 unless exactly one plan path follows), then the first interrupt or termination asks the
// write to stop, as a cancel does, and later ones are absorbed. The writer creates nothing for
// it: the job folder is the user's, and a path into it could lead anywhere.
int elevatedMain(std::span<const std::string> args, std::ostream& err, const deps& d,
                 const elevatedRunner& runElevated);

// The process's arguments after the program name, exactly as typed.
std::vector<std::string> processArguments(int argc, char** argv);

// The browser launcher of the platform the program was built for.
browserLauncher platformBrowser();

// "tarrowind-kelvane %s (%s)" with the version text and the release key status.
std::string versionLine(std::string_view version, const std::string& keyID);

}  // namespace kelvane::app
