/*
 * Builds complete reads out of `readAt`, which may deliver fewer bytes than asked for, by looping
 * until the wanted range is filled or the file ends. Errors from the calls below are passed on
 * unchanged.
 */
#include "support/source_file.h"

#include <algorithm>

#include <fmt/format.h>

namespace kelvane::support {

Result<SourceFilePtr> openShared(const std::string& path) {
  auto file = SourceFile::open(path);
  if (!file)
    return fail(file.error());
  return std::make_shared<const SourceFile>(std::move(*file));
}

Error SourceFile::readFullAt(std::span<std::uint8_t> buffer, std::int64_t offset) const {
  while (!buffer.empty()) {
    auto got = readAt(buffer.data(), buffer.size(), offset);
    if (!got)
      return got.error();
    if (*got == 0)
      return pathError("read", path_, errorf("unexpected end of file"));
    // A short read just narrows what is left: 10 bytes wanted at offset 100, with 4 delivered,
    // become 6 wanted at offset 104.
    buffer = buffer.subspan(*got);
    offset += static_cast<std::int64_t>(*got);
  }
  return nullptr;
}

Result<std::string> SourceFile::readPrefix(std::size_t limit) const {
  std::string content;
  std::uint8_t buffer[65536];
  while (content.size() < limit) {
    // Asks for no more than is still missing: a limit of 70000 takes 65536 bytes and then 4464
    // when both reads are full.
    auto got = readAt(buffer, std::min(sizeof buffer, limit - content.size()),
                      static_cast<std::int64_t>(content.size()));
    if (!got)
      return fail(got.error());
    if (*got == 0)
      break;
    content.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return content;
}

Result<std::string> readSmallFile(const std::string& path, const FileOpener& open,
                                  std::size_t limit) {
  auto file = open ? open(path) : SourceFile::open(path);
  if (!file)
    return fail(file.error());
  // Asked of the open file, not of the path, so the check and the read concern the same file.
  auto status = file->status();
  if (!status)
    return fail(status.error());
  if (!status->regular)
    return fail(errorf(fmt::format("{} is not a regular file", path)));
  // With a limit of 100, a result of 101 bytes tells the caller that the file is too large.
  return file->readPrefix(limit + 1);
}

}  // namespace kelvane::support
