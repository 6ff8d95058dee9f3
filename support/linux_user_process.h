// Running a program with the whole identity of an ordinary user, for work that a process with
// root's rights must not do itself: the program parses what the user gave it, and only its
// answer comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace kelvane::support {

struct UserIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups{};  // supplementary groups
};

// Takes what the program writes on standard output as it arrives; false stops the program.
using outputSink = std::function<bool(std::string_view)>;

// Runs `command` to its end as `user` (never root): its uid, gid and groups, no capabilities, and
// no way to gain rights again (no setuid programs, no file capabilities). The program is opened
// before the rights are given up, so the user need not be able to reach its path, only to run
// it. Standard output goes to `onOutput` as well as into the output.
Output runAsUser(const Command& command, const UserIdentity& user, const outputSink& onOutput);

}  // namespace kelvane::support
