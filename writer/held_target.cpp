/*
 * Holds a drive and the volumes on it from opening until Close(). openHeld() opens the drive,
 * takes its volumes, and then takes the disk offline if the drive is an offliner; a failure at
 * either later step gives back what was gained. WriteAt() retakes the volumes when a write is
 * refused for lack of permission, and HeadWritten() takes new ones. Close() undoes the steps;
 * trouble that doesn't stop the work goes to note().
 */
#include "writer/held_target.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

namespace kelvane::writer {

using support::Error;

heldTarget::heldTarget(std::unique_ptr<Target> drive, std::unique_ptr<volumeLock> vols,
                       bool offline, noteSink onNote)
    : drive_(std::move(drive)),
      vols_(std::move(vols)),
      offline_(offline),
      onNote_(std::move(onNote)) {}

heldTarget::~heldTarget() {
  // Errors of this Close() are lost; a caller that needs them calls it first.
  if (!closed_)
    Close();
}

void heldTarget::note(Error err) {
  if (onNote_)
    onNote_(err);
  notes_.push_back(std::move(err));
}

IoResult heldTarget::WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) {
  IoResult first = drive_->WriteAt(buffer, offset);
  if (!first.err || !support::isPermission(first.err))
    return first;
  if (Error err = vols_->takeAll()) {
    return {first.count,
            support::withCause(fmt::format("{} (Windows mounted a volume on the card during the "
                                           "write, and it could not be taken back: {})",
                                           first.err->message(), err->message()),
                               first.err)};
  }
  // The whole buffer goes out again at the same offset, so what the first try wrote is
  // overwritten, and the count is the second try's alone.
  IoResult again = drive_->WriteAt(buffer, offset);
  if (again.err) {
    again.err = support::withCause(
        fmt::format("{} (refused again after the card's volumes were locked and dismounted)",
                    again.err->message()),
        again.err);
  }
  return again;
}

void heldTarget::HeadWritten() {
  if (offline_)
    return;  // the system does not look at an offline disk
  if (auto* scan = dynamic_cast<rescanner*>(drive_.get())) {
    if (Error err = scan->rescan())
      note(err);
  }
  for (auto& err : vols_->takeNew())
    note(err);
}

Error heldTarget::Close() {
  closed_ = true;
  if (offline_) {
    // This goes through the drive, so it comes before drive_->Close(). openHeld() passes offline
    // as true only for an offliner, so the cast holds. A failure is noted, not returned.
    if (Error err = dynamic_cast<offliner&>(*drive_).setOffline(false).err)
      note(err);
    offline_ = false;
  }
  Error closeErr = drive_->Close();
  // Runs whatever the close returned, so a failed close still releases the volumes.
  Error releaseErr = vols_->release();
  return support::join({closeErr, releaseErr});
}

support::Result<std::unique_ptr<Target>> openHeld(const openFunc& open,
                                                  std::shared_ptr<volumeAPI> api, int disk,
                                                  const lockTiming& tm, noteSink onNote) {
  auto drive = open();
  if (!drive)
    return drive;
  auto vols = std::make_unique<volumeLock>(std::move(api), disk, tm);
  auto giveBack = [&] {
    vols->release();
    (*drive)->Close();
  };
  if (Error err = vols->takeAll()) {
    giveBack();
    return support::fail(support::withCause(err->message() + "; nothing was written", err));
  }
  bool offline = false;
  if (auto* off = dynamic_cast<offliner*>(drive->get())) {
    auto state = off->setOffline(true);
    if (state.err) {
      giveBack();
      return support::fail(support::errorf(
          fmt::format("Windows would not take the card offline for the write, so it could change "
                      "the card while it is written and read back ({}); nothing was written",
                      state.err->message())));
    }
    // A disk that was already offline gives false, so Close() leaves it offline.
    offline = !state.wasOffline;
  }
  return std::make_unique<heldTarget>(std::move(*drive), std::move(vols), offline,
                                      std::move(onNote));
}

support::Result<int> diskNumberOf(const std::string& path) {
  static const std::regex drivePath(R"(\\\\\.\\PhysicalDrive([0-9]+))",
                                    std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (!std::regex_match(path, match, drivePath)) {
    return support::fail(
        support::errorf(fmt::format("{} is not a \\\\.\\PhysicalDriveN path", path)));
  }
  const std::string digits = match[1].str();
  int disk = 0;
  // Leading zeros drop out: 007 gives 7. The pattern allows any number of digits, so 99999999999
  // gets here and fails as out of range.
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), disk);
  if (code != std::errc() || end != digits.data() + digits.size()) {
    return support::fail(
        support::errorf(fmt::format("{}: bad disk number: {} is out of range", path, digits)));
  }
  return disk;
}

}  // namespace kelvane::writer
