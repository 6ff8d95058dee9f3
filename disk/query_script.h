// The query script built into the program (disk/query.ps1).
#pragma once

#include <vector>

#include "support/embedded.h"

namespace kelvane::embedded {
extern const std::vector<File> disk_scripts;
}  // namespace kelvane::embedded
