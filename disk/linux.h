// The disk list on Linux, from the kernel's own tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvane::disk {

// One line of mountinfo, with its escapes (\040 for a space) decoded.
struct linuxMount {
  std::string devNumber;  // "MAJOR:MINOR"; major 0 for a file system without a block device
  std::string point;
  std::string fsType;
  std::string source;  // /dev/sda1, overlay, server:/export, ...
};

// One active swap area.
struct linuxSwap {
  std::string name;   // the device, /dev/NAME, or the path of the swap file
  bool file = false;  // a swap file on some mounted file system
};

// The lines of /proc/self/mountinfo and /proc/swaps. A line that does not read as the kernel
// writes it fails the whole table.
support::Result<std::vector<linuxMount>> parseMountinfo(std::string_view text);
support::Result<std::vector<linuxSwap>> parseSwaps(std::string_view text);

}  // namespace kelvane::disk
