// The writer's view of a device: one flat run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "support/error.h"

namespace kelvane::writer {

// A transfer's byte count together with its error, as a partial read or write has both.
struct IoResult {
  std::size_t count = 0;
  support::Error err;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual support::Error Close() = 0;
  virtual support::Error DropCache() = 0;
  virtual IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) = 0;
  virtual support::Result<std::int64_t> Size() = 0;
  virtual support::Error Sync() = 0;
  virtual IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) = 0;
};

// Device path in, an open target out.
using Opener = std::function<support::Result<std::unique_ptr<Target>>(const std::string& path)>;

}  // namespace kelvane::writer
