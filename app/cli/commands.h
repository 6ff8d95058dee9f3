// The pieces the commands share.
#pragma once

#include "app/cli/args.h"
#include "app/cli/cli.h"
#include "app/state.h"
#include "image/verify.h"
#include "support/error.h"

namespace kelvane::app::cli {

// "tarrowind-kelvane: " and the message, as one line on standard error.
void printError(const console& c, std::string_view message);

// The image of the arguments, as the image step keeps it before it is verified.
imageState imageOf(const commandArgs& a);

// The image step's check of the image (checksum and signature, one read, and the decompression
// of a compressed image, stopped once it grows past `writtenLimit` bytes), with its progress on a
// terminal. Stops when `signals` ends.
// Checked in a process of the user's when `r` says so.
support::Result<image::VerifiedPtr> verifyImage(const support::Context& signals,
                                                const imageState& state, const console& c,
                                                const deps& d, const rights& r,
                                                std::int64_t writtenLimit = image::maxWrittenSize);

// What the image page shows of a verified image, a fact a line.
void printImage(std::ostream& out, const imageState& state);

int writeCommand(const support::Context& signals, const commandArgs& a, const console& c,
                 const deps& d, const rights& r);

}  // namespace kelvane::app::cli
