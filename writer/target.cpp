/*
 * Holds the shared end-of-data error and the identity lookup, where a target without the
 * capability gives empty text, not an error.
 */
#include "writer/target.h"

namespace kelvane::writer {

const support::Error endOfData = support::errorf("end of device");

support::Result<std::string> identityOf(Target& target) {
  auto* drive = dynamic_cast<identified*>(&target);
  return drive != nullptr ? drive->identity() : std::string();
}

}  // namespace kelvane::writer
