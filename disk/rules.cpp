// The safety rules: which disks may be offered, written and confirmed.
#include <algorithm>

#include <fmt/format.h>

#include "disk/device.h"
#include "support/text.h"

#ifndef _WIN32
#include "disk/linux.h"
#endif

namespace kelvane::disk {
namespace {

using support::Error;
using support::errorf;
using support::fail;

// Copies path and model into the error, so the refusal stays readable after the device record is
// gone.
Error refuse(const Device& device, Reason reason, std::string detail = "") {
  return std::make_shared<RefusedError>(device.Path, device.Model, reason, std::move(detail));
}

// Keeps the path as the caller typed it and leaves the model empty, since no enumerated record
// stands behind it.
Error notEnumerated(std::string_view path, std::string detail) {
  return std::make_shared<RefusedError>(std::string(path), "", Reason::notEnumerated,
                                        std::move(detail));
}

// Both canonical forms fold whatever may differ, the Windows one letter case too.
bool samePath(std::string_view a, std::string_view b) {
  return canonicalPath(a) == canonicalPath(b);
}

// The common start of List and Resolve: a list that can be trusted, sorted by path.
support::Result<std::vector<Device>> all(Enumerator* enumerator) {
  // Must come before the call through the pointer; List and Resolve pass a null enumerator
  // straight on to here.
  if (enumerator == nullptr)
    return fail(errorf("no enumerator for this platform"));
  auto devices = enumerator->All();
  if (!devices)
    return fail(support::wrap(devices.error(), "cannot enumerate disks"));
  if (devices->empty()) {
    return fail(errorf(
        "cannot enumerate disks: the platform reported no disks at all, not even the system disk"));
  }
  // A list without a system disk means detection failed, and then a system disk could pass as an
  // ordinary one. More than one system disk is accepted.
  if (std::ranges::none_of(*devices, &Device::System)) {
    return fail(errorf("enumeration did not identify the system disk; refusing to trust it"));
  }
  // Byte order, so disk 10 sorts before disk 2; paths are unique, so the order is fixed.
  std::vector<Device> sorted = std::move(*devices);
  std::ranges::sort(sorted, {}, &Device::Path);
  // Two records for one disk would leave open which of them describes it.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Compares every pair, because two spellings of one disk need not be neighbours after a
    // byte-order sort: "physicaldrive01" and "\\.\PhysicalDrive1" name the same disk but sort far
    // apart.
    for (std::size_t j = i + 1; j < sorted.size(); ++j) {
      if (samePath(sorted[i].Path, sorted[j].Path)) {
        return fail(errorf(fmt::format(
            "enumeration reported the disk {} twice; refusing to trust it", sorted[i].Path)));
      }
    }
  }
  return sorted;
}

}  // namespace

std::string_view reasonText(Reason reason) {
  switch (reason) {
    case Reason::system:
      return "holds the running system (or that could not be ruled out)";
    case Reason::virtualDevice:
      return "virtual or non-disk device";
    case Reason::notRemovable:
      return "not removable media";
    case Reason::noMedium:
      return "no medium inserted (size is 0)";
    case Reason::writeProtected:
      return "medium is write protected";
    case Reason::mounted:
      return "has mounted volumes; eject or unmount them first";
    case Reason::notEnumerated:
      return "not a whole disk this system enumerates";
  }
  // Reached only for a value that matches none of the cases above.
  return "refused";
}

std::string RefusedError::message() const {
  std::string text = "refused " + Path;
  if (!Model.empty())
    text += " (" + Model + ")";
  text += ": ";
  text += reasonText(Reason);
  if (!Detail.empty())
    text += ": " + Detail;
  return text;
}

std::string Device::ConfirmString() const {
  return fmt::format("{}:{}", Model, Size);
}

// Returns null for an eligible disk, otherwise the first reason that applies, so the order decides
// what the user reads. The system check leads: a read-only system disk is refused as the system
// disk. Removability comes before size, so a fixed disk of size 0 is "not removable media", not
// "no medium". Mounted volumes are left to Writable.
Error Eligible(const Device& device) {
  if (device.System)
    return refuse(device, Reason::system, device.SystemBecause);
  if (device.Virtual)
    return refuse(device, Reason::virtualDevice);
  if (!device.Removable)
    return refuse(device, Reason::notRemovable, device.BuiltInBecause);
  // Also catches negative sizes, as Size is signed.
  if (device.Size < 1)
    return refuse(device, Reason::noMedium);
  if (device.ReadOnly)
    return refuse(device, Reason::writeProtected);
  return nullptr;
}

