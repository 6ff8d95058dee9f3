// The headless commands, for provisioning cards from a script: list the disks, verify an image,
// and write one image to several cards at once. They run the wizard's own checks and hand each
// card to its own elevated writer, exactly as the wizard does.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "app/cli/image_check.h"
#include "app/deps.h"
#include "support/context.h"
#include "support/error.h"

namespace kelvane::app::cli {

// The commands' exit codes.
inline constexpr int exitVerified = 0;      // every card written and verified (or nothing to write)
inline constexpr int exitBadInput = 2;      // usage or bad input; nothing was written
inline constexpr int exitImageRefused = 3;  // checksum, signature or archive; nothing was written
inline constexpr int exitCardRefused = 4;   // a card was refused before it was touched; none failed
inline constexpr int exitCardFailed = 5;    // at least one card failed and must not be used
inline constexpr int exitStopped = 130;     // stopped by an interrupt or termination signal

// Whether this process may start the elevated writers itself, and how it gets the right to when
// it may not: by running the same command again through the system's permission prompt, or by
// telling the user the command to run.
struct rights {
  bool held = false;
  // Runs the command (its arguments after the program name) again with the rights, on this
  // process's console, and waits: its exit code, or a declinedError when the user refused.
  // Empty when the system has no way to ask.
  std::function<elevation(const std::vector<std::string>& args)> relaunch{};
  // The command line that runs the command with the rights by hand, quoted for the shell.
  std::function<std::string(const std::vector<std::string>& args)> manual{};
  // With the rights held on behalf of the user who ran the command through the prompt or sudo:
  // makes this process open and create files with that user's rights, so that the files the
  // user names are read as theirs and the writers' job folders are theirs. Empty elsewhere.
  std::function<support::Error()> actForUser{};
  // With the rights held on behalf of a user: checks the image in a process of its own with that
  // user's whole identity, so that nothing with these rights parses an image that no signature
  // has covered yet; only the verdict comes back. Empty elsewhere: the check runs here.
  std::function<support::Result<image::VerifiedPtr>(const imageCheck& check,
                                                    const image::ReadWatch& watch)>
      checkImage{};
};

// The rights of this process on the platform it was built for.
rights systemRights();

// Where the commands write: results on `out`, people's text and progress on `err`; `live` when
// `err` is a terminal, on which the progress lines are redrawn in place.
struct console {
  std::ostream& out;
  std::ostream& err;
  bool live = false;
};

// Whether standard error is a terminal.
bool stderrIsTerminal();

// Whether the arguments (after the program name) name a command: "list", "verify" or "write", or
// the check of an image that such a command runs in a process of its own.
bool isCommand(std::span<const std::string> args);

// Runs the command; `signals` ends on the first interrupt or termination. The exit code.
int runCommand(const support::Context& signals, std::span<const std::string> args, const console& c,
               const deps& d, const rights& r);

}  // namespace kelvane::app::cli
