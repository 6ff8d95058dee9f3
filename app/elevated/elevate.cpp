/*
 * Prepares a write for a separate elevated process and words what the user reads about it. prepare
 * puts the plan into a fresh private directory and returns a job that follows the status file
 * there and can create the cancel file. The command builders pass on only the plan's path, so the
 * plan must be on disk before the writer starts.
 */
#include "app/elevated/elevate.h"

#include <fmt/format.h>

#include "support/files.h"

namespace kelvane::app {

std::string jobFile(const std::string& dir, std::string_view name) {
  return support::fromPath(support::toPath(dir) / support::toPath(name));
}

// `how` is followed by a full stop here, so it must not end in one; the same holds for Reason
// below.
std::string declinedError::message() const {
  return how + ". Nothing was written; the card is unchanged";
}

std::string manualError::message() const {
  return Reason +
         ". Nothing was written. To write the card, run this command in a terminal and keep this "
         "app open until it finishes: " +
         Command;
}

// dir_ is declared before tail_ and so is set first; tail_ takes its path from dir_, as the
// parameter has been moved from.
elevatedJob::elevatedJob(std::string dir)
    : dir_(std::move(dir)), tail_(jobFile(dir_, statusFile)) {}

// The write command calls this on every tick once it is stopping; the flag limits that to one
// attempt, which is not repeated if it fails.
void elevatedJob::requestCancel() {
  std::call_once(once_, [this] {
    // An existing file already asks for the stop, so exclusive creation loses nothing.
    (void)support::File::open(jobFile(dir_, cancelFile), support::File::Mode::createExclusive,
                              0600);
  });
}

support::Result<preparedJob> prepare(const std::string& uploadRoot, const plan& p) {
  auto failed = [](const support::Error& err) {
    return support::fail(
        support::errorf(fmt::format("cannot prepare the write: {}", err->message())));
  };
  auto dir = support::makePrivateDir(uploadRoot, "write-");
  if (!dir)
    return failed(dir.error());
  std::string planPath = jobFile(*dir, planFile);
  auto encoded = encodePlan(p);
  support::Error err = encoded ? support::writeNewFile(planPath, *encoded, 0600) : encoded.error();
  // Removes only the new directory, not uploadRoot, and reports the first error whatever the
  // removal returns.
  if (err) {
    (void)support::removeAll(*dir);
    return failed(err);
  }
  // The job does not delete its directory; the write command removes the root that holds it.
  return preparedJob{std::make_shared<elevatedJob>(*dir), planPath};
}

std::string sudoCommand(const std::string& executable, const std::string& planPath) {
  return "sudo " + support::posixArg(executable) + " --write-elevated " +
         support::posixArg(planPath);
}

std::string windowsParams(const std::string& planPath) {
  return "--write-elevated " + windowsArg(planPath);
}

// Root is tested first, so pkexec makes no difference then.
std::string linuxNotice(bool root, bool pkexec) {
  if (root) {
    return "This program runs as root: the write starts as soon as you press the button, "
           "without a permission prompt.";
  }
  if (pkexec) {
    return "When you press the button, your desktop asks for your password (pkexec), once, to "
           "give the writer administrator rights. Only the write runs with them. If you cancel "
           "the prompt, nothing is written.";
  }
  return "This computer cannot ask for administrator rights here (pkexec is not installed). When "
         "you press the button, the next page shows a sudo command to paste into a terminal; "
         "keep that page open while it runs. Nothing is written before the command runs.";
}

}  // namespace kelvane::app
