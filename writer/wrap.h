// A counterfeit card claims more than it holds: past its real capacity, its addresses wrap
// around, so that what is written there lands on lower addresses. Its mark after a write is a
// read-back whose bytes are the image's bytes at an offset a power of two away.
#pragma once

#include <cstdint>
#include <span>

#include "support/source_file.h"

namespace kelvane::writer {

// The capacity that the card seems really to hold, when the bytes `got` that it gave back at
// `offset` equal the image's bytes at `offset` minus or plus a power of two below `cardSize`;
// 0 when they do not, or when `got` is one byte repeated (which proves nothing).
std::int64_t wrappedCapacity(const support::SourceFile& image, std::int64_t imageSize,
                             std::int64_t cardSize, std::int64_t offset,
                             std::span<const std::uint8_t> got);

}  // namespace kelvane::writer
