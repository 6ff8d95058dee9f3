// The elevated writer's entry, called by the program entry for "--write-elevated PLAN".
#pragma once

#include <ostream>
#include <string>

#include "app/deps.h"
#include "support/context.h"

namespace kelvane::app {

// Runs the write that the plan at `planPath` describes; the process's exit code, 0 to 4. A
// cancelled `interrupted` stops it as the job folder's cancel file does.
int runElevated(const std::string& planPath, std::ostream& err, const deps& d,
                const support::Context& interrupted = {});

}  // namespace kelvane::app
