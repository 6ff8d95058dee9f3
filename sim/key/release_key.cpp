// The simulation's pinned key: the key file of its directory, read once at start.
#include "image/release_key.h"
#include "sim/sim.h"

namespace kelvane::image {

std::string_view releaseKeyText() {
  return sim::pinnedKeyText();
}

}  // namespace kelvane::image
