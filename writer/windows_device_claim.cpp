#include "writer/device_claim.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "support/text.h"

namespace kelvane::writer {
namespace {

// The full path in upper case, as the file system compares names; a device path stays itself.
support::Result<std::string> fullUpperPath(const std::string& path) {
  const std::wstring wide = support::widen(path);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  if (length != 0)
    length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) {
    DWORD code = GetLastError();
    return support::fail(support::pathError("claim", path, support::windowsError(code)));
  }
  full.resize(length);
  CharUpperBuffW(full.data(), length);
  return support::narrow(full);
}

}  // namespace

void deviceClaim::release() {
  if (handle_ != none)
    CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, none)));
}

support::Result<deviceClaim> claimOnce(const std::string& path) {
  auto full = fullUpperPath(path);
  if (!full)
    return support::fail(full.error());
  // Not inheritable: a child must not keep the claim after the writer ended. Another claim on
  // the card opens the same mutex and learns that it was there already.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, support::widen(windowsClaimName(*full)).c_str());
  DWORD code = GetLastError();
  if (mutex == nullptr)
    return support::fail(support::pathError("claim", path, support::windowsError(code)));
  deviceClaim claim(reinterpret_cast<std::intptr_t>(mutex));
  if (code == ERROR_ALREADY_EXISTS)
    return support::fail(std::make_shared<ClaimedError>(path, true));
  return claim;
}

}  // namespace kelvane::writer
