// The elevated writer's entry, called by the program entry for "--write-elevated PLAN".
#pragma once

#include <ostream>
#include <string>

#include "app/deps.h"

namespace kelvane::app {

// Runs the write that the plan at `planPath` describes; the process's exit code, 0 to 4.
int runElevated(const std::string& planPath, std::ostream& err, const deps& d);

}  // namespace kelvane::app
