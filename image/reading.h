// Finding an image's signature and reading the image once through its hashes.
#pragma once

#include <cstdint>
#include <string>

#include "image/archive.h"
#include "image/hash.h"
#include "image/proof.h"
#include "image/verify.h"
#include "support/error.h"
#include "support/source_file.h"

namespace kelvane::image {

// `signature` when it is given (whether or not it exists); else IMAGE.minisig, then IMAGE.sig,
// whichever exists first; else empty.
std::string findSignature(const std::string& image, const std::string& signature);

struct ImageDigest {
  std::int64_t size = 0;  // bytes read
  std::string sha256{};   // 64 lower-case hex digits
  ChunkProofPtr proof{};  // of the file as read
  Format format = Format::raw;
  std::int64_t writtenSize = 0;  // as decompressed; 0 when not decompressed
  std::string writtenSHA256{};   // as decompressed; empty when not decompressed
  // Why the decompression failed (an ArchiveError or a TooLargeError), for the caller to report
  // once the checksum and the signature proved the file genuine.
  support::Error archive{};
};

// Reads the regular, non-empty `file` once from its start, into a SHA-256 that keeps the file's
// proof and, when
// given, into `extra` as well; a compressed file is decompressed in the same pass. `extra` and
// the SHA-256 of the decompressed bytes run on one second thread, over the same buffers. Fails with
// a ChecksumError when the SHA-256 is not `expected` (already normalised). `watch` hears of each
// buffer read, and its cancellation stops the reading.
support::Result<ImageDigest> readImage(const support::SourceFile& file, const std::string& expected,
                                       Hash* extra, const ReadWatch& watch = {},
                                       const ContentCheck& content = {});

}  // namespace kelvane::image
