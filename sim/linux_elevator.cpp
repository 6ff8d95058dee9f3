// On Linux the simulation has no permission prompt: it runs this executable again as the
// elevated writer, as the program does when it runs as root, and passes its console lines on.
#include "app/elevated/elevate.h"
#include "sim/sim.h"

namespace kelvane::sim {

app::elevator platformElevator() {
  return app::directElevator();
}

}  // namespace kelvane::sim
