// The elevated writer's own run: it trusts nothing the app decided, checks the plan, the card
// and the image again, writes, and reports through the status file, its console and its exit
// code.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "app/deps.h"
#include "app/elevated/elevated_entry.h"
#include "app/elevated/plan.h"
#include "image/verify.h"
#include "support/context.h"
#include "support/error.h"
#include "support/source_file.h"
#include "writer/write.h"

namespace kelvane::app {

// The elevated writer's exit codes. 1 to 3, and 2 for a write that stopped before it changed
// the card, guarantee that the card was not changed; 4 means it may have been.
inline constexpr int exitOK = 0;
inline constexpr int exitUsage = 1;
inline constexpr int exitRefused = 2;
inline constexpr int exitVerificationFailed = 3;
inline constexpr int exitWriteFailed = 4;

// Why a run ends without writing, or with a failed write.
struct childError {
  int code = exitRefused;
  support::Error err{};
};

struct checkedJob {
  writer::Job job{};
  image::VerifiedPtr verified{};
};

// Checks the plan against a fresh look at the card and a second verification of the image, whose
// files are opened with `open` and whose reading `watch` follows.
std::expected<checkedJob, childError> recheckPlan(const deps& d, const plan& p,
                                                  const support::FileOpener& open,
                                                  const image::ReadWatch& watch = {});

// Whether a failed write certainly left the card as it was.
bool nothingWritten(const support::Error& err);

// The write itself, as writer::Write does it; tests put a writer of their own in its place.
using writeFunc =
    std::function<support::Result<writer::Result>(const support::Context&, const writer::Opener&,
                                                  const writer::progressFunc&, const writer::Job&)>;

// runElevated with another writer.
int runElevatedWith(const std::string& planPath, std::ostream& console, const deps& d,
                    const writeFunc& write, const support::Context& interrupted = {});

}  // namespace kelvane::app
