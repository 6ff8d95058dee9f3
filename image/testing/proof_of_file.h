// The proof that a verification keeps of a file, for tests and benchmarks that write a file they
// made themselves without verifying it first.
#pragma once

#include <vector>

#include "image/proof.h"
#include "support/source_file.h"

namespace kelvane::image::testing {

inline ChunkProofPtr proofOf(const support::SourceFile& file) {
  ProofRecorder recorder;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::int64_t offset = 0;
  for (;;) {
    auto got = file.readAt(buffer.data(), buffer.size(), offset);
    if (!got || *got == 0)
      return recorder.proof();
    recorder.Write(std::span(buffer).first(*got));
    offset += static_cast<std::int64_t>(*got);
  }
}

}  // namespace kelvane::image::testing
