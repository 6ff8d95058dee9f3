// What the launcher asks of each platform (linux_process.cpp, windows_process.cpp), once the
// command has been checked.
#pragma once

#include "support/process.h"

namespace kelvane::support::platform {

Output runProgram(const Command& command);
Error startProgram(const Command& command);

}  // namespace kelvane::support::platform
