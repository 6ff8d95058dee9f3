/*
 * Parses command-line flags in the style of Go's flag package. Each registration stores a pointer
 * to the caller's variable and parse writes through it, so the variables must outlive parsing, and
 * those set before an error stay changed. parse calls parseOne until it meets the first argument
 * that is not a flag, and returns what is left. Numbers and booleans go through parseGoInt and
 * parseGoBool; a bad flag prints its message and the usage before the error is returned.
 */
#include "app/front/flags.h"

#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::app {
namespace {

// Sets the bit that separates the cases: 'X' becomes 'x'. Other characters may change too, but
// none of them lands between a and z.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z')
    return lower(c) - 'a' + 10;
  return std::numeric_limits<int>::max();
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresFit(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" fits, while "_1", "1__0" and "1_" do not.
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0')
        return false;
      saw = '_';
    } else {
      if (saw == '_')
        return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::string typeName(const std::variant<std::int64_t*, bool*, std::string*>& value) {
  if (std::holds_alternative<std::int64_t*>(value))
    return "int";
  if (std::holds_alternative<std::string*>(value))
    return "string";
  return "";
}

}  // namespace

const support::Error errHelp = support::errorf("flag: help requested");

support::Result<std::int64_t> parseGoInt(std::string_view text) {
  const auto syntax = [] { return support::fail(support::errorf("parse error")); };
  const auto range = [] { return support::fail(support::errorf("value out of range")); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return syntax();
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix needs a digit after it: "0x" is read as octal and fails at 'x'. A plain leading
    // zero means octal too, so "017" is 15, and "0" leaves no digits and stays 0.
    char mark = digits.size() >= 3 ? lower(digits[1]) : '\0';
    base = mark == 'b' ? 2 : mark == 'o' ? 8 : mark == 'x' ? 16 : 8;
    digits.remove_prefix(mark == 'b' || mark == 'o' || mark == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t limit = std::uint64_t(1) << 63;  // the magnitude of the smallest value
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto digit = static_cast<unsigned>(digitValue(c));
    if (digit >= base)
      return syntax();
    // Tests magnitude * base + digit <= limit without overflowing. In base 10, 922337203685477580
    // may take an 8, which gives exactly 2^63, but not a 9.
    if (magnitude > (limit - digit) / base)
      return range();
    magnitude = magnitude * base + digit;
  }
  // The loop skipped underscores wherever they stood; their places are checked on the whole text,
  // sign and prefix included.
  if (underscores && !underscoresFit(text))
    return syntax();
  // 2^63 fits only as a negative value and cannot be made by negating an int64, so it is returned
  // directly.
  if (magnitude == limit && negative)
    return std::numeric_limits<std::int64_t>::min();
  if (magnitude >= limit)
    return range();
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<bool> parseGoBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes)
      return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no)
      return false;
  }
  return std::nullopt;
}

void flagSet::intFlag(const std::string& name, std::int64_t* value, std::string usage) {
  // The default shown in the usage is the variable's value at this moment; a zero is not shown.
  flags_[name] = {value, std::move(usage), *value == 0 ? "" : std::to_string(*value)};
}

void flagSet::boolFlag(const std::string& name, bool* value, std::string usage) {
  flags_[name] = {value, std::move(usage), *value ? "true" : ""};
}

void flagSet::textFlag(const std::string& name, std::string* value, std::string usage) {
  flags_[name] = {value, std::move(usage), value->empty() ? "" : support::quote(*value)};
}

void flagSet::printUsage() const {
  output_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (auto type = typeName(f.value); !type.empty())
      line += " " + type;
    // A one-letter flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (!f.defaultText.empty())
      line += " (default " + f.defaultText + ")";
    output_ << line << "\n";
  }
}

support::Error flagSet::failf(std::string message) {
  output_ << message << "\n";
  printUsage();
  return support::errorf(std::move(message));
}

// True means a flag was consumed and args moved past it; false means the flags have ended. A lone
// "-" is an ordinary argument, and "--" is dropped.
support::Result<bool> flagSet::parseOne(std::span<const std::string>& args) {
  if (args.empty())
    return false;
  const std::string& arg = args.front();
  if (arg.size() < 2 || arg[0] != '-')
    return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      args = args.subspan(1);
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return support::fail(failf("bad flag syntax: " + arg));
  }
  args = args.subspan(1);
  std::optional<std::string> value;
  if (auto equals = name.find('='); equals != std::string::npos) {
    // Taken before name is cut. The first '=' splits, so "-image=a=b" gives "a=b".
    value = name.substr(equals + 1);
    name.resize(equals);
  }

  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached only when the caller has not defined a flag of that name.
    if (name == "help" || name == "h") {
      printUsage();
      return support::fail(errHelp);
    }
    return support::fail(failf("flag provided but not defined: -" + name));
  }
  const flag& f = found->second;

  if (auto* target = std::get_if<bool*>(&f.value)) {
    // A bool never takes the next argument: "--version false" sets true and leaves "false" as the
    // first plain argument.
    if (!value) {
      **target = true;
      return true;
    }
    auto parsed = parseGoBool(*value);
    if (!parsed) {
      return support::fail(failf(fmt::format("invalid boolean value {} for -{}: parse error",
                                             support::quote(*value), name)));
    }
    **target = *parsed;
    return true;
  }

  if (!value) {
    if (args.empty())
      return support::fail(failf("flag needs an argument: -" + name));
    // Taken as it stands, even with a leading dash: "-port -1" gives "-1".
    value = args.front();
    args = args.subspan(1);
  }
  if (auto* target = std::get_if<std::string*>(&f.value)) {
    **target = *value;
    return true;
  }
  auto number = parseGoInt(*value);
  if (!number) {
    return support::fail(
        failf(fmt::format("invalid value {} for flag -{}: {}", support::quote(*value), name,
                          number.error()->message())));
  }
  *std::get<std::int64_t*>(f.value) = *number;
  return true;
}

support::Result<std::vector<std::string>> flagSet::parse(std::span<const std::string> args) {
  for (;;) {
    auto more = parseOne(args);
    if (!more)
      return support::fail(more.error());
    if (!*more)
      break;
  }
  return std::vector<std::string>(args.begin(), args.end());
}

}  // namespace kelvane::app