// Adds the mounted-volume rule to those of Eligible. UnmountedByWriter waives only this last rule,
// never the earlier ones.
Error Writable(const Device& device) {
  if (Error refused = Eligible(device))
    return refused;
  if (device.MountPoints.empty() || device.UnmountedByWriter)
    return nullptr;
  return refuse(device, Reason::mounted, fmt::format("{}", fmt::join(device.MountPoints, ", ")));
}

support::Result<std::vector<Device>> List(Enumerator* enumerator) {
  auto devices = all(enumerator);
  if (!devices)
    return fail(devices.error());
  // Filters with Eligible, not Writable, so cards with mounted volumes stay in the list. Erasing
  // keeps the sorted order.
  std::erase_if(*devices, [](const Device& device) { return Eligible(device) != nullptr; });
  return devices;
}

// Turns a path in whatever spelling into the enumerated record, which carries the enumerator's
// spelling. An ineligible disk fails with its own reason, an unknown one as notEnumerated. A
// failed enumeration is passed on as a plain error, not as a RefusedError.
support::Result<Device> Resolve(Enumerator* enumerator, std::string_view path) {
  // Checked first, so a blank path costs no enumeration.
  if (support::trimSpace(path).empty())
    return fail(notEnumerated(path, "empty path"));
  auto devices = all(enumerator);
  if (!devices)
    return fail(devices.error());
  for (const auto& device : *devices) {
    // At most one record can match, because all() rejects lists that hold two spellings of one
    // disk.
    if (!samePath(device.Path, path))
      continue;
    if (Error refused = Eligible(device))
      return fail(refused);
    return device;
  }
  return fail(notEnumerated(path, ""));
}

std::string canonicalPath(std::string_view path) {
#ifdef _WIN32
  return windowsCanonical(path);
#else
  // Linux disks are /dev paths. Other text keeps the Windows spelling rules: the simulated
  // computer of the demo and the browser tests has "\\.\PhysicalDriveN" disks.
  if (support::trimSpace(path).starts_with('/'))
    return linuxCanonical(path);
  return windowsCanonical(path);
#endif
}

// Tells whether two records, taken at different times for instance, describe the same disk with
// the same medium. Bus, mount points and write protection may differ. Identities count only when
// both are set, so a record without one matches on path, size and model alone.
bool Same(const Device& a, const Device& b) {
  bool sameMedium = a.Identity.empty() || b.Identity.empty() || a.Identity == b.Identity;
  return samePath(a.Path, b.Path) && a.Size == b.Size && a.Model == b.Model && sameMedium;
}

// Accepts only the exact text of ConfirmString and returns null for it. The mismatch flag is true
// when a well-formed text names another model or size, and false when the text has no colon or the
// device has no model.
Error Confirm(std::string_view typed, const Device& device) {
  auto refuse = [&](bool mismatch, std::string message) {
    return std::make_shared<ConfirmError>(device.Path, std::string(typed), mismatch,
                                          std::move(message));
  };
  // Without this check, ":2048" would confirm a nameless disk of 2048 bytes, although it names
  // nothing.
  if (device.Model.empty()) {
    return refuse(
        false, fmt::format("device {} reports no model, so it cannot be confirmed", device.Path));
  }
  // The last colon splits, so a model that contains colons is confirmed whole.
  auto colon = typed.rfind(':');
  if (colon == typed.npos) {
    return refuse(false, fmt::format("confirmation {} is not \"<model>:<size in bytes>\"",
                                     support::quote(typed)));
  }
  // "SD:Card:v2:2048" splits into the model "SD:Card:v2" and the size "2048".
  std::string_view model = typed.substr(0, colon);
  std::string_view size = typed.substr(colon + 1);
  if (model != device.Model) {
    return refuse(true, fmt::format("confirmation model {} does not match the model of {}",
                                    support::quote(model), device.Path));
  }
  // Compares text, not numbers, so a leading zero, a plus sign, digit grouping or a trailing space
  // is a mismatch, and no parsing can overflow.
  if (size != fmt::format("{}", device.Size)) {
    return refuse(true, fmt::format("confirmation size {} does not match the exact size of {} in "
                                    "bytes",
                                    support::quote(size), device.Path));
  }
  return nullptr;
}

}  // namespace kelvane::disk
