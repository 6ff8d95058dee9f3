// The query's JSON answer turned into devices, the judgements made on each disk, and the
// canonical spelling of Windows device paths.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "disk/windows.h"
#include "support/text.h"

namespace kelvane::disk {
namespace {

using support::Error;
using support::errorf;
using support::fail;
using Json = nlohmann::json;

// Decoding of one JSON value into one field; false when the value does not fit.
bool text(const Json& value, std::string& field) {
  // Null leaves the field as it was. decodeRecord starts from a fresh winDisk, so a null text
  // reads the same as a missing one.
  if (value.is_null())
    return true;
  if (!value.is_string())
    return false;
  field = value.get<std::string>();
  return true;
}

bool flag(const Json& value, bool& field) {
  if (value.is_null())
    return true;
  if (!value.is_boolean())
    return false;
  field = value.get<bool>();
  return true;
}

// JSON integers only: 2.0 or 1e3 do not count, as a disk number or size never looks like that.
bool integer(const Json& value, std::int64_t& field) {
  // The JSON library keeps parsed numbers without a minus sign as unsigned, so one above
  // 9223372036854775807 must be caught here, or the conversion below would wrap it to a negative
  // value. Null is refused, so a null inside DriveTypes fails the answer.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return false;
  } else if (!value.is_number_integer()) {
    return false;
  }
  field = value.get<std::int64_t>();
  return true;
}

// Null empties the field without reaching the decoder, which keeps unknown apart from false or 0.
// Other values are decoded into a local first, so one that does not fit leaves the field
// untouched.
template <typename T, typename Decode>
bool optional(const Json& value, std::optional<T>& field, Decode decode) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  T decoded{};
  if (!decode(value, decoded))
    return false;
  field = decoded;
  return true;
}

template <typename T, typename Decode>
bool list(const Json& value, std::vector<T>& field, Decode decode) {
  if (value.is_null()) {
    field.clear();
    return true;
  }
  if (!value.is_array())
    return false;
  // The elements are built aside and moved in at the end, so a bad one fails the list without
  // leaving half of it in the field.
  std::vector<T> decoded(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!decode(value[i], decoded[i]))
      return false;
  }
  field = std::move(decoded);
  return true;
}

// The library stores a parsed -1 as signed, and both 1e3 and 18446744073709551616 as floating
// point, so this one test refuses all three.
bool unsignedInteger(const Json& value, std::uint64_t& field) {
  if (!value.is_number_unsigned())
    return false;
  field = value.get<std::uint64_t>();
  return true;
}

struct Field {
  std::string_view name;
  std::string_view expected;  // for the message when a value does not fit
  bool (*decode)(const Json& value, winDisk& disk);
};

// A field's position here is also its slot in decodeRecord's seen array. The array size must match
// the number of entries: a larger one would leave slots with a null decoder. Decoders wrapped in
// optional keep a null IsBoot unknown, while a null BootPartition just keeps its default.
const std::array<Field, 15> fields = {{
    {"Index", "a whole number",
     [](const Json& v, winDisk& d) { return optional(v, d.Index, integer); }},
    {"Model", "a text", [](const Json& v, winDisk& d) { return text(v, d.Model); }},
    {"InterfaceType", "a text", [](const Json& v, winDisk& d) { return text(v, d.InterfaceType); }},
    {"MediaType", "a text", [](const Json& v, winDisk& d) { return text(v, d.MediaType); }},
    {"PNPDeviceID", "a text", [](const Json& v, winDisk& d) { return text(v, d.PNPDeviceID); }},
    {"BusType", "a text", [](const Json& v, winDisk& d) { return optional(v, d.BusType, text); }},
    {"ExactSize", "a whole number from 0 to 18446744073709551615",
     [](const Json& v, winDisk& d) { return optional(v, d.ExactSize, unsignedInteger); }},
    {"IsBoot", "true or false",
     [](const Json& v, winDisk& d) { return optional(v, d.IsBoot, flag); }},
    {"IsSystem", "true or false",
     [](const Json& v, winDisk& d) { return optional(v, d.IsSystem, flag); }},
    {"IsReadOnly", "true or false",
     [](const Json& v, winDisk& d) { return optional(v, d.IsReadOnly, flag); }},
    {"SerialNumber", "a text",
     [](const Json& v, winDisk& d) { return optional(v, d.SerialNumber, text); }},
    {"BootPartition", "true or false",
     [](const Json& v, winDisk& d) { return flag(v, d.BootPartition); }},
    {"HoldsSystemDrive", "true or false",
     [](const Json& v, winDisk& d) { return flag(v, d.HoldsSystemDrive); }},
    {"Letters", "a list of texts",
     [](const Json& v, winDisk& d) { return list(v, d.Letters, text); }},
    {"DriveTypes", "a list of whole numbers",
     [](const Json& v, winDisk& d) { return list(v, d.DriveTypes, integer); }},
}};

