/*
 * Turns a command line into checked commandArgs, and commandArgs back into a command line that can
 * be run again. parseArgs walks the arguments once, sorts them into flags and positionals and
 * hands card values to parseCard; after the walk it checks that the command got what it needs.
 * absoluteArgs goes the other way, flags first and the image last, in a form that parseArgs
 * accepts. No image or card is opened here and no state is kept between calls; failures come back
 * as results whose text is meant for the user.
 */
#include "app/cli/args.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"

namespace kelvane::app::cli {
namespace {

using support::errorf;
using support::fail;

// The flags each command takes; a flag of another command is refused by name.
bool takes(const std::string& command, std::string_view flag) {
  if (flag == "json")
    return command == "list" || command == "write";
  if (flag == "sha256" || flag == "signature")
    return command == "verify" || command == "write";
  if (flag == "card")
    return command == "write";
  // A name that no command knows ends here too, so parseArgs reports it in the same words as a
  // misplaced flag.
  return false;
}

// Resolves against this process's current directory, so the result depends on where the command
// was started. The file need not exist.
support::Result<std::string> absolute(const std::string& path) {
  std::error_code code;
  auto full = std::filesystem::absolute(support::toPath(path), code);
  if (code)
    return fail(support::pathError("abs", path, support::fromErrorCode(code)));
  return support::fromPath(full);
}

}  // namespace

const std::string_view usageText = R"(Usage:
  tarrowind-kelvane [flags]               the wizard, in your browser (see -help there)
  tarrowind-kelvane list [--json]
  tarrowind-kelvane verify IMAGE --sha256 HEX [--signature FILE]
  tarrowind-kelvane write IMAGE --sha256 HEX [--signature FILE] --card PATH=SIZE
                          [--card PATH=SIZE ...] [--json]

list    every disk of this computer, each offered as a card or refused with the reason
verify  checks the image's SHA-256 and its signature against the pinned release key
write   verifies the image once, then writes it to every card at once, each by its own
        elevated writer, which checks it again, writes the partition table last, reads
        every byte back, and wipes the card's start if the write fails

--card PATH=SIZE   a card and its exact size in bytes, as "list" shows it; a card of another
                   size is refused, so a script cannot write a disk whose name moved
--signature FILE   the signature; without it IMAGE.minisig, then IMAGE.sig
--json             JSON Lines on standard output (progress, result, summary); text on
                   standard error

Exit codes:
  0    every card was written and verified (list, verify: success)
  2    usage or bad input; nothing was written
  3    the image was refused (checksum, signature, unreadable or bad archive); nothing was written
  4    a card was refused before it was touched, and none failed (list: the disk list
       cannot be trusted, so nothing is offered)
  5    at least one card failed and must not be used
  130  stopped by an interrupt or termination signal; each card's state is printed
)";

support::Result<cardArg> parseCard(std::string_view text) {
  // A path may hold "=" but a size cannot, hence the last one: "a=b=512" gives the path "a=b" and
  // 512. An "=" at position 0 would leave no path.
  auto equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0) {
    return fail(errorf(fmt::format("--card {} is not PATH=SIZE (the card's exact size in bytes)",
                                   support::quote(text))));
  }
  std::string_view digits = text.substr(equals + 1);
  std::int64_t size = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // from_chars refuses "+1" by itself but accepts "-1" and "0512", so the first character must be
  // 1 to 9, which also rules out 0. The end check catches "1 " and the code catches overflow.
  bool plain = !digits.empty() && digits.front() >= '1' && digits.front() <= '9';
  if (!plain || code != std::errc() || end != digits.data() + digits.size()) {
    return fail(errorf(fmt::format("--card {}: the size {} is not a whole number of bytes",
                                   support::quote(text), support::quote(digits))));
  }
  return cardArg{.path = std::string(text.substr(0, equals)), .size = size};
}

support::Result<commandArgs> parseArgs(std::span<const std::string> args) {
  if (args.empty())
    return fail(errorf("no command"));
  commandArgs a{.command = args.front()};
  if (a.command != "list" && a.command != "verify" && a.command != "write")
    return fail(errorf(fmt::format("unknown command {}", support::quote(a.command))));
  std::vector<std::string> positional;
  bool flagsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are positionals, as is everything after "--".
    if (flagsEnded || arg.size() < 2 || arg.front() != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    // "-card" and "--card" give the same name. The split is at the first "=", so
    // "--card=/dev/sdb=5" keeps "/dev/sdb=5" whole for parseCard.
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before takes(), so each command accepts it. The walk goes on, and a bad flag later
    // still fails.
    if (name == "h" || name == "help") {
      a.help = true;
      continue;
    }
    if (!takes(a.command, name)) {
      return fail(errorf(fmt::format("{}: flag provided but not defined: -{}", a.command, name)));
    }
    if (name == "json") {
      if (value)
        return fail(errorf("--json takes no value"));
      a.json = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size())
        return fail(errorf(fmt::format("flag needs an argument: -{}", name)));
      value = args[++i];
    }
    // Past takes(), what is left for the else branch is sha256 or signature; when one is repeated,
    // the last value wins.
    if (name == "card") {
      auto card = parseCard(*value);
      if (!card)
        return fail(card.error());
      a.cards.push_back(std::move(*card));
    } else {
      (name == "sha256" ? a.sha256 : a.signature) = *value;
    }
  }
  // Help skips the checks below, so "write --help" succeeds without image, checksum or card.
  if (a.help)
    return a;
  const std::size_t wanted = a.command == "list" ? 0 : 1;
  if (positional.size() > wanted) {
    return fail(errorf(fmt::format("unexpected argument {}", support::quote(positional[wanted]))));
  }
  if (positional.size() < wanted)
    return fail(errorf(fmt::format("{}: name the image", a.command)));
  if (wanted == 1)
    a.image = positional.front();
  if (a.command != "list" && a.sha256.empty())
    return fail(errorf(fmt::format("{}: --sha256 is required", a.command)));
  if (a.command == "write" && a.cards.empty())
    return fail(errorf("write: name at least one --card PATH=SIZE"));
  return a;
}

support::Result<std::vector<std::string>> absoluteArgs(const commandArgs& a) {
  std::vector<std::string> args{a.command};
  if (!a.image.empty()) {
    auto image = absolute(a.image);
    if (!image)
      return fail(image.error());
    args.insert(args.end(), {"--sha256", a.sha256});
    if (!a.signature.empty()) {
      auto signature = absolute(a.signature);
      if (!signature)
        return fail(signature.error());
      args.insert(args.end(), {"--signature", *signature});
    }
    // Card paths are passed on as typed; the image and signature are made absolute.
    for (const auto& card : a.cards)
      args.insert(args.end(), {"--card", fmt::format("{}={}", card.path, card.size)});
    if (a.json)
      args.push_back("--json");
    // After "--" the image is read as a positional whatever its first character.
    args.insert(args.end(), {"--", *image});
  } else if (a.json) {
    args.push_back("--json");
  }
  return args;
}

}  // namespace kelvane::app::cli
