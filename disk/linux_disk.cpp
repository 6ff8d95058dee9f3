// The facts of one whole disk that sysfs tells: its path, size, model, bus, whether it is a card,
// a virtual device or read-only; and the canonical spelling of Linux device paths.
#include <algorithm>
#include <array>
#include <charconv>
#include <ranges>

#include <fmt/format.h>

#include "disk/linux.h"
#include "disk/linux_sysfs.h"
#include "support/files.h"
#include "support/text.h"

namespace kelvane::disk {
namespace {

namespace fs = std::filesystem;
using support::errorf;
using support::fail;
using support::Result;

// Devices that live in memory or on other devices rather than being disks of their own.
constexpr std::array<std::string_view, 6> virtualPrefixes = {"loop", "zram", "ram",
                                                             "dm-",  "md",   "nbd"};

// Sizes above this (in bytes) are not believed.
constexpr std::uint64_t largestPlausibleSize = std::uint64_t{1} << 62;

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool numbered(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && digits(name.substr(prefix.size()));
}

Result<bool> flag(const fs::path& file) {
  auto text = sysBlocks::required(file);
  if (!text)
    return fail(text.error());
  if (*text != "0" && *text != "1") {
    return fail(errorf(
        fmt::format("{}: {} is neither 0 nor 1", support::fromPath(file), support::quote(*text))));
  }
  return *text == "1";
}

Result<std::int64_t> sizeOf(const blockNode& disk) {
  fs::path file = disk.dir / "size";
  auto text = sysBlocks::required(file);
  if (!text)
    return fail(text.error());
  std::uint64_t sectors = 0;
  bool read = digits(*text) &&
              std::from_chars(text->data(), text->data() + text->size(), sectors).ec == std::errc();
  if (!read || sectors > largestPlausibleSize / 512) {
    return fail(errorf(fmt::format("{}: {} is not a size in 512-byte sectors",
                                   support::fromPath(file), support::quote(*text))));
  }
  return static_cast<std::int64_t>(sectors * 512);
}

// A memory card's product name; else the vendor and model of a disk that reports a model (the
// "vendor" of a virtio disk is only its bus's id).
Result<std::string> modelOf(const blockNode& disk, std::string_view bus) {
  auto text = [&](std::string_view name) -> Result<std::string> {
    auto value = sysBlocks::attribute(disk.dir / "device" / name);
    if (!value)
      return fail(value.error());
    return std::string(support::trimSpace(value->value_or("")));
  };
  if (bus == "sd" || bus == "mmc")
    return text("name");
  auto model = text("model");
  if (!model || model->empty())
    return model;
  auto vendor = text("vendor");
  if (!vendor)
    return vendor;
  return vendor->empty() ? *model : *vendor + " " + *model;
}

// Whether a value of hexadecimal fields such as "0x01 0x02" holds anything but zeros.
bool nonZero(std::string_view value) {
  for (auto field : std::views::split(value, ' ')) {
    std::string_view digits(field.begin(), field.end());
    if (digits.starts_with("0x"))
      digits.remove_prefix(2);
    if (digits.find_first_not_of('0') != digits.npos)
      return true;
  }
  return false;
}

// Whether a card of type MMC is an eMMC soldered to the board: it has boot or RPMB partitions
// beside its user area, or reports the wear estimates of eMMC 5.0 and later. The kernel shows
// those attributes for every MMC card, so only a non-zero estimate counts.
Result<bool> embedded(const blockNode& disk) {
  const fs::path card = disk.dir / "device";
  for (std::string_view part : {"boot0", "boot1", "rpmb"}) {
    const std::string name = disk.name + std::string(part);
    std::error_code code;
    if (fs::exists(fs::symlink_status(card / "block" / name, code)) ||
        fs::exists(fs::symlink_status(card / name, code))) {
      return true;
    }
  }
  for (std::string_view name : {"life_time", "pre_eol_info", "raw_rpmb_size_mult"}) {
    auto value = sysBlocks::attribute(card / name);
    if (!value)
      return fail(value.error());
    if (*value && nonZero(**value))
      return true;
  }
  return false;
}

// The serial of the USB device that the disk hangs on, found among the parents of its device:
// a USB device is the one with a vendor id.
Result<std::optional<std::string>> usbSerial(const fs::path& dir) {
  std::error_code code;
  fs::path at = fs::canonical(dir / "device", code);
  if (code)
    return std::nullopt;
  for (; at.has_relative_path() && at.filename() != "devices"; at = at.parent_path()) {
    if (fs::exists(at / "idVendor", code))
      return sysBlocks::attribute(at / "serial");
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> linuxIdentity(const fs::path& dir) {
  std::vector<std::string> facts;
  auto add = [&](std::string_view key, const Result<std::optional<std::string>>& value) {
    if (!value)
      return value.error();
    if (*value && !support::trimSpace(**value).empty())
      facts.push_back(fmt::format("{}={}", key, support::trimSpace(**value)));
    return support::Error();
  };
  auto cid = sysBlocks::attribute(dir / "device" / "cid");
  support::Error err = add("diskseq", sysBlocks::attribute(dir / "diskseq"));
  if (!err)
    err = cid && !*cid ? add("serial", sysBlocks::attribute(dir / "device" / "serial"))
                       : add("cid", cid);
  if (!err)
    err = add("usb-serial", usbSerial(dir));
  if (err)
    return fail(err);
  return fmt::format("{}", fmt::join(facts, ";"));
}

Result<Device> diskFacts(const blockNode& disk, const sysBlocks& blocks) {
  auto size = sizeOf(disk);
  auto readOnly = flag(disk.dir / "ro");
  auto removable = flag(disk.dir / "removable");
  auto type = sysBlocks::attribute(disk.dir / "device" / "type");
  if (!size)
    return fail(size.error());
  if (!readOnly)
    return fail(readOnly.error());
  if (!removable)
    return fail(removable.error());
  if (!type)
    return fail(type.error());
  Device device;
  device.Path = "/dev/" + disk.name;
  std::ranges::replace(device.Path, '!', '/');  // sysfs's spelling of cciss/c0d0
  device.Size = *size;
  device.Bus = linuxBus(blocks.devicePath(disk), type->value_or(""));
  auto model = modelOf(disk, device.Bus);
  if (!model)
    return fail(model.error());
  device.Model = std::move(*model);
  // An SD card or an MMC card that is no eMMC in a card slot; a USB disk (SCSI type 0) that says
  // its medium is removable.
  bool inSlot = (device.Bus == "sd" || device.Bus == "mmc") && numbered(disk.name, "mmcblk");
  bool builtIn = false;
  if (inSlot && *type == "MMC") {
    auto emmc = embedded(disk);
    if (!emmc)
      return fail(emmc.error());
    builtIn = *emmc;
  }
  device.Removable = (inSlot && (*type == "SD" || (*type == "MMC" && !builtIn))) ||
                     (device.Bus == "usb" && *removable && *type == "0");
  if (builtIn)
    device.BuiltInBecause = "built in (an eMMC)";
  auto identity = linuxIdentity(disk.dir);
  if (!identity)
    return fail(identity.error());
  device.Identity = std::move(*identity);
  device.Virtual = std::ranges::any_of(
      virtualPrefixes, [&](std::string_view prefix) { return disk.name.starts_with(prefix); });
  device.ReadOnly = *readOnly;
  return device;
}

std::string linuxBus(std::string_view sysPath, std::string_view cardType) {
  std::vector<std::string_view> components;
  for (auto part : std::views::split(sysPath, '/'))
    components.emplace_back(part.begin(), part.end());
  auto has = [&](auto match) { return std::ranges::any_of(components, match); };
  // A card slot first: some hang on USB (a Realtek USB reader), and they are memory cards.
  if (has([](std::string_view c) { return c == "mmc_host"; }))
    return cardType == "SD" ? "sd" : "mmc";
  if (has([](std::string_view c) { return numbered(c, "usb"); }))
    return "usb";
  if (has([](std::string_view c) { return c == "nvme" || c == "nvme-subsystem"; }))
    return "nvme";
  if (has([](std::string_view c) { return numbered(c, "ata"); }))
    return "sata";
  if (has([](std::string_view c) { return numbered(c, "virtio"); }))
    return "virtio";
  if (has([](std::string_view c) { return numbered(c, "host"); }))
    return "scsi";
  return "";
}

std::string linuxCanonical(std::string_view path) {
  fs::path trimmed = support::toPath(support::trimSpace(path));
  std::error_code code;
  auto resolved = fs::weakly_canonical(trimmed, code);
  return support::fromPath(code ? trimmed.lexically_normal() : resolved);
}

}  // namespace kelvane::disk
