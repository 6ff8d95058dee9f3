/*
 * Runs one command of the command line and turns its outcome into an exit code. runCommand sends
 * the image check off first, then parses, answers help, takes on the user's identity when root
 * acts for one, and then picks list, verify or write. Verifying goes through an imageState:
 * imageOf fills it from the arguments, verifyImage reads it, and the verified result has to be
 * stored in it before printImage, which dereferences that result. Results go to c.out, while
 * errors, help and progress go to c.err, so the output can be piped.
 */
#include "app/cli/commands.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/front/views.h"
#include "app/wizard/wizard.h"
#include "disk/device.h"

namespace kelvane::app::cli {
namespace {

using json = nlohmann::ordered_json;

// Why the disk may not be offered as a card; empty when it may. Mounted volumes do not count
// here: the card page lists such a card too, and the write refuses it until they are gone.
std::string refusalOf(const disk::Device& device) {
  auto refused = disk::Eligible(device);
  if (!refused)
    return "";
  // The cast's result is dereferenced at once, so a failure of Eligible has to be a RefusedError.
  auto reason = support::as<disk::RefusedError>(refused);
  std::string text(disk::reasonText(reason->Reason));
  if (!reason->Detail.empty())
    text += ": " + reason->Detail;
  return text;
}

// Every disk, sorted by path, when the list can be trusted: the rules' own list of the eligible
// ones decides that, and fails as the card page fails.
support::Result<std::vector<disk::Device>> allDisks(const deps& d) {
  auto trusted = disk::List(d.enumerate.get());
  if (!trusted)
    return support::fail(trusted.error());
  // List was called for its failure alone and its devices are dropped, because refused disks are
  // to be shown too, with their reason. This is a separate call, so a disk may come or go between
  // the two.
  auto disks = d.enumerate->All();
  if (!disks)
    return support::fail(support::wrap(disks.error(), "cannot enumerate disks"));
  // Paths compare as text, character by character, so "disk10" comes before "disk2".
  std::ranges::sort(*disks, {}, &disk::Device::Path);
  return disks;
}

// The exit code tells whether the list could be trusted, not whether a card was found: it is
// exitVerified even when there are no disks or every one is refused.
int listCommand(const commandArgs& a, const console& c, const deps& d) {
  auto disks = allDisks(d);
  if (!disks) {
    // A list that cannot be trusted offers nothing.
    if (a.json) {
      // With JSON asked for, a failure still puts a complete document on the output, so a script
      // can read "trusted" instead of meeting empty input. The message for people goes to c.err as
      // well.
      c.out << json{{"trusted", false},
                    {"error", disks.error()->message()},
                    {"disks", json::array()}}
                   .dump(2)
            << "\n";
    }
    printError(c, disks.error()->message() + "; no disk is offered");
    return exitCardRefused;
  }
  if (a.json) {
    json list = json::array();
    for (const auto& device : *disks) {
      // An empty reason is the one sign that a disk is offered. Both "offered" and "reason" derive
      // from it, so they cannot contradict each other.
      std::string reason = refusalOf(device);
      list.push_back({{"path", device.Path},
                      {"model", device.Model},
                      {"size", device.Size},
                      {"bus", device.Bus},
                      // What tells this card from another of the same model and size, where
                      // the platform reports it.
                      {"identity", device.Identity.empty() ? json(nullptr) : json(device.Identity)},
                      {"mountPoints", device.MountPoints},
                      {"offered", reason.empty()},
                      {"reason", reason.empty() ? json(nullptr) : json(reason)}});
    }
    // By default dump throws on text that is not valid UTF-8. Replacing the bad bytes keeps one
    // odd model name from costing the whole list.
    c.out << json{{"trusted", true}, {"disks", list}}.dump(2, ' ', false,
                                                           json::error_handler_t::replace)
          << "\n"
          << std::flush;
    return exitVerified;
  }
  for (const auto& device : *disks) {
    std::string reason = refusalOf(device);
    // Tabs separate five columns, and the last can be copied into a write command: /dev/sdb with
    // 32000000000 bytes gives "offered: --card /dev/sdb=32000000000".
    c.out << fmt::format("{}\t{}\t{}\t{}\t{}\n", device.Path, device.Size,
                         device.Model.empty() ? "(no model reported)" : device.Model,
                         device.Bus.empty() ? "-" : device.Bus,
                         reason.empty()
                             ? "offered: --card " + device.Path + "=" + std::to_string(device.Size)
                             : "refused: " + reason);
  }
  c.out << std::flush;
  return exitVerified;
}

int verifyCommand(const support::Context& signals, const commandArgs& a, const console& c,
                  const deps& d, const rights& r) {
  // Parsed here for its exit code: a mistyped checksum ends as exitBadInput before the image is
  // opened, whereas the same failure inside verifyImage would come back as exitImageRefused.
  if (auto sha = image::ParseSHA256(a.sha256); !sha) {
    printError(c, sha.error()->message());
    return exitBadInput;
  }
  imageState state = imageOf(a);
  auto verified = verifyImage(signals, state, c, d, r);
  if (!verified) {
    // A stopped check fails like a refused one, so the signals are asked first; otherwise an
    // interruption would be reported as a bad image.
    if (signals.cancelled())
      return exitStopped;
    printError(c, verified.error()->message());
    return exitImageRefused;
  }
  state.V = *verified;
  printImage(c.out, state);
  return exitVerified;
}

}  // namespace

void printError(const console& c, std::string_view message) {
  c.err << "tarrowind-kelvane: " << message << "\n" << std::flush;
}

imageState imageOf(const commandArgs& a) {
  return imageState{.Path = a.image,
                    .Name = support::fromPath(support::toPath(a.image).filename()),
                    .SigPath = a.signature,
                    .SHAInput = a.sha256};
}

support::Result<image::VerifiedPtr> verifyImage(const support::Context& signals,
                                                const imageState& state, const console& c,
                                                const deps& d, const rights& r,
                                                std::int64_t writtenLimit) {
  if (!d.verify)
    return support::fail(support::errorf("no image verifier"));
  auto sha = image::ParseSHA256(state.SHAInput);
  if (!sha)
    return support::fail(sha.error());
  using clock = std::chrono::steady_clock;
  // Starts at the clock's epoch, normally much further back than the interval, so the first report
  // is drawn at once.
  clock::time_point shown{};
  image::ReadWatch watch{.ctx = signals};
  if (c.live) {
    // Redraws at most every 250 ms, except that a report with done equal to total passes
    // regardless, so 100% is shown. 512 of 2048 bytes gives 25%, and a total of 0 gives 0% instead
    // of a division by zero. The lambda holds references to locals, so the watch must not outlive
    // this call.
    watch.report = [&](std::int64_t done, std::int64_t total) {
      if (clock::now() - shown < std::chrono::milliseconds(250) && done < total)
        return;
      shown = clock::now();
      c.err << fmt::format("\r\x1b[2KVerifying {}: {}% of {}", state.Name,
                           total > 0 ? done * 100 / total : 0, humanSize(total))
            << std::flush;
    };
  }
  // The braces fill imageCheck by position. Four of its fields are strings, so reordering them in
  // the struct would still compile and silently swap values here.
  auto verified =
      r.checkImage
          ? r.checkImage({state.Path, *sha, state.SigPath, state.Name, writtenLimit}, watch)
          : image::VerifyPath(d.verify, state.Path, *sha, state.SigPath, watch,
                              {.name = state.Name, .writtenLimit = writtenLimit});
  // Erases the progress line on success and failure alike, so that what is printed next starts on
  // an empty line.
  if (c.live)
    c.err << "\r\x1b[2K" << std::flush;
  return verified;
}

void printImage(std::ostream& out, const imageState& state) {
  auto v = imgView(&state);
  out << fmt::format("image: {}\n", v->Path)
      << fmt::format("size: {} bytes ({})\n", v->Size, v->Human)
      << fmt::format("sha256: {}\n", v->SHA256);
  if (state.V->compressed()) {
    out << fmt::format("format: {}\n", state.V->Format)
        << fmt::format("size as written: {} bytes ({})\n", state.V->WrittenSize,
                       humanSize(state.V->WrittenSize))
        << fmt::format("sha256 as written: {}\n", state.V->WrittenSHA256);
  }
  out << fmt::format("signature: {} ({})\n", state.V->SignatureFile, v->Format)
      << fmt::format("key id: {}\n", v->KeyID) << fmt::format("trusted comment: {}\n", v->Trusted)
      << fmt::format("manifest sha256: {}\n", v->Manifest) << std::flush;
}

// Compares the first argument exactly; an empty list gives false. A new command needs its name
// here and its own branch in runCommand, where whatever parses and is neither list nor verify goes
// to writeCommand.
bool isCommand(std::span<const std::string> args) {
  return !args.empty() && (args.front() == "list" || args.front() == "verify" ||
                           args.front() == "write" || args.front() == imageCheckArg);
}

int runCommand(const support::Context& signals, std::span<const std::string> args, const console& c,
               const deps& d, const rights& r) {
  // Has to precede parseArgs, since the check takes its values by position and answers in JSON
  // lines, not in messages for people.
  if (!args.empty() && args.front() == imageCheckArg)
    return runImageCheck(signals, args, c.out, d.verify);
  auto parsed = parseArgs(args);
  if (!parsed) {
    printError(c, parsed.error()->message());
    c.err << "Run \"tarrowind-kelvane " << (args.empty() ? "" : args.front())
          << " --help\" for the usage.\n"
          << std::flush;
    return exitBadInput;
  }
  if (parsed->help) {
    c.err << usageText << std::flush;
    return exitVerified;
  }
  // Run as root on behalf of a user, every command reads what it is given as that user.
  if (auto err = r.held && r.actForUser ? r.actForUser() : nullptr) {
    // Reached when the switch to the user failed. Going on would read the user's paths with root's
    // rights, so no command is started.
    printError(c, fmt::format("{}; nothing was written", err->message()));
    return exitBadInput;
  }
  if (parsed->command == "list")
    return listCommand(*parsed, c, d);
  if (parsed->command == "verify")
    return verifyCommand(signals, *parsed, c, d, r);
  return writeCommand(signals, *parsed, c, d, r);
}

}  // namespace kelvane::app::cli
