// What the image benchmarks share: tool runs and results that must succeed, and a private
// folder that is removed at the end.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/error.h"
#include "support/files.h"

namespace kelvane::bench {

// Runs a shell command; anything but success ends the benchmark.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

inline void check(const support::Error& err) {
  if (err)
    throw std::runtime_error(support::messageOf(err));
}

template <typename T>
T check(support::Result<T> result) {
  if (!result)
    throw std::runtime_error(support::messageOf(result.error()));
  return std::move(*result);
}

// A new private folder in the temporary directory, removed with everything in it.
struct scratchFolder {
  scratchFolder()
      : path(check(support::makePrivateDir(check(support::tempDir()), "kelvane-bench-"))) {}
  ~scratchFolder() { support::removeAll(path); }
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;

  std::string path;
};

}  // namespace kelvane::bench
