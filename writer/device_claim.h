// The claim on a card: one writer at a time per card on the whole system. A second program, or
// one started again while the writer of a killed one runs on, must not write the same card: the
// first writer's failure would wipe the card after the second reported it verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvane::writer {

// Held from before the card is opened until after it is closed. The system drops it when its
// holder ends, however it ends, so a crashed writer never blocks the card.
class deviceClaim {
 public:
  deviceClaim(deviceClaim&& other) noexcept;
  deviceClaim& operator=(deviceClaim&& other) noexcept;
  ~deviceClaim();

 private:
  friend support::Result<deviceClaim> claimOnce(const std::string& path);
  explicit deviceClaim(std::intptr_t handle) : handle_(handle) {}
  void release();

  static constexpr std::intptr_t none = -1;
  std::intptr_t handle_ = none;  // Linux: the locked descriptor; Windows: the named mutex
};

// The card is held by another: a write of this program (ByThisProgram), or, when it cannot be
// told, another program that uses it.
class ClaimedError : public support::ErrorValue {
 public:
  ClaimedError(std::string path, bool byThisProgram)
      : Path(std::move(path)), ByThisProgram(byThisProgram) {}
  std::string message() const override;

  std::string Path;
  bool ByThisProgram;
};

// How long a claim waits for a card that another holds. On Linux udev holds a card for a moment
// after it was inserted and after its partitions were read again.
inline constexpr std::chrono::milliseconds claimPatience{5000};

// Claims the card at `path` (a device or, in tests and the simulation, a file), without
// changing it, trying again for up to `patience` while another holds it. Linux: an exclusive
// flock on the card, so its descriptor is opened read-only first; another claim on the same
// file or device node, even in this process, is refused, and a holder is this program when its
// executable is this one's. Windows: a mutex in the Global namespace named after the canonical
// path, which another claim of any spelling of that path finds already there: always this
// program's. Held by another: a ClaimedError.
support::Result<deviceClaim> claimDevice(const std::string& path,
                                         std::chrono::milliseconds patience = claimPatience);

// One try of claimDevice.
support::Result<deviceClaim> claimOnce(const std::string& path);

// claimDevice, or what stands in for it.
using Claimer = std::function<support::Result<deviceClaim>(const std::string& path)>;

// The Windows mutex name of a full path already in upper case: the device path of the same disk
// number for every spelling of "\\.\PhysicalDriveN", the path itself otherwise, hashed so that
// the name holds no backslash and is never too long.
std::string windowsClaimName(const std::string& fullPath);

}  // namespace kelvane::writer
