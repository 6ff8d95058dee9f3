// The plan: what the app hands to the elevated writer, written once as "plan.json" in the job
// directory and read once by the writer.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"
#include "support/source_file.h"

namespace kelvane::app {

inline constexpr int planVersion = 1;

struct plan {
  int Version = 0;
  std::string Image{};         // absolute path of the image
  std::string Signature{};     // absolute path of the signature, or empty to look beside the image
  std::string SHA256{};        // verified checksum, 64 lower-case hex digits
  std::int64_t ImageSize = 0;  // verified image size in bytes
  std::string Device{};        // device path of the card as enumerated
  std::string Model{};
  std::int64_t Size = 0;  // the card's size in bytes as enumerated
  // The card's identity as enumerated (disk::Device::Identity); may be missing, then only the
  // rest is compared.
  std::string Identity{};
  std::string Confirm{};  // the confirmation exactly as typed
  // "raw", or the archive format ("xz", "zstd", "gzip") of a compressed image, whose SHA256 and
  // ImageSize are of the file as shipped and which decompresses to WrittenSize bytes with
  // WrittenSHA256. Empty counts as raw; a raw image's written fields are its own.
  std::string Format{};
  std::int64_t WrittenSize = 0;
  std::string WrittenSHA256{};

  bool operator==(const plan&) const = default;
};

// The plan as one JSON object, a key a line indented by two spaces, ended by LF. Fails for a
// text that is not valid UTF-8: a path must reach the writer unchanged or not at all.
support::Result<std::string> encodePlan(const plan& p);

// Reads and checks a plan file, opened with `open` (empty: support::SourceFile::open): a regular
// file of at most 64 KiB, one JSON object with only the plan's keys, of this program's version.
support::Result<plan> readPlan(const std::string& path, const support::FileOpener& open = {});

}  // namespace kelvane::app
