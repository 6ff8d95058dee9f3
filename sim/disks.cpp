#include <fmt/format.h>

#include "disk/windows.h"
#include "sim/sim.h"
#include "support/files.h"

namespace kelvane::sim {

support::Result<std::vector<disk::Device>> fileEnum::All() {
  // Far above any real answer; a bigger file is cut and then refused as malformed.
  constexpr std::size_t answerLimit = 16 << 20;
  auto answer = support::readFileLimited(path_, answerLimit);
  if (!answer)
    return support::fail(answer.error());
  return disk::parseWindows(*answer);
}

}  // namespace kelvane::sim
