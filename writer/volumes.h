// The volume lock: takes every volume on one disk away from the system (open, lock, dismount,
// keep open) for as long as the card is written, and gives them back at the end. The system
// refuses raw writes to the sectors of a mounted volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace kelvane::writer {

using volumeHandle = std::uintptr_t;

// The operating system's side of the lock.
class volumeAPI {
 public:
  virtual ~volumeAPI() = default;
  virtual support::Error Close(volumeHandle h) = 0;
  virtual support::Error Dismount(volumeHandle h) = 0;
  virtual support::Error Lock(volumeHandle h) = 0;
  // A volume that has gone gives an error for which support::isNotFound holds.
  virtual support::Result<volumeHandle> Open(const std::string& path) = 0;
  virtual support::Result<std::vector<std::string>> Volumes(int disk) = 0;
};

// Tuning of the lock. Fields that are zero or negative, and an empty sleep, take the defaults.
struct lockTiming {
  int lockTries = 0;                     // attempts to lock one volume
  std::chrono::nanoseconds lockWait{0};  // pause between two lock attempts
  std::chrono::nanoseconds appear{0};    // longest wait for the volume list to settle
  std::chrono::nanoseconds poll{0};      // pause between two listings while it settles
  int stable = 0;                        // equal consecutive comparisons that make the list settled
  std::function<void(std::chrono::nanoseconds)> sleep;

  lockTiming withDefaults() const;
};

// The failure to take one volume. Its text tells the user what to do; the system error is part
// of the text only.
class VolumeBusyError : public support::ErrorValue {
 public:
  VolumeBusyError(std::string volume, std::string step, support::Error err,
                  std::vector<std::string> users = {})
      : Volume(std::move(volume)),
        Step(std::move(step)),
        Err(std::move(err)),
        Users(std::move(users)) {}
  std::string message() const override;

  std::string Volume;  // a volume path, or on Linux a mount point
  std::string Step;    // "open", "lock" or "dismount"; on Linux "unmount"
  support::Error Err;
  std::vector<std::string> Users;  // the processes that keep it busy, "PID (COMMAND)", if known
};

struct heldVolume {
  std::string path;
  volumeHandle h = 0;
};

// The lock on the volumes of one disk. Its timing gets its defaults when it is built.
class volumeLock {
 public:
  volumeLock(std::shared_ptr<volumeAPI> api, int disk, lockTiming tm)
      : api_(std::move(api)), disk_(disk), tm_(tm.withDefaults()) {}
  ~volumeLock() { release(); }
  volumeLock(const volumeLock&) = delete;
  volumeLock& operator=(const volumeLock&) = delete;

  support::Result<std::vector<std::string>> list();
  // Opens, locks (up to `tries` attempts) and dismounts one volume, and keeps it open. A volume
  // that has gone meanwhile is skipped.
  support::Error take(const std::string& path, int tries);
  // Takes every volume of the disk not yet held; the first failure ends it.
  support::Error takeAll();
  // Waits for the disk's volume list to settle, then takes what is on it; every failure.
  std::vector<support::Error> takeNew();
  // Closes every held handle; the failures one per line. Nothing is held afterwards.
  support::Error release();

  bool holds(const std::string& path) const;
  const std::vector<heldVolume>& held() const { return held_; }

 private:
  std::shared_ptr<volumeAPI> api_;
  int disk_;
  lockTiming tm_;
  std::vector<heldVolume> held_;
};

}  // namespace kelvane::writer