// Names a value for an error message. Numbers and booleans are shown as written; a text or list is
// named by its kind, so its content stays out of the message.
std::string describe(const Json& value) {
  if (value.is_number())
    return "the number " + value.dump();
  if (value.is_string())
    return "a text";
  if (value.is_boolean())
    return value.dump();
  if (value.is_array())
    return "a list";
  return value.type_name();  // object, null
}

// One record. A field named twice (in different letter case) is refused rather than guessed:
// PowerShell never writes that, so such an answer did not come from the query.
support::Result<winDisk> decodeRecord(const Json& record, std::size_t number) {
  winDisk disk;
  if (record.is_null())
    return disk;  // a record without any field, so without an index
  if (!record.is_object()) {
    return fail(
        errorf(fmt::format("record {} must be an object, not {}", number, describe(record))));
  }
  // Keys spelled exactly alike are already one entry in the parsed object, so this catches pairs
  // such as Index and index. Unknown keys are skipped before the check.
  std::array<bool, fields.size()> seen{};
  for (const auto& [key, value] : record.items()) {
    auto field = std::ranges::find_if(
        fields, [&](const Field& f) { return support::equalFoldAscii(f.name, key); });
    if (field == fields.end())
      continue;
    auto& twice = seen[static_cast<std::size_t>(field - fields.begin())];
    if (twice)
      return fail(errorf(fmt::format("record {}: {} is given twice", number, field->name)));
    twice = true;
    if (!field->decode(value, disk)) {
      return fail(errorf(fmt::format("record {}: {} must be {}, not {}", number, field->name,
                                     field->expected, describe(value))));
    }
  }
  return disk;
}

// The whole answer; null is the empty list.
support::Result<std::vector<winDisk>> decodeAnswer(std::string_view output) {
  Json answer;
  try {
    answer = Json::parse(output);
  } catch (const Json::exception& e) {  // syntax errors, and numbers out of range
    // The decoder's own text, without its tag such as "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without the tag
    // stays whole. The view points into the exception, so it is copied into a string before the
    // handler ends.
    if (auto tag = what.find("] "); what.starts_with("[json.") && tag != what.npos) {
      what.remove_prefix(tag + 2);
    }
    return fail(errorf(std::string(what)));
  }
  if (answer.is_null())
    return std::vector<winDisk>{};
  if (!answer.is_array()) {
    return fail(
        errorf(fmt::format("the answer must be a list of disks, not {}", describe(answer))));
  }
  std::vector<winDisk> disks;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    auto disk = decodeRecord(answer[i], i + 1);
    if (!disk)
      return fail(disk.error());
    disks.push_back(std::move(*disk));
  }
  return disks;
}

// Changes only a to z, so the bytes of other UTF-8 characters pass unchanged and the locale plays
// no part.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// Sizes above this are not believed; such a disk counts as having no medium.
constexpr std::uint64_t largestPlausibleSize = std::uint64_t{1} << 62;

// The index must be present, as it is dereferenced without a check; parseWindows sees to that
// before the call.
Device toDevice(const winDisk& disk) {
  // windowsCard compares the bus exactly and in upper case, while Device carries it in lower case:
  // " usb " becomes USB for the check and usb in the result.
  std::string bus = upper(support::trimSpace(disk.BusType.value_or("")));
  Device device;
  device.Path = fmt::format("\\\\.\\PhysicalDrive{}", *disk.Index);
  device.Model = std::string(support::trimSpace(disk.Model));
  device.Bus = support::toLowerAscii(bus);
  device.MountPoints = disk.Letters;
  device.Removable = windowsCard(bus, disk.PNPDeviceID, disk.MediaType, disk.DriveTypes);
  // 2^62 itself passes and fits the signed field, so the cast cannot overflow. A larger or missing
  // size leaves Size at its default.
  if (disk.ExactSize && *disk.ExactSize <= largestPlausibleSize) {
    device.Size = static_cast<std::int64_t>(*disk.ExactSize);
  }
  // Unknown counts as yes: only a disk that Windows positively says it does not run from is
  // not the system disk.
  bool notSystem = disk.IsBoot == false && disk.IsSystem == false && !disk.HoldsSystemDrive;
  // An empty optional does not equal false, so a missing IsBoot or IsSystem is enough to make
  // notSystem false.
  device.System = !notSystem;
  // The reason must be empty exactly when System is false. It is worked out separately from the
  // same three fields, so change both together.
  device.SystemBecause = windowsSystemBecause(disk);
  device.HasBootPartition = disk.BootPartition;
  device.ReadOnly = disk.IsReadOnly.value_or(false);
  device.Virtual = false;
  device.Identity = windowsIdentity(*disk.Index, disk.SerialNumber.value_or(""));
  return device;
}

}  // namespace

