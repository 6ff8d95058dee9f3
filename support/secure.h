// Randomness and comparisons for secrets, from libsodium.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::support {

// `count` bytes from the system's cryptographically secure source.
std::string randomBytes(std::size_t count);

// `count` random characters from [a-z0-9], for names of private files and directories.
std::string randomName(std::size_t count);

// Equal length, then every byte compared whatever the position of the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelvane::support
