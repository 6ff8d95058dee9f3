// The check of an image in a process of its own. A command run with root's rights on behalf of a
// user must not parse the user's image itself: the decompression runs before the signature's
// verdict. It starts this program again with the user's whole identity to check the image, and
// takes back only the verdict, one JSON line, after a line for each step of progress.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/deps.h"
#include "image/verify.h"
#include "support/context.h"
#include "support/error.h"

namespace kelvane::app::cli {

// What one check of an image is asked.
struct imageCheck {
  std::string image;
  std::string sha256;     // as typed
  std::string signature;  // empty: beside the image
  std::string name;       // the name the user knows the image by
  std::int64_t writtenLimit = image::maxWrittenSize;
};

// The first argument of the process that checks an image.
inline constexpr std::string_view imageCheckArg = "--check-image";

// The arguments (after the program name) of the process that runs `check`.
std::vector<std::string> imageCheckArgs(const imageCheck& check);

// The checking process: runs the check that `args` ask for with `verify`, and writes its
// progress and its verdict on `out`. Its exit code: 0 when a verdict was given.
int runImageCheck(const support::Context& signals, std::span<const std::string> args,
                  std::ostream& out, const image::Verifier& verify);

// Reads the checking process's output, which the user could have forged: lines are bounded, and
// nothing but the facts of a verified image or a refusal's text is taken from it.
class verdictReader {
 public:
  explicit verdictReader(image::ReadWatch watch) : watch_(std::move(watch)) {}
  // Takes the next bytes of the output; false once it is not what the process writes.
  bool take(std::string_view bytes);
  // The verdict, or why there is none (`ended`: how the process ended).
  support::Result<image::VerifiedPtr> verdict(const support::Error& ended) const;

 private:
  bool line(std::string_view text);

  image::ReadWatch watch_;
  std::string pending_;
  std::optional<support::Result<image::VerifiedPtr>> verdict_;
  bool broken_ = false;
};

}  // namespace kelvane::app::cli