// Decoding of all records finishes before the first index is checked, so a wrong type in a later
// record is reported ahead of a missing index in an earlier one. One bad record fails the whole
// answer; otherwise the devices keep its order.
support::Result<std::vector<Device>> parseWindows(std::string_view output) {
  output = support::trimSpace(output);
  if (output.empty())
    return fail(errorf("powershell returned no output"));
  auto disks = decodeAnswer(output);
  if (!disks)
    return fail(support::wrap(disks.error(), "cannot parse disk list from powershell"));
  std::vector<Device> devices;
  for (const auto& disk : *disks) {
    if (!disk.Index || *disk.Index < 0) {
      return fail(errorf("powershell reported a disk without an index"));
    }
    devices.push_back(toDevice(disk));
  }
  return devices;
}

// The unknown case comes first and hides the other reasons: with IsBoot missing, even a true
// HoldsSystemDrive goes unmentioned. After it both optionals hold a value and can be dereferenced.
std::string windowsSystemBecause(const winDisk& disk) {
  if (!disk.IsBoot || !disk.IsSystem) {
    return "Windows could not say whether it runs from this disk (Get-Disk reported no "
           "boot/system status), so it is treated as the disk Windows runs from";
  }
  std::vector<std::string_view> reasons;
  if (*disk.IsBoot)
    reasons.push_back("it holds the Windows boot volume (Get-Disk IsBoot)");
  if (*disk.IsSystem) {
    reasons.push_back("Windows started from its system partition (Get-Disk IsSystem)");
  }
  if (disk.HoldsSystemDrive)
    reasons.push_back("it holds the system drive (%SystemDrive%)");
  if (reasons.empty())
    return "";
  return fmt::format("Windows runs from this disk: {}", fmt::join(reasons, "; "));
}

std::string windowsIdentity(std::int64_t disk, std::string_view serial) {
  serial = support::trimSpace(serial);
  return serial.empty() ? "" : fmt::format("disk={};serial={}", disk, serial);
}

// The bus must already be trimmed and in upper case, while the device id and media type are
// normalized here. Each step can only rule the disk out until the last line decides.
bool windowsCard(std::string_view bus, std::string_view pnpDeviceID, std::string_view mediaType,
                 std::span<const std::int64_t> driveTypes) {
  static const std::array<std::string_view, 3> cardBuses = {"USB", "SD", "MMC"};
  struct DevicePrefix {
    std::string_view prefix;
    std::vector<std::string_view> buses;  // the bus types such a device may report
  };
  // The id's prefix must go with the reported bus: SCSI with MMC is accepted, USBSTOR with SD is
  // not.
  static const std::array<DevicePrefix, 4> devicePrefixes = {{
      {"USBSTOR", {"USB"}},
      {"SCSI", {"USB", "SD", "MMC"}},
      {"SD", {"SD", "MMC"}},
      {"MMC", {"SD", "MMC"}},
  }};
  constexpr std::int64_t removableDrive = 2;  // Win32_LogicalDisk DriveType

  if (std::ranges::find(cardBuses, bus) == cardBuses.end())
    return false;
  std::string_view id = support::trimSpace(pnpDeviceID);
  // SD_VID_03 has no backslash and so no prefix, while \USBSTOR has an empty prefix that matches
  // no entry.
  auto backslash = id.find('\\');
  if (backslash == id.npos)
    return false;
  std::string prefix = upper(id.substr(0, backslash));
  auto kind = std::ranges::find(devicePrefixes, prefix, &DevicePrefix::prefix);
  if (kind == devicePrefixes.end() || std::ranges::find(kind->buses, bus) == kind->buses.end()) {
    return false;
  }
  std::string media = support::toLowerAscii(support::trimSpace(mediaType));
  if (media == "external hard disk media")
    return false;
  // One volume of another type is enough for a no, so {2, 3} fails here. An empty list passes and
  // leaves the decision to the media type.
  if (std::ranges::any_of(driveTypes, [](std::int64_t type) { return type != removableDrive; })) {
    return false;
  }
  // Volumes that are all removable outweigh "Fixed hard disk media"; with no volumes the media
  // type itself must start with "removable".
  return media.starts_with("removable") || !driveTypes.empty();
}

std::string windowsCanonical(std::string_view path) {
  std::string_view trimmed = support::trimSpace(path);
  std::string lower = support::toLowerAscii(trimmed);
  std::string_view rest = lower;
  if (rest.starts_with("\\\\.\\") || rest.starts_with("\\\\?\\"))
    rest.remove_prefix(4);
  constexpr std::string_view drive = "physicaldrive";
  if (rest.starts_with(drive)) {
    // The digits stay text, so a number too long for 64 bits survives. 007 becomes 7; 000 has no
    // digit other than 0, so a single 0 is put in.
    std::string_view digits = rest.substr(drive.size());
    if (!digits.empty() &&
        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      auto first = digits.find_first_not_of('0');
      return fmt::format("\\\\.\\PhysicalDrive{}",
                         first == digits.npos ? std::string_view("0") : digits.substr(first));
    }
  }
  // Other texts keep their prefix, so \\.\PhysicalDrive-1 becomes \\.\PHYSICALDRIVE-1.
  return upper(trimmed);
}

}  // namespace kelvane::disk
