#include "writer/target.h"

namespace kelvane::writer {

const support::Error endOfData = support::errorf("end of device");

}  // namespace kelvane::writer
