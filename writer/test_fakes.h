// Fakes of the system's volumes and of a drive for the volume lock and held target tests. Both
// write what is done to them into one shared log, so that tests can assert the order.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/error.h"
#include "writer/target.h"
#include "writer/volumes.h"

namespace kelvane::writer::testing {

using eventLog = std::vector<std::string>;

inline support::Error accessDenied() {
  return support::windowsError(5);
}
inline support::Error fileNotFound() {
  return support::windowsError(2);
}

class fakeVolumes : public volumeAPI {
 public:
  explicit fakeVolumes(eventLog& log) : log_(log) {}

  // Each listing answers with the next of these; the last one is repeated.
  std::deque<support::Result<std::vector<std::string>>> listings{std::vector<std::string>{}};
  std::map<std::string, support::Error> openErrors;
  std::map<std::string, int> lockFailures;  // failed attempts before a lock succeeds
  std::map<std::string, support::Error> dismountErrors;
  std::set<std::string> closeFails;
  std::set<volumeHandle> open;  // handles not yet closed

  support::Result<std::vector<std::string>> Volumes(int disk) override {
    log_.push_back("list " + std::to_string(disk));
    auto answer = listings.front();
    if (listings.size() > 1)
      listings.pop_front();
    return answer;
  }
  support::Result<volumeHandle> Open(const std::string& path) override {
    log_.push_back("open " + path);
    if (auto it = openErrors.find(path); it != openErrors.end())
      return support::fail(it->second);
    volumeHandle h = ++lastHandle_;
    paths_[h] = path;
    open.insert(h);
    return h;
  }
  support::Error Lock(volumeHandle h) override {
    log_.push_back("lock " + paths_[h]);
    if (int& failures = lockFailures[paths_[h]]; failures > 0) {
      --failures;
      return support::errorf("access is denied");
    }
    return nullptr;
  }
  support::Error Dismount(volumeHandle h) override {
    log_.push_back("dismount " + paths_[h]);
    if (auto it = dismountErrors.find(paths_[h]); it != dismountErrors.end())
      return it->second;
    return nullptr;
  }
  support::Error Close(volumeHandle h) override {
    log_.push_back("close " + paths_[h]);
    open.erase(h);
    if (closeFails.contains(paths_[h]))
      return support::errorf("the handle is invalid");
    return nullptr;
  }

 private:
  eventLog& log_;
  volumeHandle lastHandle_ = 100;
  std::map<volumeHandle, std::string> paths_;
};

// A sleep that only counts.
struct fakeClock {
  std::vector<std::chrono::nanoseconds> pauses;
  lockTiming timing() {
    lockTiming tm;
    tm.sleep = [this](std::chrono::nanoseconds pause) { pauses.push_back(pause); };
    return tm;
  }
};

// A drive with the offline and rescan capabilities; its writes fail as scripted.
class fakeDrive : public Target, public offliner, public rescanner {
 public:
  explicit fakeDrive(eventLog& log) : log_(log) {}

  bool offline = false;
  std::deque<support::Error> writeErrors;  // for the next writes, in order; then success
  support::Error offlineError;
  support::Error closeError;

  support::Error Close() override {
    log_.push_back("drive close");
    return closeError;
  }
  support::Error DropCache() override { return nullptr; }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t) override {
    return {buffer.size(), nullptr};
  }
  support::Result<std::int64_t> Size() override { return 1 << 30; }
  support::Error Sync() override { return nullptr; }
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    log_.push_back("drive write " + std::to_string(offset));
    if (writeErrors.empty())
      return {buffer.size(), nullptr};
    auto err = writeErrors.front();
    writeErrors.pop_front();
    return {err ? 0 : buffer.size(), err};
  }
  state setOffline(bool wanted) override {
    log_.push_back(wanted ? "drive offline" : "drive online");
    bool before = offline;
    if (offlineError)
      return {before, offlineError};
    offline = wanted;
    return {before, nullptr};
  }
  support::Error rescan() override {
    log_.push_back("drive rescan");
    return nullptr;
  }

 private:
  eventLog& log_;
};

}  // namespace kelvane::writer::testing
