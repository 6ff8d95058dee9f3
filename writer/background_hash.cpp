#include "writer/background_hash.h"

namespace kelvane::writer {

backgroundHash::backgroundHash() : thread_([this] { run(); }) {}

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

void backgroundHash::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || ending_; });
    if (!busy_)
      return;
    auto bytes = pending_;
    lock.unlock();
    hash_.update(bytes);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvane::writer
