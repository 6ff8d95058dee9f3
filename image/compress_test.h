// Archives made at test time: by the real xz, zstd and gzip tools where they run, else (under
// Wine) by the same libraries in process, in the same formats.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::image::fixture {

enum class Packer {
  xz,          // one stream, one block
  xzBlocks,    // blocks of 1 MiB on two threads, as publishers make them for parallel decoding
  zstd,        // with the content size in the frame header
  zstdPipe,    // from a pipe: no content size
  gzip,        // one member
  gzipMembers  // two members, as `gzip a; gzip b; cat` makes
};

std::string_view packerName(Packer packer);

// Compresses `data` into the file `path`.
void pack(Packer packer, std::string_view data, const std::string& path);

// Whether the archives come from the tools (Linux) or from the libraries in process.
bool archiveToolsAvailable();

// Compresses `data` into the file `path` with a tool's shell `command`, in which {in} and {out}
// stand for the two files: for the formats that no library here makes. Only where the tools are.
void packWith(std::string_view command, std::string_view data, const std::string& path);

}  // namespace kelvane::image::fixture
