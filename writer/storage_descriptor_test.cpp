/*
 * Checks the serial number reader on descriptors built in memory, so no Windows call is needed.
 */
#include "writer/storage_descriptor.h"

#include <vector>

#include <gtest/gtest.h>

namespace kelvane::writer {
namespace {

// A descriptor of `size` bytes (its Size field) that holds `serial` at `offset`, ended by NUL.
std::vector<std::uint8_t> descriptor(std::uint32_t offset, const std::string& serial,
                                     std::uint32_t size = 0) {
  std::vector<std::uint8_t> bytes(40, 0);
  // The gap up to the serial is filled with zeros. A nonzero offset must be at least 28, or the
  // fields written below would overwrite the serial.
  if (offset != 0) {
    bytes.resize(offset);
    bytes.insert(bytes.end(), serial.begin(), serial.end());
    bytes.push_back(0);
  }
  if (size == 0)
    size = static_cast<std::uint32_t>(bytes.size());
  // Both fields are stored lowest byte first: offset 52 becomes 34 00 00 00 in hexadecimal.
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    bytes[24 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }
  return bytes;
}

TEST(WindowsDescriptorSerial, TheTextAtTheSerialOffset) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string serial;
  };
  // With the serial at 52, a size of 50 ends before it and gives nothing, while 56 leaves four
  // characters.
  const Case cases[] = {
      {"padded serial", descriptor(52, "   058F63666485  "), "058F63666485"},
      {"no serial", descriptor(0, ""), ""},
      {"offset past the descriptor's size", descriptor(52, "058F", 50), ""},
      {"serial cut by the descriptor's size", descriptor(52, "058F63666485", 56), "058F"},
      {"shorter than the header", std::vector<std::uint8_t>(20, 0), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsDescriptorSerial(c.bytes), c.serial) << c.name;
}

}  // namespace
}  // namespace kelvane::writer
