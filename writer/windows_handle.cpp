/*
 * Turns positional reads and writes of any span length into a series of ReadFile and WriteFile
 * calls, and system failures into errors. Each transfer carries its own offset in an OVERLAPPED,
 * so none depends on where the last one ended. The object owns its handle until Close or the
 * destructor gives it up.
 */
#include "writer/windows_handle.h"

#include <algorithm>
#include <utility>

#include "support/text.h"

namespace kelvane::writer {
namespace {

constexpr DWORD ioctlDiskGetLengthInfo = 0x7405C;
static_assert(ioctlDiskGetLengthInfo == IOCTL_DISK_GET_LENGTH_INFO);

struct getLengthInformation {
  LARGE_INTEGER Length;
};
static_assert(sizeof(getLengthInformation) == 8);

// ReadFile and WriteFile take at most a DWORD of bytes; stay well below.
constexpr std::size_t maxTransfer = 1u << 30;

// Splits the offset into two 32-bit halves: 6 GiB (0x180000000) gives OffsetHigh 1 and Offset
// 0x80000000.
OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED position{};
  auto value = static_cast<std::uint64_t>(offset);
  position.Offset = static_cast<DWORD>(value);
  position.OffsetHigh = static_cast<DWORD>(value >> 32);
  return position;
}

// "op path: cause" with the system error `code` as cause.
support::Error failed(const char* op, const std::string& path, DWORD code) {
  return support::pathError(op, path, support::windowsError(code));
}

}  // namespace

windowsHandleTarget::~windowsHandleTarget() {
  if (h_ != INVALID_HANDLE_VALUE)
    CloseHandle(h_);
}

support::Error windowsHandleTarget::Close() {
  // Taken out before CloseHandle, so that even after a failed close the destructor does not close
  // the handle again, and a second Close reports an error.
  HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) {
    return support::pathError("close", path_, support::errorf("already closed"));
  }
  if (!CloseHandle(h))
    return failed("close", path_, GetLastError());
  return nullptr;
}

IoResult windowsHandleTarget::ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) {
  IoResult result;
  while (result.count < buffer.size()) {
    // Limited before the cast, as 4 GiB left would otherwise become 0. A buffer of 2.5 GiB goes in
    // transfers of 1, 1 and 0.5 GiB.
    auto want = static_cast<DWORD>(std::min(buffer.size() - result.count, maxTransfer));
    OVERLAPPED position = at(offset + static_cast<std::int64_t>(result.count));
    DWORD got = 0;
    if (!ReadFile(h_, buffer.data() + result.count, want, &got, &position)) {
      DWORD code = GetLastError();
      // With an explicit offset, a read that starts at the end of a file fails with this code
      // instead of giving 0 bytes; both become endOfData. The bytes read before it stay in the
      // count, which is then short of the buffer.
      result.err = code == ERROR_HANDLE_EOF ? endOfData : failed("read", path_, code);
      break;
    }
    if (got == 0) {
      result.err = endOfData;
      break;
    }
    result.count += got;
  }
  return result;
}

support::Error windowsHandleTarget::Sync() {
  if (!FlushFileBuffers(h_))
    return failed("sync", path_, GetLastError());
  return nullptr;
}

IoResult windowsHandleTarget::WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) {
  IoResult result;
  while (result.count < buffer.size()) {
    auto want = static_cast<DWORD>(std::min(buffer.size() - result.count, maxTransfer));
    OVERLAPPED position = at(offset + static_cast<std::int64_t>(result.count));
    DWORD wrote = 0;
    if (!WriteFile(h_, buffer.data() + result.count, want, &wrote, &position)) {
      result.err = failed("write", path_, GetLastError());
      break;
    }
    if (wrote == 0)
      break;  // no progress: the caller sees a short count
    result.count += wrote;
  }
  return result;
}

support::Result<HANDLE> openReadWrite(const std::string& path, DWORD flags) {
  // c_str() would end at the NUL, and a shorter path than the one given would be opened.
  if (path.find('\0') != std::string::npos) {
    return support::fail(support::errorf("invalid argument: the path holds a NUL character"));
  }
  HANDLE h =
      CreateFileW(support::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return support::fail(failed("open", path, GetLastError()));
  }
  return h;
}

support::Result<std::int64_t> diskLength(HANDLE h) {
  getLengthInformation info{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, ioctlDiskGetLengthInfo, nullptr, 0, &info, sizeof info, &returned,
                       nullptr)) {
    return support::fail(lastErrorText("IOCTL_DISK_GET_LENGTH_INFO"));
  }
  return static_cast<std::int64_t>(info.Length.QuadPart);
}

support::Error lastErrorText(const char* what) {
  // Read before any string is built, since other system calls may replace the thread's last error.
  // Callers must likewise call this straight after the failure.
  DWORD code = GetLastError();
  return support::errorf(std::string(what) + ": " + support::windowsError(code)->message());
}

}  // namespace kelvane::writer
