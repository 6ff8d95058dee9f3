// The job folder on Windows, where reparse points (junctions, symbolic links, mount points) take
// the place of links: none may lie on the folder's path, and every file is opened without
// following one and must, by the path the system resolved for it, lie inside the folder.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <utility>

#include <fmt/format.h>

#include "app/elevated/job_folder.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

using support::fail;
using support::pathError;

HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Closes a handle unless it was handed on.
struct ownedHandle {
  HANDLE h;
  ~ownedHandle() {
    if (h != INVALID_HANDLE_VALUE)
      ::CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

support::Result<std::string> finalPath(HANDLE handle, const std::string& path) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                               FILE_NAME_NORMALIZED);
    if (length == 0)
      return fail(pathError("resolve", path, support::lastSystemError()));
    if (length < name.size()) {
      name.resize(length);
      return support::narrow(name);
    }
    name.resize(length);
  }
}

// The attributes of an open handle, or why not.
support::Result<BY_HANDLE_FILE_INFORMATION> infoOf(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info))
    return fail(pathError("stat", path, support::lastSystemError()));
  return info;
}

// Whatever serves a file the writer opens (a pipe, a share) may learn who opens it, but never act
// with the writer's rights.
constexpr DWORD noImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Whether another program may write a file while it is open here.
enum class writing { denied, shared };

// Opens `path` without following a reparse point at its end; refuses anything but a regular
// file, and a file whose resolved path is not inside `folderFinal` when that is given.
support::Result<support::SourceFile> openRegular(const std::string& path,
                                                 const std::string& folderFinal, writing others) {
  // Denied: no other program may write the file while the writer holds it, and one that has it
  // open for writing already makes the open fail. The write still proves every chunk it reads:
  // this only refuses early, and more clearly.
  const DWORD sharing = FILE_SHARE_READ | (others == writing::shared ? FILE_SHARE_WRITE : 0);
  ownedHandle file{::CreateFileW(support::widen(path).c_str(), GENERIC_READ, sharing, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                     FILE_FLAG_SEQUENTIAL_SCAN | noImpersonation,
                                 nullptr)};
  if (file.h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    return fail(pathError(
        "open", path,
        support::errorf("another program has it open for writing; close it and try again")));
  }
  if (file.h == INVALID_HANDLE_VALUE)
    return fail(pathError("open", path, support::lastSystemError()));
  auto info = infoOf(file.h, path);
  if (!info)
    return fail(info.error());
  constexpr DWORD irregular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  if (::GetFileType(file.h) != FILE_TYPE_DISK || (info->dwFileAttributes & irregular) != 0)
    return fail(std::make_shared<notRegularError>(path));
  if (!folderFinal.empty()) {
    auto resolved = finalPath(file.h, path);
    if (!resolved)
      return fail(resolved.error());
    if (!windowsInside(folderFinal, *resolved)) {
      return fail(pathError(
          "open", path,
          support::errorf(fmt::format("resolves to {}, outside the job folder", *resolved))));
    }
  }
  return support::SourceFile::adopt(reinterpret_cast<std::intptr_t>(file.release()), path);
}

// A refusal when `dir`, or a folder above it, is missing or a reparse point.
support::Error reparseOnPath(const std::string& dir) {
  for (const auto& step : windowsAncestors(dir)) {
    DWORD attributes = ::GetFileAttributesW(support::widen(step).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return folderRefusal(dir, "cannot be opened: " +
                                    pathError("stat", step, support::lastSystemError())->message());
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return folderRefusal(dir, fmt::format("is reached through a reparse point ({})", step));
  }
  return nullptr;
}

}  // namespace

support::Result<invokingUser> thisInvokingUser() {
  return invokingUser{};
}

support::Error actFor(const invokingUser&) {
  return nullptr;
}

bool actsForUser() {
  return false;
}

support::Error withOwnRights(const std::function<void()>& work) {
  work();
  return nullptr;
}

bool userFilePath(const std::string& path) {
  return windowsDrivePath(path);
}

support::Result<support::SourceFile> openRegularFile(const std::string& path) {
  // A status file is read while its writer appends to it.
  return openRegular(path, "", writing::shared);
}

support::Result<jobFolder> jobFolder::open(const std::string& dir, const invokingUser& user) {
  if (auto refusal = reparseOnPath(dir))
    return fail(refusal);
  // Without FILE_SHARE_DELETE nobody can rename or remove the folder while the writer holds it,
  // so its path keeps naming this folder; the path is checked again once it is held, for a
  // folder above it swapped for a junction in the meantime.
  ownedHandle folder{::CreateFileW(
      support::widen(dir).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (folder.h == INVALID_HANDLE_VALUE) {
    return fail(folderRefusal(
        dir, "cannot be opened: " + pathError("open", dir, support::lastSystemError())->message()));
  }
  if (auto refusal = reparseOnPath(dir))
    return fail(refusal);
  auto info = infoOf(folder.h, dir);
  if (!info)
    return fail(folderRefusal(dir, "cannot be examined: " + info.error()->message()));
  if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(folderRefusal(dir, "is a reparse point"));
  if (!(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(folderRefusal(dir, "is not a folder"));
  auto resolved = finalPath(folder.h, dir);
  if (!resolved)
    return fail(folderRefusal(dir, "cannot be resolved: " + resolved.error()->message()));
  return jobFolder(reinterpret_cast<std::intptr_t>(folder.release()), dir, user, {}, *resolved);
}

jobFolder::~jobFolder() {
  if (handle_ != invalid)
    ::CloseHandle(asHandle(handle_));
}

support::Result<support::File> jobFolder::create(std::string_view name, int permissions) const {
  const std::string path = pathOf(name);
  (void)permissions;  // the folder's own permissions, private to the user, apply
  ownedHandle file{::CreateFileW(support::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE)
    return fail(pathError("open", path, support::lastSystemError()));
  auto resolved = finalPath(file.h, path);
  if (!resolved)
    return fail(resolved.error());
  if (!windowsInside(finalPath_, *resolved)) {
    return fail(pathError(
        "open", path,
        support::errorf(fmt::format("resolves to {}, outside the job folder", *resolved))));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.h), _O_WRONLY | _O_BINARY);
  if (fd < 0)
    return fail(pathError("open", path, support::errorf("no descriptor for the file")));
  file.release();
  return support::File::adopt(fd, path);
}

bool jobFolder::has(std::string_view name) const {
  return ::GetFileAttributesW(support::widen(pathOf(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

support::Result<support::SourceFile> jobFolder::openFile(std::string_view name) const {
  return openRegular(pathOf(name), finalPath_, writing::denied);
}

support::Result<support::SourceFile> jobFolder::openUserFile(const std::string& path) const {
  return openRegular(path, "", writing::denied);
}

}  // namespace kelvane::app
