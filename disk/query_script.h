// The query script built into the program (disk/query.ps1). The generated table's source is
// compiled with this header included first, which gives the table external linkage.
#pragma once

#include <vector>

#include "support/embedded.h"

namespace kelvane::embedded {
extern const std::vector<File> disk_scripts;
}  // namespace kelvane::embedded
