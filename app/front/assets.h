// The page templates and static assets built into the program.
#pragma once

#include <vector>

#include "support/embedded.h"

namespace kelvane::embedded {
// "templates/NAME.html" and "static/..." below the app folder.
extern const std::vector<File> appAssets;
}  // namespace kelvane::embedded
