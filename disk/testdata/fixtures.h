// Disk query answers of realistic machines (disk/testdata/NAME.json), built into the tests.
#pragma once

#include <string_view>
#include <vector>

#include "support/embedded.h"

namespace kelvane::embedded {
extern const std::vector<File> disk_fixtures;
}  // namespace kelvane::embedded

namespace kelvane::disk::testdata {

// The answer recorded in NAME.json; empty when there is none.
inline std::string_view fixture(std::string_view name) {
  return embedded::find(embedded::disk_fixtures, name).value_or(std::string_view());
}

}  // namespace kelvane::disk::testdata
