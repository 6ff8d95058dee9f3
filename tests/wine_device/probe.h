// The Windows half of the Wine device test (tests/wine_device/run is the Linux half): the loop
// device as \\.\PhysicalDrive1, its partition as \\.\X:, two images to write, and the questions
// this half asks the Linux half about the disk's bytes and mounts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "writer/held_target.h"
#include "writer/target.h"
#include "writer/write.h"

namespace kelvane::writer::wineprobe {

inline const std::string disk = R"(\\.\PhysicalDrive1)";
inline const std::string volume = R"(\\.\X:)";

// Null when `disk` is the test's own loop device, proven by the marker the Linux half put on it;
// nothing is written before that.
support::Error checkOwnDisk();

// The disk's size in bytes, as Linux measured it.
std::int64_t diskSize();

// A job that writes image "a" or "b" onto `disk`.
Job jobFor(char image);

// Asks the Linux half to check the disk, one check per line (see tests/wine_device/run), and
// waits for the answer: "ok", or what did not hold.
std::string askLinux(const std::vector<std::string>& checks);

// A call of the real drive, as `sizedDrive` passed it on or failed it.
struct driveCall {
  std::string name;  // "WriteAt", "ReadAt", "Sync", ...
  std::int64_t offset = -1;
  std::size_t length = 0;
  bool failedByTest = false;  // the test's error instead of the drive
};
std::string describe(const std::vector<driveCall>& calls);

// The real drive with only its size supplied: Wine has no IOCTL_DISK_GET_LENGTH_INFO. Every other
// call goes to the drive once `before` has seen it; an error from `before` fails the call
// instead, without reaching the drive. It cannot take the disk offline (Wine cannot either), so
// a held target writes it online.
class sizedDrive : public Target, public rescanner {
 public:
  using hook = std::function<support::Error(const driveCall&)>;
  sizedDrive(std::unique_ptr<Target> drive, hook before, std::vector<driveCall>& calls)
      : drive_(std::move(drive)), before_(std::move(before)), calls_(calls) {}

  support::Error Close() override;
  support::Error DropCache() override;
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override;
  support::Result<std::int64_t> Size() override { return diskSize(); }
  support::Error Sync() override;
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override;
  support::Error rescan() override;

 private:
  support::Error pass(driveCall call);

  std::unique_ptr<Target> drive_;
  hook before_;
  std::vector<driveCall>& calls_;
};

// The program's opener with the drive in a `sizedDrive`: the real openPhysical, held by the
// real held target with the real volume calls and lock timing.
Opener heldSized(sizedDrive::hook before, std::vector<driveCall>& calls,
                 std::vector<support::Error>& notes);

}  // namespace kelvane::writer::wineprobe
