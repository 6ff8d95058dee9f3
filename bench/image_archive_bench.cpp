// The check of a compressed image (SHA-256 and BLAKE2b of the file as shipped, the signature,
// the whole decompression and its SHA-256) against the standard tool decompressing alone, on a
// 1 GiB image in the page cache: `.img.xz` made with `xz -T2 --block-size=16MiB`, `.img.zst` with
// `zstd -3`. Best of several interleaved rounds (3, or the first argument). Needs xz, zstd and
// minisign. A second argument "zstd" or "xz" measures that one alone. On a shared machine the
// figures mean something only when the benchmark gets both cores.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_tools.h"
#include "image/hash.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using namespace kelvane;
using bench::check;
using bench::run;
using clock_type = std::chrono::steady_clock;

constexpr std::int64_t imageSize = std::int64_t{1} << 30;
constexpr std::size_t block = 1 << 20;

// An image as a card image is: stretches of data that compress little, of text-like data that
// compress well, and of zeros (free space).
void writeImage(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> words(block / 8);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::int64_t done = 0; done < imageSize; done += block) {
    int kind = static_cast<int>(done / block % 8);
    for (auto& word : words) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = kind < 2 ? state : kind < 5 ? (state % 64) * 0x0101010101010101u : 0;
    }
    out.write(reinterpret_cast<const char*>(words.data()), block);
  }
}

std::string sha256Of(const std::string& path) {
  auto file = check(support::SourceFile::open(path));
  image::Sha256 hash;
  std::vector<std::uint8_t> buffer(block);
  for (std::int64_t at = 0;;) {
    std::size_t got = check(file.readAt(buffer.data(), buffer.size(), at));
    if (got == 0)
      break;
    hash.Write({buffer.data(), got});
    at += static_cast<std::int64_t>(got);
  }
  return support::hexLower(hash.Sum());
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double best(int rounds, const std::function<void()>& work) {
  double fastest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    work();
    fastest = std::min(fastest, std::chrono::duration<double>(clock_type::now() - start).count());
  }
  return fastest;
}

}  // namespace

int main(int argc, char** argv) try {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string only = argc > 2 ? argv[2] : "";
  bool withXz = only != "zstd", withZstd = only != "xz";
  bench::scratchFolder scratch;
  const std::string& dir = scratch.path;
  std::string raw = dir + "/image.img";
  std::string xz = raw + ".xz";
  std::string zst = raw + ".zst";
  std::fprintf(stderr, "making a 1 GiB image, its archives (a minute or two) and a key...\n");
  writeImage(raw);
  run(withXz ? "xz -T2 --block-size=16MiB -c " + raw + " > " + xz : "xz -c /dev/null > " + xz);
  run("zstd -q -3 -c " + raw + " > " + zst);
  run("minisign -G -W -p " + dir + "/release.pub -s " + dir + "/release.key >/dev/null");
  for (const auto& file : {xz, zst})
    run("minisign -S -s " + dir + "/release.key -m " + file + " -t bench >/dev/null");
  auto key =
      check(image::ParsePublicKey(check(support::readFileLimited(dir + "/release.pub", 4096))));

  auto ours = [&](const std::string& path) {
    std::string sha = sha256Of(path);
    return [&key, path, sha] {
      auto file = check(support::SourceFile::open(path));
      auto verified = check(image::VerifyFilesWith({.image = file}, sha, key.keyID, key.key));
      if (verified->WrittenSize != imageSize)
        throw std::runtime_error("wrong size as written");
    };
  };
  std::function<void()> checkXz = withXz ? std::function<void()>(ours(xz)) : nullptr;
  std::function<void()> checkZst = ours(zst);
  auto xzTool = [&] { run("xz -dc -T2 " + xz + " > /dev/null"); };
  auto zstdTool = [&] { run("zstd -q -dc " + zst + " > /dev/null"); };
  run("cat " + xz + " " + zst + " > /dev/null");  // into the page cache

  double ourXz = 1e9, toolXz = 1e9, ourZst = 1e9, toolZst = 1e9;
  for (int round = 0; round < rounds; ++round) {  // interleaved: both meet the same machine
    if (withXz) {
      ourXz = std::min(ourXz, best(1, checkXz));
      toolXz = std::min(toolXz, best(1, xzTool));
    }
    if (withZstd) {
      ourZst = std::min(ourZst, best(1, checkZst));
      toolZst = std::min(toolZst, best(1, zstdTool));
    }
  }
  std::printf("1 GiB image as written; best of %d rounds, seconds; this process's CPU %.2f s\n",
              rounds, cpuSeconds());
  if (withXz) {
    std::printf("check .img.xz %.2f, xz -dc -T2 %.2f\n", ourXz, toolXz);
    std::printf("check of a multi-block .img.xz / xz -dc -T2: %.2fx (target <= 1.2)\n",
                ourXz / toolXz);
  }
  if (withZstd) {
    std::printf("check .img.zst %.2f, zstd -dc %.2f\n", ourZst, toolZst);
    std::printf("check of a .img.zst / zstd -dc: %.2fx (target <= 1.3)\n", ourZst / toolZst);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "image_archive_bench: %s\n", e.what());
  return 1;
}
