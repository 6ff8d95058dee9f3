// Loop devices that a test makes for itself, over files in a private directory, so that the
// Linux device layer meets real block devices without ever reaching a real disk. Everything a
// loop made is given back when it is destroyed: mounts, partitions, the device, the directory.
// The device is also set to detach itself once the last opener is gone, so a test that dies
// leaves nothing attached either.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "writer/target.h"

namespace kelvane::writer::testing {

// Why this process cannot make loop devices (not root, no loop control device), or empty.
std::string whyNoLoops();

// Moves this process into a mount namespace of its own, so that the mounts its tests make are
// seen by no other process and go away with it. Idempotent; false when that is not possible.
bool privateMounts();

struct loopOptions {
  std::int64_t size = 64 << 20;  // of the backing file, and so of the device
  std::uint32_t blockSize = 512;
  std::string base = "/tmp";  // where the private directory is made
};

class testLoop {
 public:
  // Throws std::runtime_error when the device cannot be made. The backing file is filled with
  // a fixed pseudo-random pattern, so that a changed byte anywhere shows.
  explicit testLoop(const loopOptions& options = {});
  ~testLoop();
  testLoop(const testLoop&) = delete;
  testLoop& operator=(const testLoop&) = delete;

  const std::string& path() const { return path_; }
  const std::string& backing() const { return backing_; }
  const std::string& dir() const { return dir_; }
  std::int64_t size() const { return size_; }

  // Adds partition `number` over the device's bytes [start, start + length) and returns the
  // path of its node.
  std::string addPartition(int number, std::int64_t start, std::int64_t length);
  // Makes an ext4 file system on one of its partitions and mounts it at a new directory inside
  // the private directory; returns the mount point.
  std::string mountExt4(const std::string& partition);

  // Detaches the device and attaches the file again under the same name, as a card taken out
  // and put back: the kernel counts it as a new medium (a new disk sequence number). Its
  // partitions go. Every descriptor of the device but the loop's own must be closed first.
  // Throws when the device cannot be attached again.
  void reattach();

  // The backing file's bytes: what the device holds, seen past the device's own cache.
  std::vector<std::uint8_t> read(std::int64_t offset, std::size_t count) const;
  void write(std::int64_t offset, std::span<const std::uint8_t> bytes) const;
  // What the backing file held when the loop was made.
  std::vector<std::uint8_t> original(std::int64_t offset, std::size_t count) const;

  // Null when `path` names this device or one of its partitions, else why not.
  support::Error owns(const std::string& path) const;
  // `open` for this device and its partitions only; any other path is refused without being
  // opened.
  Opener guarded(Opener open) const;

 private:
  std::string dir_;
  std::string backing_;
  std::string path_;
  std::int64_t size_ = 0;
  std::uint32_t blockSize_ = 512;
  int loopFd_ = -1;
  int backingFd_ = -1;
  std::vector<std::string> mounts_;
  std::vector<int> partitions_;

  // Attaches the backing file to the free loop device open as `fd`; false when it is taken.
  bool configure(int fd) const;
};

}  // namespace kelvane::writer::testing
