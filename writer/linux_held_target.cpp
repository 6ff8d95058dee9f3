// The held card on Linux. The exclusive open keeps the system away from the disk by itself: no
// partition can be mounted while it lasts, so unlike on Windows nothing is locked, nothing
// appears during the write, and only the mounts that were there before are taken away.
#include <fmt/format.h>

#include "writer/linux_device.h"
#include "writer/linux_disk.h"

namespace kelvane::writer {
namespace {

using support::Error;

class linuxHeld : public Target, public headLastTarget, public identified {
 public:
  linuxHeld(std::unique_ptr<Target> drive, noteSink onNote)
      : drive_(std::move(drive)), onNote_(std::move(onNote)) {}

  Error Close() override { return drive_->Close(); }
  Error DropCache() override { return drive_->DropCache(); }
  // The system learns the new partitions, which stay unmounted while the disk is held.
  void HeadWritten() override {
    if (auto* scan = dynamic_cast<rescanner*>(drive_.get())) {
      if (Error err = scan->rescan())
        onNote_(support::wrap(err, "the system could not read the new partition table"));
    }
  }
  support::Result<std::string> identity() override { return identityOf(*drive_); }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return drive_->ReadAt(buffer, offset);
  }
  support::Result<std::int64_t> Size() override { return drive_->Size(); }
  Error Sync() override { return drive_->Sync(); }
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    return drive_->WriteAt(buffer, offset);
  }

 private:
  std::unique_ptr<Target> drive_;
  noteSink onNote_;
};

Error nothingWritten(const Error& err) {
  return support::withCause(err->message() + "; nothing was written", err);
}

}  // namespace

Opener OpenDeviceNoting(noteSink onNote) {
  if (!onNote)
    onNote = [](const Error&) {};
  return [onNote](const std::string& path) -> support::Result<std::unique_ptr<Target>> {
    auto disk = findLinuxDisk(path);
    if (!disk)
      return support::fail(disk.error());
    auto unmounted = unmountDisk(*disk);
    if (!unmounted)
      return support::fail(nothingWritten(unmounted.error()));
    for (const auto& m : *unmounted) {
      onNote(support::errorf(fmt::format("unmounted {} ({}) for the write", m.point, m.source)));
    }
    auto drive = openLinuxDevice(path);
    if (!drive) {
      return support::fail(support::isNotFound(drive.error()) ? drive.error()
                                                              : nothingWritten(drive.error()));
    }
    return std::make_unique<linuxHeld>(std::move(*drive), onNote);
  };
}

support::Result<std::unique_ptr<Target>> OpenDevice(const std::string& path) {
  return OpenDeviceNoting({})(path);
}

}  // namespace kelvane::writer
