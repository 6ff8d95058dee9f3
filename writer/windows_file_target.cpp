/*
 * Opens an existing regular file as a target whose size comes from the file system. openFileTarget
 * filters by path attributes, opens the file, then checks the opened handle itself; reads, writes,
 * flush and close are inherited from windowsHandleTarget.
 */
#include "support/text.h"
#include "writer/file_target.h"
#include "writer/windows_handle.h"

namespace kelvane::writer {
namespace {

class windowsFileTarget : public windowsHandleTarget {
 public:
  using windowsHandleTarget::windowsHandleTarget;

  support::Result<std::int64_t> Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle(), &size)) {
      DWORD code = GetLastError();
      return support::fail(support::pathError("stat", path(), support::windowsError(code)));
    }
    return static_cast<std::int64_t>(size.QuadPart);
  }
};

}  // namespace

support::Result<std::unique_ptr<Target>> openFileTarget(const std::string& path) {
  auto notRegular = [&] {
    return support::fail(support::pathError("open", path, support::errorf("not a regular file")));
  };
  // Device paths have no file attributes, so a device is refused before it is opened.
  DWORD attributes = GetFileAttributesW(support::widen(path).c_str());
  // Tested before the mask below: this value has all bits set and would pass for a directory.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    return support::fail(support::pathError("open", path, support::windowsError(code)));
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return notRegular();
  auto h = openReadWrite(path, FILE_ATTRIBUTE_NORMAL);
  if (!h)
    return support::fail(h.error());
  auto target = std::make_unique<windowsFileTarget>(*h, path);
  // A handle that answers the length query is a disk or volume, so success there means refusal.
  // The target already owns the handle, and its destructor closes it.
  if (GetFileType(*h) != FILE_TYPE_DISK || diskLength(*h))
    return notRegular();
  return target;
}

}  // namespace kelvane::writer
