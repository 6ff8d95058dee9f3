// Whole transfers on a Linux file descriptor at an offset, resumed after interruptions and
// partial counts: the loop that the file target and the device target share.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "writer/target.h"

namespace kelvane::writer {

// Reads until `buffer` is full. The end of the data stops it with endOfData and the count so
// far; a failure is a path error naming `path`.
IoResult readFullAt(int fd, const std::string& path, std::span<std::uint8_t> buffer,
                    std::int64_t offset);

// Writes all of `buffer`. A write that makes no progress (the end of a device) stops it with a
// short count and no error; a failure is a path error naming `path`.
IoResult writeFullAt(int fd, const std::string& path, std::span<const std::uint8_t> buffer,
                     std::int64_t offset);

}  // namespace kelvane::writer
