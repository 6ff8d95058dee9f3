// The Linux elevator. Root starts the elevated writer itself; anyone else goes through pkexec,
// which asks for the permission (a polkit agent shows the prompt); without pkexec the user is
// given the sudo command to run in a terminal, and the app follows the status file that it
// writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/elevated/job_folder.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "writer/linux_device.h"

namespace kelvane::app {
namespace {

using support::errorf;

// pkexec's own exit codes: nothing was started.
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorised = 127;

// The exit code of a program that ran to its end, or why there is none.
elevation waitResult(const support::Output& ran) {
  std::cerr << ran.err << std::flush;  // the writer's console lines
  if (!ran.failure)
    return {.code = 0, .err = nullptr};
  auto exited = support::as<support::ExitError>(ran.failure);
  if (exited && exited->signalNumber() == 0)
    return {.code = static_cast<int>(exited->code()), .err = nullptr};
  return {.err = support::wrap(ran.failure, "the elevated writer")};
}

std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/')
      continue;  // only absolute directories: never the current one
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// linuxElevator for this executable.
elevator selfElevator(bool root, std::string pkexec) {
  std::error_code code;
  auto self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) {
    auto err = support::pathError("readlink", "/proc/self/exe", support::errnoError(code.value()));
    return [err](const std::string&, const plan&) { return elevation{.err = err}; };
  }
  return linuxElevator(
      {.executable = support::fromPath(self), .root = root, .pkexec = std::move(pkexec)});
}

}  // namespace

elevator linuxElevator(linuxElevation how) {
  return [how = std::move(how)](const std::string& planPath, const plan&) -> elevation {
    std::vector<std::string> writerArgs = {"--write-elevated", planPath};
    if (how.root) {
      // The writer reads the job's files with the rights that made them: the user's, when this
      // process acts for the user who ran it through pkexec or sudo; else its own, not those of
      // a user who started it that way.
      support::Command writer{how.executable, writerArgs};
      if (!actsForUser())
        writer.dropEnv = {"PKEXEC_UID", "SUDO_UID"};
      // The program may lie where only root reaches it.
      support::Output ran;
      if (auto err = withOwnRights([&] { ran = support::run(writer); }))
        return {.err = support::wrap(err, "the elevated writer")};
      return waitResult(ran);
    }
    const std::string command = sudoCommand(how.executable, planPath);
    if (how.pkexec.empty()) {
      return {.err = std::make_shared<manualError>(
                  "pkexec is not installed, so this app cannot ask for administrator rights itself",
                  command)};
    }
    writerArgs.insert(writerArgs.begin(), how.executable);
    elevation run = waitResult(support::run({how.pkexec, writerArgs}));
    if (run.err)
      return run;
    if (run.code == pkexecDismissed) {
      return {
          .err = std::make_shared<declinedError>("Administrator permission (pkexec) was declined")};
    }
    if (run.code == pkexecNotAuthorised) {
      return {.err = std::make_shared<manualError>(
                  "pkexec could not get administrator rights (not authorised, or no "
                  "authentication agent is running)",
                  command)};
    }
    return run;
  };
}

writer::Opener consoleOpener() {
  return writer::OpenDeviceNoting([](const support::Error& note) {
    std::cerr << "tarrowind-kelvane: note: " << support::printableLine(note->message()) << "\n";
  });
}

std::string findPkexec() {
  return findOnPath("pkexec");
}

elevator systemElevator() {
  return selfElevator(::geteuid() == 0, findPkexec());
}

std::string elevationNotice() {
  return linuxNotice(::geteuid() == 0, !findPkexec().empty());
}

elevator directElevator() {
  return selfElevator(true, "");
}

}  // namespace kelvane::app
