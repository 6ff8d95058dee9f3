// Command-line flags, parsed by the rules people know from Go programs: one or two dashes, a value
// after "=" or as the next argument, boolean flags without a value (or with "=false"), parsing
// stops at the first argument that is not a flag, and "--" ends the flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"

namespace kelvane::app {

// The result of "-h" or "-help": the usage listing was printed; not a failure.
extern const support::Error errHelp;

class flagSet {
 public:
  // `name` heads the usage listing; messages and the listing go to `output`.
  flagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

  // Each flag writes into `*value`, whose value on definition is the default.
  void intFlag(const std::string& name, std::int64_t* value, std::string usage);
  void boolFlag(const std::string& name, bool* value, std::string usage);
  void textFlag(const std::string& name, std::string* value, std::string usage);

  // Parses the flags at the front of `args` and returns the arguments after them. A malformed
  // or undefined flag is reported on the output with the usage listing and returned as the
  // error; "-h" and "-help" print the listing and return errHelp.
  support::Result<std::vector<std::string>> parse(std::span<const std::string> args);

  // "Usage of NAME:" and each flag, in name order, with its help text.
  void printUsage() const;

 private:
  struct flag {
    std::variant<std::int64_t*, bool*, std::string*> value;
    std::string usage;
    std::string defaultText;
  };

  // One flag at the front of `args`, consumed; false when the flags have ended.
  support::Result<bool> parseOne(std::span<const std::string>& args);
  support::Error failf(std::string message);

  std::string name_;
  std::ostream& output_;
  std::map<std::string, flag> flags_;
};

// A whole number in Go's literal syntax (sign, 0x/0o/0b or leading-0 octal prefixes, "_"
// between digits); the error is "parse error" or "value out of range".
support::Result<std::int64_t> parseGoInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
std::optional<bool> parseGoBool(std::string_view text);

}  // namespace kelvane::app
