// The simulated cards: files with faults to order, held through the program's own volume lock.
#include <cerrno>
#include <charconv>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "sim/sim.h"
#include "support/files.h"
#include "support/text.h"
#include "writer/file_target.h"
#include "writer/held_target.h"

namespace kelvane::sim {
namespace {

using support::Error;

// The text of a switch file, or none when the switch is off.
support::Result<std::optional<std::string>> readSwitch(const std::string& dir,
                                                       std::string_view name) {
  constexpr std::size_t switchLimit = 256;
  auto text = support::readFileLimited(simFile(dir, name), switchLimit);
  if (!text) {
    if (support::isNotFound(text.error()))
      return std::nullopt;
    return support::fail(text.error());
  }
  return std::string(support::trimSpace(*text));
}

// A whole decimal number from `low` to `high` in the switch `name`.
support::Result<std::int64_t> switchNumber(std::string_view name, const std::string& text,
                                           std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return support::fail(
        support::errorf(fmt::format("simulation switch {}: want a whole number from {} to {}, "
                                    "got {}",
                                    name, low, high, support::quote(text))));
  }
  return value;
}

Error accessDenied() {
#ifdef _WIN32
  return support::windowsError(5);  // ERROR_ACCESS_DENIED
#else
  return support::errnoError(EACCES);
#endif
}

class simCard : public writer::Target, public writer::offliner {
 public:
  simCard(std::unique_ptr<writer::Target> file, std::string path, faults f)
      : file_(std::move(file)), path_(std::move(path)), faults_(f) {}

  Error Close() override { return file_->Close(); }
  Error DropCache() override { return file_->DropCache(); }
  writer::IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return file_->ReadAt(buffer, offset);
  }
  support::Result<std::int64_t> Size() override { return file_->Size(); }
  Error Sync() override { return file_->Sync(); }

  writer::IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    if (faults_.slow.count() > 0)
      std::this_thread::sleep_for(faults_.slow);
    if (std::exchange(faults_.denyOnce, false))
      return {0, support::pathError("write", path_, accessDenied())};
    if (faults_.failAt && *faults_.failAt >= offset &&
        *faults_.failAt < offset + static_cast<std::int64_t>(buffer.size())) {
      return {0, support::pathError("write", path_,
                                    support::errorf(fmt::format("simulated I/O error at byte {}",
                                                                *faults_.failAt)))};
    }
    return file_->WriteAt(buffer, offset);
  }

  state setOffline(bool offline) override { return {std::exchange(offline_, offline), nullptr}; }

 private:
  std::unique_ptr<writer::Target> file_;
  std::string path_;
  faults faults_;
  bool offline_ = false;
};

}  // namespace

support::Result<faults> readFaults(const std::string& dir) {
  faults f;
  auto failAt = readSwitch(dir, failWriteSwitch);
  auto denyOnce = readSwitch(dir, denyOnceSwitch);
  auto slow = readSwitch(dir, slowSwitch);
  auto slowVerify = readSwitch(dir, slowVerifySwitch);
  for (const auto* read : {&failAt, &denyOnce, &slow, &slowVerify}) {
    if (!*read)
      return support::fail(read->error());
  }
  if (*failAt) {
    auto offset = switchNumber(failWriteSwitch, **failAt, 0, INT64_MAX);
    if (!offset)
      return support::fail(offset.error());
    f.failAt = *offset;
  }
  f.denyOnce = denyOnce->has_value();
  constexpr std::int64_t slowest = 60000;  // a minute per step is slow enough for any test
  for (auto [name, text, delay] : {std::tuple(slowSwitch, &*slow, &f.slow),
                                   std::tuple(slowVerifySwitch, &*slowVerify, &f.slowVerify)}) {
    if (!*text)
      continue;
    auto ms = switchNumber(name, **text, 0, slowest);
    if (!ms)
      return support::fail(ms.error());
    *delay = std::chrono::milliseconds(*ms);
  }
  return f;
}

support::Result<std::unique_ptr<writer::Target>> openCard(const std::string& path,
                                                          const faults& f) {
  auto file = writer::openFileTarget(path);
  if (!file)
    return file;
  return std::make_unique<simCard>(std::move(*file), path, f);
}

support::Result<writer::volumeHandle> listedVolumes::Open(const std::string&) {
  return ++last_;
}

support::Result<std::vector<std::string>> listedVolumes::Volumes(int number) {
  auto disks = disks_->All();
  if (!disks)
    return support::fail(disks.error());
  std::vector<std::string> volumes;
  const std::string path = fmt::format("\\\\.\\PhysicalDrive{}", number);
  for (const auto& d : *disks) {
    if (d.Path != path)
      continue;
    for (const auto& letter : d.MountPoints)
      volumes.push_back("\\\\.\\" + letter);
  }
  return volumes;
}

writer::Opener cardOpener(std::string dir, std::shared_ptr<disk::Enumerator> disks) {
  auto volumes = std::make_shared<listedVolumes>(std::move(disks));
  return [dir = std::move(dir),
          volumes](const std::string& path) -> support::Result<std::unique_ptr<writer::Target>> {
    auto number = writer::diskNumberOf(path);
    if (!number)
      return support::fail(number.error());
    auto f = readFaults(dir);
    if (!f)
      return support::fail(f.error());
    const std::string file = cardFile(dir, *number);
    return writer::openHeld([&] { return openCard(file, *f); }, volumes, *number, {});
  };
}

writer::Claimer cardClaimer(std::string dir) {
  return [dir = std::move(dir)](const std::string& path) -> support::Result<writer::deviceClaim> {
    auto number = writer::diskNumberOf(path);
    if (!number)
      return support::fail(number.error());
    return writer::claimDevice(cardFile(dir, *number));
  };
}

}  // namespace kelvane::sim
