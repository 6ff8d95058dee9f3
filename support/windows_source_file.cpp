/*
 * Opens a file for reading and answers status queries and positioned reads through one Win32
 * handle. The handle is stored as an integer, converted back for each system call, and closed by
 * the destructor unless it is marked invalid. Each read carries its own offset, so reads do not
 * depend on one another.
 */
#include <windows.h>

#include <algorithm>

#include "support/source_file.h"
#include "support/text.h"

namespace kelvane::support {
namespace {

HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Result<SourceFile> SourceFile::open(const std::string& path) {
  // Backup semantics let a directory open, so that it is refused by its status.
  HANDLE handle =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(pathError("open", path, lastSystemError()));
  }
  return SourceFile(reinterpret_cast<std::intptr_t>(handle), path);
}

Result<SourceFile::Status> SourceFile::status() const {
  // A pipe or console has no disk file information, so it gets a default Status instead of an
  // error.
  if (::GetFileType(asHandle(handle_)) != FILE_TYPE_DISK)
    return Status{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(asHandle(handle_), &info)) {
    return fail(pathError("stat", path_, lastSystemError()));
  }
  constexpr DWORD irregular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  // The high half is widened before the shift: high 1 and low 0 give 4294967296.
  return Status{.regular = (info.dwFileAttributes & irregular) == 0,
                .size = static_cast<std::int64_t>(
                    (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow)};
}

Result<std::size_t> SourceFile::readAt(std::uint8_t* buffer, std::size_t size,
                                       std::int64_t offset) const {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and larger requests come
  // back short.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  if (!::ReadFile(asHandle(handle_), buffer, want, &got, &at)) {
    // A positioned read starting at or past the end fails with this code; callers get a count of 0
    // instead.
    if (::GetLastError() == ERROR_HANDLE_EOF)
      return 0;
    return fail(pathError("read", path_, lastSystemError()));
  }
  return got;
}

SourceFile::~SourceFile() {
  if (handle_ != invalid)
    ::CloseHandle(asHandle(handle_));
}

}  // namespace kelvane::support
