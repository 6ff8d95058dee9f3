// The storage device descriptor that Windows answers IOCTL_STORAGE_QUERY_PROPERTY with
// (StorageDeviceProperty): read apart from the call, so that it is tested on every platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelvane::writer {

// The serial number in a STORAGE_DEVICE_DESCRIPTOR, as the enumerator's query reports it: the
// text at SerialNumberOffset up to its end, without surrounding white space. Empty when the
// descriptor has none, or when the offset lies outside what was returned.
std::string windowsDescriptorSerial(std::span<const std::uint8_t> descriptor);

}  // namespace kelvane::writer
