/*
 * Turns bytes in memory into a compressed file for tests. `pack` picks the route: where the
 * command-line tools run, `withTool` saves the raw bytes beside the target and a shell command
 * compresses them; elsewhere `inProcess` compresses in memory through liblzma, libzstd or zlib and
 * `save` writes the result. `packWith` takes the shell route without asking, so its caller must
 * consult `archiveToolsAvailable` first. A failed command, write or encode is thrown as
 * std::runtime_error.
 */
#include "image/compress_test.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "support/files.h"
#include "support/process.h"

namespace kelvane::image::fixture {
namespace {

// Shared by the tool and the library route, so both cut blocks at the same size. Data must exceed
// 1,048,576 bytes to give more than one block: 2.5 MiB gives three.
constexpr std::size_t xzBlockSize = 1 << 20;

// The braces group the command so that the error redirection covers each part of a pipeline; the
// shell needs the semicolon before the closing brace.
void run(const std::string& command) {
  if (std::system(("{ " + command + "; } 2>/dev/null").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

void save(const std::string& path, std::string_view bytes) {
  std::ofstream out(support::toPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush pushes buffered bytes out before the state is tested; a failed open or write leaves
  // the stream bad and is caught here too.
  if (!out.flush())
    throw std::runtime_error("cannot write " + path);
}

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::string xzInProcess(std::string_view data, bool blocks) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = blocks ? xzBlockSize : 0;
  mt.preset = 1;
  mt.check = LZMA_CHECK_CRC64;
  lzma_ret ret = blocks ? lzma_stream_encoder_mt(&stream, &mt)
                        : lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK)
    throw std::runtime_error("liblzma encoder");
  // A single lzma_code call has to finish the stream, so the buffer leaves room for input that
  // does not shrink: 1000 bytes get 1000 + 500 + 65536 = 67036.
  std::string out(data.size() + data.size() / 2 + 65536, '\0');
  stream.next_in = bytes(data);
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  // Freed before `ret` is judged, so the throw below leaks no encoder.
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END)
    throw std::runtime_error("liblzma encoder");
  return out;
}

std::string zstdInProcess(std::string_view data, bool withSize) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  if (withSize)
    ZSTD_CCtx_setPledgedSrcSize(ctx, data.size());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t left = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(ctx);
  // Zero left means the frame is complete and flushed; a positive value means output still waits
  // for room.
  if (ZSTD_isError(left) || left != 0)
    throw std::runtime_error("libzstd encoder");
  out.resize(o.pos);
  return out;
}

std::string gzipInProcess(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib encoder");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = const_cast<Bytef*>(bytes(data));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int ret = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (ret != Z_STREAM_END)
    throw std::runtime_error("zlib encoder");
  return out;
}

std::string inProcess(Packer packer, std::string_view data) {
  switch (packer) {
    case Packer::xz:
      return xzInProcess(data, false);
    case Packer::xzBlocks:
      return xzInProcess(data, true);
    case Packer::zstd:
      return zstdInProcess(data, true);
    case Packer::zstdPipe:
      return zstdInProcess(data, false);
    case Packer::gzip:
      return gzipInProcess(data);
    case Packer::gzipMembers:
      return gzipInProcess(data.substr(0, data.size() / 2)) +
             gzipInProcess(data.substr(data.size() / 2));
  }
  return {};
}

void withTool(Packer packer, std::string_view data, const std::string& path) {
  std::string raw = path + ".raw";
  save(raw, data);
  std::string in = support::posixArg(raw);
  std::string out = support::posixArg(path);
  switch (packer) {
    case Packer::xz:
      run("xz -1 -T1 -c " + in + " > " + out);
      break;
    case Packer::xzBlocks:
      run("xz -1 -T2 --block-size=" + std::to_string(xzBlockSize) + " -c " + in + " > " + out);
      break;
    case Packer::zstd:
      run("zstd -q -3 -c " + in + " > " + out);
      break;
    case Packer::zstdPipe:
      run("cat " + in + " | zstd -q -3 -c > " + out);
      break;
    case Packer::gzip:
      run("gzip -c " + in + " > " + out);
      break;
    case Packer::gzipMembers: {
      std::size_t first = data.size() / 2;
      run("head -c " + std::to_string(first) + " " + in + " | gzip -c > " + out);
      // `tail -c +N` counts from 1, hence the added one: for 5 bytes `head` takes 2 and `tail`
      // starts at byte 3. Appending keeps the first member.
      run("tail -c +" + std::to_string(first + 1) + " " + in + " | gzip -c >> " + out);
      break;
    }
  }
  std::remove(raw.c_str());
}

}  // namespace

std::string_view packerName(Packer packer) {
  switch (packer) {
    case Packer::xz:
      return "xz";
    case Packer::xzBlocks:
      return "xz multi-block";
    case Packer::zstd:
      return "zstd";
    case Packer::zstdPipe:
      return "zstd from a pipe";
    case Packer::gzip:
      return "gzip";
    case Packer::gzipMembers:
      return "gzip of two members";
  }
  return "";
}

bool archiveToolsAvailable() {
#ifdef _WIN32
  return false;
#else
  // The static keeps the answer of the first call, so the shell probe runs once per process; one
  // absent tool is enough for false.
  static const bool available =
      std::system("{ xz --version && zstd --version && gzip --version; } >/dev/null 2>&1") == 0;
  return available;
#endif
}

void packWith(std::string_view command, std::string_view data, const std::string& path) {
  std::string raw = path + ".raw";
  save(raw, data);
  // `fmt::runtime` is needed because the command is not a compile-time constant. A literal brace
  // in it must be doubled, or fmt reads it as a field.
  run(fmt::format(fmt::runtime(command), fmt::arg("in", support::posixArg(raw)),
                  fmt::arg("out", support::posixArg(path))));
  std::remove(raw.c_str());
}

void pack(Packer packer, std::string_view data, const std::string& path) {
  if (archiveToolsAvailable())
    withTool(packer, data, path);
  else
    save(path, inProcess(packer, data));
}

}  // namespace kelvane::image::fixture
