// The commands' arguments: a command name, one image path where the command takes one, and flags
// with one or two dashes, their values after "=" or as the next argument; "--card" may repeat.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace kelvane::app::cli {

// One "--card PATH=SIZE": the card's path and its exact size in bytes, as the user confirms it.
struct cardArg {
  std::string path;
  std::int64_t size = 0;
};

struct commandArgs {
  std::string command;  // "list", "verify" or "write"
  std::string image{};
  std::string sha256{};     // as given; checked by the command
  std::string signature{};  // empty: beside the image
  std::vector<cardArg> cards{};
  bool json = false;
  bool help = false;
};

// The arguments after the program name. An error says what is wrong, for people.
support::Result<commandArgs> parseArgs(std::span<const std::string> args);

// "PATH=SIZE", split at the last "=": SIZE must be decimal digits without sign or leading zero.
support::Result<cardArg> parseCard(std::string_view text);

// The arguments of the same command with absolute paths, for running it again elsewhere.
support::Result<std::vector<std::string>> absoluteArgs(const commandArgs& a);

// What --help prints: the commands, their flags and the exit codes.
extern const std::string_view usageText;

}  // namespace kelvane::app::cli
