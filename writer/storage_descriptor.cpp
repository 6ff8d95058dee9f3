#include "writer/storage_descriptor.h"

#include <algorithm>

#include "support/text.h"

namespace kelvane::writer {
namespace {

// Offsets of STORAGE_DEVICE_DESCRIPTOR: Version, Size, four bytes of device type and flags, then
// the offsets of the vendor id, product id, revision and serial number.
constexpr std::size_t sizeAt = 4;
constexpr std::size_t serialOffsetAt = 24;

std::uint32_t dword(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::string windowsDescriptorSerial(std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() < serialOffsetAt + 4)
    return "";
  const std::size_t end = std::min<std::size_t>(descriptor.size(), dword(descriptor, sizeAt));
  const std::uint32_t offset = dword(descriptor, serialOffsetAt);
  if (offset == 0 || offset >= end)
    return "";
  auto text = descriptor.subspan(offset, end - offset);
  auto nul = std::ranges::find(text, std::uint8_t{0});
  return std::string(support::trimSpace(std::string(text.begin(), nul)));
}

}  // namespace kelvane::writer
