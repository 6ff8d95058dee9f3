// The simulated cards: files with faults to order, held through the program's own volume lock.
#include <algorithm>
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
#include "writer/write.h"

namespace kelvane::sim {
namespace {

using support::Error;

// The text of a switch file, or none when the switch is off.
support::Result<std::optional<std::string>> readSwitchFile(const std::string& dir,
                                                           const std::string& name) {
  // Switches hold a short number or nothing, so a small limit is enough.
  constexpr std::size_t switchLimit = 256;
  auto text = support::readFileLimited(simFile(dir, name), switchLimit);
  if (!text) {
    // Only a missing file means off. Other read errors are passed on, so a switch that cannot be
    // read does not silently count as off.
    if (support::isNotFound(text.error()))
      return std::nullopt;
    return support::fail(text.error());
  }
  // An empty file gives an empty text, not none: the switch is on, which is all that denyOnce
  // needs.
  return std::string(support::trimSpace(*text));
}

// The switch of the card of disk `card` when it has one of its own, else the switch of every
// card.
support::Result<std::optional<std::string>> readSwitch(const std::string& dir,
                                                       std::string_view name, int card) {
  if (card > 0) {
    // For card 3 this is "drive3." followed by the switch name. A card number of 0 skips this step
    // and reads just the shared switch.
    auto own = readSwitchFile(dir, fmt::format("drive{}.{}", card, name));
    // Returns early on an error as well as on a value, so a broken switch of the card's own is not
    // hidden by the shared one.
    if (!own || *own)
      return own;
  }
  return readSwitchFile(dir, std::string(name));
}

// Built on the platform's own error code, so that callers can treat it like the loss of a real
// device. Reads, writes and syncs of a pulled card all return it.
Error noDevice(const std::string& path, std::string_view op) {
#ifdef _WIN32
  return support::pathError(std::string(op), path, support::windowsError(1167));
#else
  return support::pathError(std::string(op), path, support::errnoError(ENODEV));
#endif
}

// A whole decimal number from `low` to `high` in the switch `name`.
support::Result<std::int64_t> switchNumber(std::string_view name, const std::string& text,
                                           std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 but ends early and
  // is refused. Empty text, a leading plus sign and numbers too large for 64 bits are refused as
  // well. Both bounds are allowed values.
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

// A card file that tells the identity its disk list gives it, as a real card tells its serial.
class simCard : public writer::Target, public writer::offliner, public writer::identified {
 public:
  simCard(std::unique_ptr<writer::Target> file, std::string path, faults f, std::string identity)
      : file_(std::move(file)),
        path_(std::move(path)),
        faults_(f),
        identity_(std::move(identity)) {}

  support::Result<std::string> identity() override { return identity_; }

  Error Close() override { return file_->Close(); }
  Error DropCache() override { return file_->DropCache(); }
  // Reads never pull the card themselves; they fail once a write has done so.
  writer::IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    if (pulled_)
      return {0, noDevice(path_, "read")};
    if (faults_.wrapAt)
      return wrapped(buffer, offset, [&](auto piece, auto at) { return file_->ReadAt(piece, at); });
    return file_->ReadAt(buffer, offset);
  }
  // Gives the file's full size even when the card wraps earlier, so the smaller real capacity
  // shows only in the data read back.
  support::Result<std::int64_t> Size() override { return file_->Size(); }
  Error Sync() override { return pulled_ ? noDevice(path_, "sync") : file_->Sync(); }

  // The order of the checks counts. The delay comes first and so slows failing writes too, and a
  // pulled card fails before denyOnce is looked at, which leaves that fault unspent.
  writer::IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    if (faults_.slow.count() > 0)
      std::this_thread::sleep_for(faults_.slow);
    // Trips when a write would reach past the limit. With the limit at 4096, a write of 4096 bytes
    // at 0 passes and the next one at 4096 fails as a whole, as does every later write, wherever
    // it lands.
    if (faults_.pulledAt && *faults_.pulledAt < offset + static_cast<std::int64_t>(buffer.size()))
      pulled_ = true;
    if (pulled_)
      return {0, noDevice(path_, "write")};
    // The exchange clears the flag, so exactly one write is denied and a retry goes through.
    if (std::exchange(faults_.denyOnce, false))
      return {0, support::pathError("write", path_, accessDenied())};
    // Fails each write that covers the byte, and goes on doing so. With byte 5000 and writes of
    // 4096 bytes, the one at 4096 fails while those at 0 and 8192 pass.
    if (faults_.failAt && *faults_.failAt >= offset &&
        *faults_.failAt < offset + static_cast<std::int64_t>(buffer.size())) {
      return {0, support::pathError("write", path_,
                                    support::errorf(fmt::format("simulated I/O error at byte {}",
                                                                *faults_.failAt)))};
    }
    if (faults_.wrapAt)
      return wrapped(buffer, offset,
                     [&](auto piece, auto at) { return file_->WriteAt(piece, at); });
    return file_->WriteAt(buffer, offset);
  }

  // Only remembers the flag and returns the previous one, so the caller can put it back; the file
  // is not touched.
  state setOffline(bool offline) override { return {std::exchange(offline_, offline), nullptr}; }

