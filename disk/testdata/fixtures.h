// Disk query answers of realistic machines (disk/testdata/NAME.json), built into the tests.
#pragma once

#include <string_view>
#include <vector>

#include "support/embedded.h"

namespace kelvane::embedded {
// One table per file: kelvane_embed cannot take several files in one call yet.
extern const std::vector<File> disk_fixture_laptop;
extern const std::vector<File> disk_fixture_desktop;
extern const std::vector<File> disk_fixture_unknown_disk;
extern const std::vector<File> disk_fixture_no_system;
}  // namespace kelvane::embedded

namespace kelvane::disk::testdata {

// The answer recorded in NAME.json; empty when there is none.
inline std::string_view fixture(std::string_view name) {
  for (const auto* table :
       {&embedded::disk_fixture_laptop, &embedded::disk_fixture_desktop,
        &embedded::disk_fixture_unknown_disk, &embedded::disk_fixture_no_system}) {
    if (auto data = embedded::find(*table, name))
      return *data;
  }
  return {};
}

}  // namespace kelvane::disk::testdata
