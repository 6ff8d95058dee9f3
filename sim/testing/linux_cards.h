// A simulated Linux machine whose SD cards are real block devices: loop devices that a test made
// itself. The machine's kernel tables are fixtures, so that the product's Linux enumerator offers
// each loop device as a card; everything after the card list is the product's real Linux code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "writer/testing/linux_loop.h"

namespace kelvane::sim::testing {

// Writes the machine into `simDir`: the system on an NVMe disk, and one SD card reader per loop,
// each card named `model`. The cards' paths, in the order of the loops.
std::vector<std::string> writeLoopMachine(
    const std::string& simDir, const std::vector<const writer::testing::testLoop*>& loops,
    std::string_view model);

}  // namespace kelvane::sim::testing
