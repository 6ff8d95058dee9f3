// A target over an open Windows file handle (a physical drive or a file): positional reads and
// writes that repeat partial transfers, flush and close. Size is the kind's own.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "writer/target.h"

namespace kelvane::writer {

class windowsHandleTarget : public Target {
 public:
  windowsHandleTarget(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~windowsHandleTarget() override;
  windowsHandleTarget(const windowsHandleTarget&) = delete;
  windowsHandleTarget& operator=(const windowsHandleTarget&) = delete;

  support::Error Close() override;
  // The handle is not opened without buffering, so there is no cache of the writer's own.
  support::Error DropCache() override { return nullptr; }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override;
  support::Error Sync() override;
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override;

 protected:
  HANDLE handle() const { return h_; }
  const std::string& path() const { return path_; }

 private:
  HANDLE h_;
  std::string path_;
};

// CreateFileW for reading and writing, shared with other readers and writers, of something that
// exists, with the path exactly as given. Failures are path errors "open PATH: cause", with
// the system error as cause.
support::Result<HANDLE> openReadWrite(const std::string& path, DWORD flags);

// The length of the disk or volume behind `h` (IOCTL_DISK_GET_LENGTH_INFO); files have none.
support::Result<std::int64_t> diskLength(HANDLE h);

// The system error of the last failed call, as the text of `what` ("WHAT: message").
support::Error lastErrorText(const char* what);

}  // namespace kelvane::writer