 private:
  // The transfer in pieces that each end at the card's real end, from offsets taken modulo it.
  template <typename Bytes, typename Transfer>
  writer::IoResult wrapped(std::span<Bytes> buffer, std::int64_t offset, Transfer transfer) {
    // Never zero here, since readFaults demands at least one sector; the modulo below relies on
    // that.
    const std::int64_t holds = *faults_.wrapAt;
    std::size_t done = 0;
    while (done < buffer.size()) {
      // With a real size of 4096, a transfer of 4096 bytes at 2048 is split in two: 2048 bytes at
      // 2048, then 2048 bytes at 0, over what was written there first.
      std::int64_t at = (offset + static_cast<std::int64_t>(done)) % holds;
      std::size_t size = std::min(buffer.size() - done, static_cast<std::size_t>(holds - at));
      writer::IoResult piece = transfer(buffer.subspan(done, size), at);
      // Counted before the error is looked at, so the caller learns how much went through even
      // when the piece failed.
      done += piece.count;
      // The end of the data is not passed on as an error. If it left the piece short, the check
      // below ends the loop, which also keeps a transfer that makes no progress from running
      // forever.
      if (piece.err && !support::is(piece.err, writer::endOfData))
        return {done, piece.err};
      if (piece.count < size)
        break;
    }
    return {done, nullptr};
  }

  std::unique_ptr<writer::Target> file_;
  std::string path_;
  faults faults_;
  std::string identity_;
  bool offline_ = false;
  // Set by WriteAt and never cleared: a pulled card stays gone until it is opened again.
  bool pulled_ = false;
};

}  // namespace

support::Result<faults> readFaults(const std::string& dir, int card) {
  faults f;
  auto failAt = readSwitch(dir, failWriteSwitch, card);
  auto pulledAt = readSwitch(dir, pulledSwitch, card);
  auto wrapAt = readSwitch(dir, wrapSwitch, card);
  auto denyOnce = readSwitch(dir, denyOnceSwitch, card);
  auto slow = readSwitch(dir, slowSwitch, card);
  // Verifying reads the image, not a card, so only the shared switch applies.
  auto slowVerify = readSwitch(dir, slowVerifySwitch, 0);
  // All results are checked here because the loops below dereference them without asking again.
  for (const auto* read : {&failAt, &pulledAt, &wrapAt, &denyOnce, &slow, &slowVerify}) {
    if (!*read)
      return support::fail(read->error());
  }
  for (auto [name, text, offset] : {std::tuple(failWriteSwitch, &*failAt, &f.failAt),
                                    std::tuple(pulledSwitch, &*pulledAt, &f.pulledAt),
                                    std::tuple(wrapSwitch, &*wrapAt, &f.wrapAt)}) {
    // A switch that is off leaves its fault unset.
    if (!*text)
      continue;
    // A card that wraps around holds a sector at least.
    std::int64_t least = name == wrapSwitch ? writer::sectorSize : 0;
    auto number = switchNumber(name, **text, least, INT64_MAX);
    if (!number)
      return support::fail(number.error());
    *offset = *number;
  }
  // Only the presence of the switch counts; its text is not parsed.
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

support::Result<std::unique_ptr<writer::Target>> openCard(const std::string& path, const faults& f,
                                                          const std::string& identity) {
  auto file = writer::openFileTarget(path);
  if (!file)
    return file;
  // The card takes its own copy of the faults, so a spent denyOnce does not change the caller's
  // set.
  return std::make_unique<simCard>(std::move(*file), path, f, identity);
}

// Opens nothing: each call hands out a new number as the handle, whatever the volume.
support::Result<writer::volumeHandle> listedVolumes::Open(const std::string&) {
  return ++last_;
}

support::Result<std::vector<std::string>> listedVolumes::Volumes(int number) {
  auto disks = disks_->All();
  if (!disks)
    return support::fail(disks.error());
  std::vector<std::string> volumes;
  // Must be spelled exactly as in the disk list. If drive 3 is listed with mount point "E:", the
  // result is \\.\E:, and a drive that is not listed has no volumes.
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
  // Made once and shared by every opening, so the handle numbers go on counting and do not repeat
  // from one card to the next.
  auto volumes = std::make_shared<listedVolumes>(disks);
  return [dir = std::move(dir), volumes,
          disks](const std::string& path) -> support::Result<std::unique_ptr<writer::Target>> {
    auto number = writer::diskNumberOf(path);
    if (!number)
      return support::fail(number.error());
    // Read anew at each opening, so a switch set while the program runs takes effect the next time
    // a card is opened.
    auto f = readFaults(dir, *number);
    if (!f)
      return support::fail(f.error());
    // The card tells the identity that the disk list gives it.
    std::string identity;
    // A list that cannot be read, or that lacks this disk, leaves the identity empty and does not
    // stop the opening.
    if (auto listed = disks->All()) {
      auto same = std::ranges::find(*listed, path, &disk::Device::Path);
      if (same != listed->end())
        identity = same->Identity;
    }
    const std::string file = cardFile(dir, *number);
    // The function passed in refers to local variables, so it may run only during this call.
    return writer::openHeld([&] { return openCard(file, *f, identity); }, volumes, *number, {});
  };
}

// Claims the same image file that cardOpener opens for this disk number, so claim and write meet
// on one file.
writer::Claimer cardClaimer(std::string dir) {
  return [dir = std::move(dir)](const std::string& path) -> support::Result<writer::deviceClaim> {
    auto number = writer::diskNumberOf(path);
    if (!number)
      return support::fail(number.error());
    return writer::claimDevice(cardFile(dir, *number));
  };
}

}  // namespace kelvane::sim
