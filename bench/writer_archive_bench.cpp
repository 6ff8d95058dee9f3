// Writing a compressed image onto a real block device (a loop device over a file in /dev/shm)
// with read-back, against writing the same image raw; and the peak memory of each write, measured
// in a child process of its own. The 1 GiB image compresses as a card image does (see
// makeCardImage); the archive is made by `zstd -3`. Needs root (it makes the loop device) and
// the zstd tool. Usage: writer_archive_bench [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/writer_measure.h"
#include "image/testing/proof_of_file.h"
#include "support/context.h"
#include "writer/linux_device.h"
#include "writer/testing/linux_loop.h"
#include "writer/write.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

constexpr std::int64_t imageSize = std::int64_t{1} << 30;

// Stretches that compress little, text-like ones that compress well, and zeros (free space).
std::string makeCardImage(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> words(writer::chunkSize / 8 / 4);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  support::Sha256 hash;
  const auto size = static_cast<std::int64_t>(words.size() * 8);
  for (std::int64_t done = 0; done < imageSize; done += size) {
    int kind = static_cast<int>(done / size % 8);
    for (auto& word : words) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = kind < 2 ? state : kind < 5 ? (state % 64) * 0x0101010101010101u : 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
    hash.update({bytes, static_cast<std::size_t>(size)});
    out.write(reinterpret_cast<const char*>(bytes), size);
  }
  return hash.hexDigest();
}

struct measured {
  double seconds = 0;
  long peakKiB = 0;
};

// One write in a child process: its time and its peak resident memory.
measured writeInChild(const writer::testing::testLoop& loop, const writer::Job& job) {
  auto start = clock_type::now();
  pid_t child = fork();
  if (child == 0) {
    auto result = writer::Write(support::Context(), loop.guarded(writer::OpenDevice), {}, job);
    if (!result)
      std::fprintf(stderr, "write failed: %s\n", result.error()->message().c_str());
    _exit(result ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) {
    std::fprintf(stderr, "the write's child failed\n");
    std::exit(1);
  }
  return {seconds(clock_type::now() - start), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = writer::testing::whyNoLoops(); !why.empty()) {
    std::fprintf(stderr, "writer_archive_bench: %s\n", why.c_str());
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  writer::testing::testLoop loop({.size = imageSize + 16 * writer::chunkSize, .base = "/dev/shm"});
  const std::string raw = loop.dir() + "/image.img";
  const std::string zst = raw + ".zst";
  const std::string sha256 = makeCardImage(raw);
  if (std::system(fmt::format("zstd -q -3 -c {} > {}", raw, zst).c_str()) != 0) {
    std::fprintf(stderr, "zstd failed\n");
    return 1;
  }
  auto rawFile = support::openShared(raw);
  auto zstFile = support::openShared(zst);
  auto zstStatus = (*zstFile)->status();
  std::ifstream in(zst, std::ios::binary);
  support::Sha256 shipped;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (in.read(reinterpret_cast<char*>(buffer.data()),
                 static_cast<std::streamsize>(buffer.size())) ||
         in.gcount() > 0)
    shipped.update(std::span(buffer).first(static_cast<std::size_t>(in.gcount())));

  writer::Job rawJob{*rawFile, imageSize, sha256, loop.path(), loop.size()};
  rawJob.Proof = image::testing::proofOf(**rawFile);
  writer::Job zstJob = rawJob;
  zstJob.Image = *zstFile;
  zstJob.Proof = image::testing::proofOf(**zstFile);
  zstJob.Format = image::Format::zstd;
  zstJob.ShippedSize = zstStatus->size;
  zstJob.ShippedSHA256 = shipped.hexDigest();

  measured bestRaw{1e9, 0}, bestZst{1e9, 0};
  for (int round = 0; round < rounds; ++round) {  // interleaved: both meet the same machine
    auto r = writeInChild(loop, rawJob);
    auto z = writeInChild(loop, zstJob);
    bestRaw = {std::min(bestRaw.seconds, r.seconds), std::max(bestRaw.peakKiB, r.peakKiB)};
    bestZst = {std::min(bestZst.seconds, z.seconds), std::max(bestZst.peakKiB, z.peakKiB)};
  }
  fmt::print("1 GiB image ({} MiB as .img.zst) onto {} (loop device over /dev/shm), best of {}\n",
             zstJob.ShippedSize >> 20, loop.path(), rounds);
  fmt::print("raw {:.2f} s, peak {} MiB; .img.zst {:.2f} s, peak {} MiB\n", bestRaw.seconds,
             bestRaw.peakKiB / 1024, bestZst.seconds, bestZst.peakKiB / 1024);
  fmt::print("writing a .img.zst with read-back / the same image raw: {:.2f}x (target <= 1.25)\n",
             bestZst.seconds / bestRaw.seconds);
  fmt::print("peak memory of a .img.zst write over a raw one: {:.2f} MiB (target <= 64)\n",
             static_cast<double>(bestZst.peakKiB - bestRaw.peakKiB) / 1024);
  return 0;
}
