// A target backed by an existing regular file, standing in for a card in tests, benchmarks and
// the simulation. It refuses anything that is not a regular file, so it never reaches a disk.
#pragma once

#include <memory>
#include <string>

#include "writer/target.h"

namespace kelvane::writer {

// Opens `path` for reading and writing; failures are path errors "open PATH: cause".
support::Result<std::unique_ptr<Target>> openFileTarget(const std::string& path);

}  // namespace kelvane::writer
