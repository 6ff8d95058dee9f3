// On Windows the simulation asks for permission exactly as the product does.
#include "app/elevated/elevate.h"
#include "sim/sim.h"

namespace kelvane::sim {

app::elevator platformElevator() {
  return app::systemElevator();
}

}  // namespace kelvane::sim
