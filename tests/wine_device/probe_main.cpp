// wine_device_probe: the Windows device layer on a loop device under Wine. It runs only inside
// tests/wine_device/run, and refuses any drive that does not carry that script's marker.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/wine_device/probe.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto err = kelvane::writer::wineprobe::checkOwnDisk()) {
    std::cerr << "wine_device_probe: refusing to run: " << err->message() << "\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
