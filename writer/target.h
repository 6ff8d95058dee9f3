// The writer's view of a device: one flat run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "support/error.h"

namespace kelvane::writer {

// A transfer's byte count together with its error, as a partial read or write has both.
struct IoResult {
  std::size_t count = 0;
  support::Error err;
};

// The condition of a read that reached the end of the device; its count says how far it got.
extern const support::Error endOfData;

class Target {
 public:
  virtual ~Target() = default;
  virtual support::Error Close() = 0;
  virtual support::Error DropCache() = 0;
  virtual IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) = 0;
  virtual support::Result<std::int64_t> Size() = 0;
  virtual support::Error Sync() = 0;
  virtual IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) = 0;
};

// Optional capabilities of a target, found with dynamic_cast; a target without one is used
// without it.

// Takes the disk offline or back online.
class offliner {
 public:
  virtual ~offliner() = default;
  // Whether the disk was offline before the call, whatever the outcome, and the failure if any.
  struct state {
    bool wasOffline = false;
    support::Error err;
  };
  virtual state setOffline(bool offline) = 0;
};

// Makes the system read the partition table again.
class rescanner {
 public:
  virtual ~rescanner() = default;
  virtual support::Error rescan() = 0;
};

// Tells which medium is in the drive, from the open drive itself, in the form of
// disk::Device::Identity; empty when the system tells nothing.
class identified {
 public:
  virtual ~identified() = default;
  virtual support::Result<std::string> identity() = 0;
};

// The identity that `target` tells, or empty when it tells none: for a target that wraps
// another.
support::Result<std::string> identityOf(Target& target);

// Wants to hear when the partition table has been written, which happens last.
class headLastTarget {
 public:
  virtual ~headLastTarget() = default;
  virtual void HeadWritten() = 0;
};

// Device path in, an open target out.
using Opener = std::function<support::Result<std::unique_ptr<Target>>(const std::string& path)>;

}  // namespace kelvane::writer
