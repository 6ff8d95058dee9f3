/*
 * Takes the volumes of one disk from the system and keeps them by holding their handles open. Both
 * takeAll and takeNew list the disk and pass each path to take, which opens, locks and dismounts
 * it and adds it to held_ only when all three worked. takeAll stops at the first failure, while
 * takeNew first waits for the list to stop changing and then collects every failure. release
 * closes the handles, which is what ends the locks.
 */
#include "writer/volumes.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelvane::writer {

using namespace std::chrono_literals;
using support::Error;

// Each field is defaulted on its own, so a test can replace just the sleep. The default appear and
// poll give at most 5 s / 250 ms = 20 listings in takeNew.
lockTiming lockTiming::withDefaults() const {
  lockTiming tm = *this;
  if (tm.lockTries <= 0)
    tm.lockTries = 10;
  if (tm.lockWait <= 0ns)
    tm.lockWait = 500ms;
  if (tm.appear <= 0ns)
    tm.appear = 5s;
  if (tm.poll <= 0ns)
    tm.poll = 250ms;
  if (tm.stable <= 0)
    tm.stable = 4;
  if (!tm.sleep)
    tm.sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
  return tm;
}

std::string VolumeBusyError::message() const {
  std::string cause = support::messageOf(Err);
  // When the users are known they replace the system's error text, as they tell the reader more
  // about what to close.
  if (Step == "unmount" && !Users.empty()) {
    return fmt::format("busy: {} is used by {}; close them, or leave that folder, then try again",
                       Volume, fmt::join(Users, ", "));
  }
  if (Step == "unmount") {
    return fmt::format(
        "busy: {} is in use and could not be unmounted ({}); close whatever shows the card, then "
        "try again",
        Volume, cause);
  }
  if (Step == "lock") {
    return fmt::format(
        "Windows is using a volume on the card ({}) and did not release it: close any File "
        "Explorer window or program that shows the card, then try again (FSCTL_LOCK_VOLUME: {})",
        Volume, cause);
  }
  if (Step == "dismount") {
    return fmt::format(
        "Windows could not dismount a volume on the card ({}); remove and re-insert the card, "
        "then try again (FSCTL_DISMOUNT_VOLUME: {})",
        Volume, cause);
  }
  return fmt::format("cannot open a volume on the card ({}) to take it from Windows: {}", Volume,
                     cause);
}

support::Result<std::vector<std::string>> volumeLock::list() {
  auto paths = api_->Volumes(disk_);
  if (!paths) {
    return support::fail(support::errorf(fmt::format("cannot list the volumes on disk {}: {}",
                                                     disk_, support::messageOf(paths.error()))));
  }
  return paths;
}

Error volumeLock::take(const std::string& path, int tries) {
  auto h = api_->Open(path);
  if (!h) {
    if (support::isNotFound(h.error()))
      return nullptr;  // the volume has gone
    return std::make_shared<VolumeBusyError>(path, "open", h.error());
  }
  Error err = api_->Lock(*h);
  // The first attempt is made above, so 10 tries mean 9 pauses, and a count of 1 or less still
  // means one attempt.
  for (int attempt = 1; err && attempt < tries; ++attempt) {
    tm_.sleep(tm_.lockWait);
    err = api_->Lock(*h);
  }
  if (err) {
    // A volume that was not fully taken is closed here, since release() only knows the handles in
    // held_.
    api_->Close(*h);
    return std::make_shared<VolumeBusyError>(path, "lock", err);
  }
  if (err = api_->Dismount(*h); err) {
    api_->Close(*h);
    return std::make_shared<VolumeBusyError>(path, "dismount", err);
  }
  held_.push_back({path, *h});  // the handle stays open: the lock lasts until it is closed
  return nullptr;
}

Error volumeLock::takeAll() {
  auto paths = list();
  if (!paths)
    return paths.error();
  for (const auto& path : *paths) {
    // Skipping held volumes makes repeated calls cheap. Volumes taken before a failure stay held
    // until release().
    if (holds(path))
      continue;
    if (Error err = take(path, tm_.lockTries))
      return err;
  }
  return nullptr;
}

std::vector<Error> volumeLock::takeNew() {
  // Settled after `stable` equal non-empty listings in a row; an empty list never settles.
  std::vector<std::string> last;
  int streak = 0;
  // Time is counted in pauses, not read from a clock, so a sleep that returns at once gives the
  // same number of rounds.
  for (std::chrono::nanoseconds elapsed{0}; elapsed < tm_.appear; elapsed += tm_.poll) {
    auto paths = list();
    if (!paths)
      return {paths.error()};
    // The first listing is compared with an empty one and so counts 0. With `stable` at 4 it takes
    // five equal listings in a row, and any change starts again from 0.
    streak = !paths->empty() && *paths == last ? streak + 1 : 0;
    last = std::move(*paths);
    if (streak >= tm_.stable)
      break;
    tm_.sleep(tm_.poll);
  }
  std::vector<Error> failures;
  for (const auto& path : last) {
    // If the time ran out, the latest listing is used unsettled. A path already held gets one
    // attempt without pauses; if that succeeds, held_ has a second entry for the path.
    if (Error err = take(path, holds(path) ? 1 : tm_.lockTries))
      failures.push_back(err);
  }
  return failures;
}

Error volumeLock::release() {
  std::vector<Error> failures;
  for (const auto& volume : held_) {
    // A failed close does not stop the others, and its handle is dropped as well, so a second
    // release, such as the destructor's, closes nothing again.
    if (Error err = api_->Close(volume.h)) {
      failures.push_back(
          support::errorf(fmt::format("close volume {}: {}", volume.path, err->message())));
    }
  }
  held_.clear();
  return support::join(std::move(failures));
}

bool volumeLock::holds(const std::string& path) const {
  return std::ranges::any_of(held_, [&](const heldVolume& v) { return v.path == path; });
}

}  // namespace kelvane::writer
