/*
 * Hashes chunks on a worker thread while the caller goes on, with one chunk in hand at a time.
 * add() stores a view of the bytes and sets busy_; run() hashes them and clears it. Callers and
 * worker wait on the same condition variable, so a change of state wakes them all.
 */
#include "writer/background_hash.h"

namespace kelvane::writer {

backgroundHash::backgroundHash(bool keepDigests)
    : keepDigests_(keepDigests), thread_([this] { run(); }) {}

backgroundHash::~backgroundHash() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void backgroundHash::add(std::span<const std::uint8_t> bytes) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    pending_ = bytes;
    busy_ = true;
  }
  changed_.notify_all();
}

void backgroundHash::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

std::string backgroundHash::hexDigest() {
  wait();
  return hash_.hexDigest();
}

backgroundHash::digestBytes backgroundHash::digestAfter(std::size_t index) {
  std::unique_lock lock(mutex_);
  // Without kept digests an idle worker ends the wait, and the result is all zeros.
  changed_.wait(lock, [&] { return digests_.size() > index || (!busy_ && !keepDigests_); });
  return index < digests_.size() ? digests_[index] : digestBytes{};
}

std::vector<backgroundHash::digestBytes> backgroundHash::digests() {
  wait();
  std::lock_guard lock(mutex_);
  return digests_;
}

void backgroundHash::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || ending_; });
    if (!busy_)
      return;
    auto bytes = pending_;
    // The lock is free during hashing, but busy_ stays set, which keeps add() from replacing
    // pending_ and hexDigest() from reading hash_ too early.
    lock.unlock();
    hash_.update(bytes);
    digestBytes digest = keepDigests_ ? hash_.digest() : digestBytes{};
    lock.lock();
    if (keepDigests_)
      digests_.push_back(digest);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvane::writer
