// The held target: a drive whose volumes are taken from the system and whose disk is offline
// for as long as it is open, so that nothing but the writer changes the card while it is
// written and read back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "writer/target.h"
#include "writer/volumes.h"

namespace kelvane::writer {

// Receives each problem that does not fail the write (a failed rescan, a volume that appeared
// and could not be taken, a disk that would not come back online) as it happens.
using noteSink = std::function<void(const support::Error&)>;

class heldTarget : public Target, public headLastTarget, public identified {
 public:
  heldTarget(std::unique_ptr<Target> drive, std::unique_ptr<volumeLock> vols, bool offline,
             noteSink onNote);
  ~heldTarget() override;
  heldTarget(const heldTarget&) = delete;
  heldTarget& operator=(const heldTarget&) = delete;

  // Gives the disk back: online again (if it was taken offline here), drive closed, volumes
  // released. Returns the failures of the last two, one per line.
  support::Error Close() override;
  support::Error DropCache() override { return drive_->DropCache(); }
  // The partition table is on the card: if the disk is online, the system reads it again and
  // the volumes that appear are taken as well.
  void HeadWritten() override;
  support::Result<std::string> identity() override { return identityOf(*drive_); }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return drive_->ReadAt(buffer, offset);
  }
  support::Result<std::int64_t> Size() override { return drive_->Size(); }
  support::Error Sync() override { return drive_->Sync(); }
  // A write refused for want of permission (the system mounted a volume on the card meanwhile)
  // is made once more after the new volumes are taken.
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override;

  const std::vector<support::Error>& notes() const { return notes_; }

 private:
  void note(support::Error err);

  std::unique_ptr<Target> drive_;
  std::unique_ptr<volumeLock> vols_;
  bool offline_;  // taken offline here, so to be brought back online
  std::vector<support::Error> notes_;
  noteSink onNote_;
  bool closed_ = false;
};

using openFunc = std::function<support::Result<std::unique_ptr<Target>>()>;

// Opens the drive, takes every volume of disk `disk` through `api`, takes the disk offline and
// returns the held target. Every failure after the drive was opened ends in "; nothing was
// written" and gives everything back.
support::Result<std::unique_ptr<Target>> openHeld(const openFunc& open,
                                                  std::shared_ptr<volumeAPI> api, int disk,
                                                  const lockTiming& tm, noteSink onNote = {});

// The disk number N of a "\\.\PhysicalDriveN" path (the word in any case, leading zeros
// allowed).
support::Result<int> diskNumberOf(const std::string& path);

}  // namespace kelvane::writer
