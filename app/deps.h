// The operations the entry injects into both roles; nothing below the entry picks a platform
// facility itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "disk/device.h"
#include "image/verify.h"
#include "support/error.h"
#include "writer/device_claim.h"
#include "writer/target.h"

namespace kelvane::app {

struct plan;

// Starts the elevated writer for the plan at `planPath` and waits for it: its exit code, or an
// error when it could not be started or waited for.
struct elevation {
  int code = 0;
  support::Error err;
};
using elevator = std::function<elevation(const std::string& planPath, const plan& p)>;

struct deps {
  std::shared_ptr<disk::Enumerator> enumerate;  // `enum`
  writer::Opener open;
  writer::Claimer claim;  // one writer per card on the whole system, held for the write
  image::Verifier verify;
  elevator elevate;             // may be empty
  std::string keyID;            // pinned key id text, or empty
  std::string elevationNotice;  // how the write asks for its rights here, for the confirm page
  // Lets the written card at a path go, as the system's safe removal does. Empty where that
  // needs new rights: the user then ejects the card by hand.
  std::function<support::Error(const std::string& path)> eject;
  support::Error keyErr;  // why no key is pinned, or null
};

}  // namespace kelvane::app
