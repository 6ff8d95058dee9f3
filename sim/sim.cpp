/*
 * Turns a simulation directory into the operations that the program runs on. simDirFromEnvironment
 * finds the directory, pinKeyFile loads its key, and simDeps then assembles listing, opening,
 * claiming, verifying and elevation from the files in it. The key must be pinned before simDeps,
 * which already asks image::PinnedKey for it. Switch files are looked up when an operation runs,
 * so they can be changed in between.
 */
#include "sim/sim.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/text.h"

namespace kelvane::sim {
namespace {

namespace fs = std::filesystem;

// The one copy of the key text, shared by pinKeyFile and pinnedKeyText. The view that
// pinnedKeyText returns points into it, so pinning again would invalidate views already handed
// out.
std::string& keyText() {
  static std::string text;
  return text;
}

std::optional<std::string> environment(std::string_view name) {
#ifdef _WIN32
  // The narrow environment is in the ANSI code page; the wide one is exact.
  const wchar_t* value = _wgetenv(support::widen(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return support::narrow(value);
#else
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
#endif
}

// Does not follow links, so a link with a missing target still counts as present. A status that
// cannot be read counts as absent.
bool exists(const std::string& path) {
  std::error_code code;
  return fs::exists(fs::symlink_status(support::toPath(path), code));
}

}  // namespace

std::string simFile(const std::string& dir, std::string_view name) {
  return support::fromPath(support::toPath(dir) / support::toPath(name));
}

std::string cardFile(const std::string& dir, int number) {
  return simFile(dir, fmt::format("drive{}.img", number));
}

support::Result<std::string> simDirFromEnvironment() {
  auto value = environment(dirVariable);
  // A variable that is set but empty is treated like one that is not set.
  if (!value || value->empty()) {
    return support::fail(support::errorf(
        fmt::format("{} is not set: name the simulation directory in it (scripts/demo makes one)",
                    dirVariable)));
  }
  std::error_code code;
  // Made absolute at once, so a later change of the working directory does not move the
  // simulation.
  auto dir = fs::absolute(support::toPath(*value), code);
  if (code || !fs::is_directory(dir, code)) {
    return support::fail(support::errorf(
        fmt::format("{} {} is not a directory", dirVariable, support::quote(*value))));
  }
  return support::fromPath(dir);
}

support::Error pinKeyFile(const std::string& dir) {
  // Generous for a key file, and small enough that a wrong file cannot flood the program.
  constexpr std::size_t keyFileLimit = 64 << 10;
  auto text = support::readFileLimited(simFile(dir, keyFile), keyFileLimit);
  // A missing key file is allowed and leaves no key text; simDeps then records the error from
  // PinnedKey.
  if (!text && !support::isNotFound(text.error()))
    return text.error();
  keyText() = text ? *text : "";
  return nullptr;
}

std::string_view pinnedKeyText() {
  return keyText();
}

app::elevator simElevator(std::string dir, app::elevator next) {
  return [dir = std::move(dir), next = std::move(next)](const std::string& planPath,
                                                        const app::plan& p) -> app::elevation {
    if (exists(simFile(dir, declineSwitch))) {
      return {.err = std::make_shared<app::declinedError>(
                  "The simulated permission prompt was declined")};
    }
    return next(planPath, p);
  };
}

image::Verifier slowVerifier(std::string dir, image::Verifier next) {
  return [dir = std::move(dir), next = std::move(next)](
             const image::ImageFiles& files, const std::string& sha256,
             const image::ReadWatch& watch) -> support::Result<image::VerifiedPtr> {
    // One malformed switch, even one meant for writing, fails the verification here, since
    // readFaults checks them all.
    auto f = readFaults(dir);
    if (!f)
      return support::fail(f.error());
    if (f->slowVerify.count() == 0)
      return next(files, sha256, watch);
    // A copy, so everything but the report callback stays as the caller set it. The new callback
    // refers to the caller's watch and is valid only while this call lasts.
    image::ReadWatch slowed = watch;
    slowed.report = [&watch, delay = f->slowVerify](std::int64_t done, std::int64_t total) {
      std::this_thread::sleep_for(delay);
      if (watch.report)
        watch.report(done, total);
    };
    return next(files, sha256, slowed);
  };
}

app::cli::rights simRights(const std::string& dir) {
#ifndef _WIN32
  if (exists(simFile(dir, linuxMachineDir)))
    return app::cli::systemRights();
#endif
  app::cli::rights r = app::cli::systemRights();
  // The switch takes the rights away, and with them the means to relaunch.
  r.held = !exists(simFile(dir, noRightsSwitch));
  if (!r.held)
    r.relaunch = nullptr;
  return r;
}

app::deps simDeps(const std::string& dir, bool elevated) {
  app::deps d;
  if (auto key = image::PinnedKey()) {
    d.keyID = image::keyIDText(key->keyID);
  } else {
    // Not fatal at this point: the error is kept for the program to show.
    d.keyErr = key.error();
  }
  // The elevated writer verifies without the added delay.
  d.verify = elevated ? image::Verifier(image::VerifyFiles) : slowVerifier(dir, image::VerifyFiles);
#ifndef _WIN32
  if (exists(simFile(dir, linuxMachineDir))) {
    useLinuxMachine(d, dir);
    return d;
  }
#endif
  std::string list = simFile(dir, disksFile);
  // A list of its own lets the elevated writer see other disks than the first process did.
  if (elevated && exists(simFile(dir, elevatedDisksFile)))
    list = simFile(dir, elevatedDisksFile);
  auto disks = std::make_shared<fileEnum>(list, simFile(dir, ejectedFile));
  d.enumerate = disks;
  d.eject = [dir](const std::string& path) { return ejectCard(dir, path); };
  // Shares the enumerator with the listing, so a card tells the identity that the listing shows.
  d.open = cardOpener(dir, disks);
  d.claim = cardClaimer(dir);
  d.elevate = simElevator(dir, platformElevator());
  // The simulated machine is a Windows one, whose prompt the simulation plays.
  d.elevationNotice = std::string(app::windowsNotice);
  return d;
}

}  // namespace kelvane::sim
