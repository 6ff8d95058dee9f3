// Write and verify a 1 GiB image onto a real block device, a loop device over a file in /dev/shm,
// through the program's Linux opener, and compare with dd writing it directly and reading it
// back directly into cmp. Needs root (it makes the loop device). Usage: writer_device_bench
// [image MiB] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/writer_measure.h"
#include "image/testing/proof_of_file.h"
#include "support/context.h"
#include "writer/linux_device.h"
#include "writer/testing/linux_loop.h"
#include "writer/write.h"

using namespace kelvane;
using namespace kelvane::bench;

int main(int argc, char** argv) {
  if (auto why = writer::testing::whyNoLoops(); !why.empty()) {
    std::fprintf(stderr, "writer_device_bench: %s\n", why.c_str());
    return 1;
  }
  const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The card has a little room after the image, as a real one has.
  writer::testing::testLoop loop({.size = size + 16 * writer::chunkSize, .base = "/dev/shm"});
  const std::string image = loop.dir() + "/image.img";
  const std::string sha256 = makeImage(image, size);
  auto opened = support::openShared(image);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error()->message().c_str());
    return 1;
  }
  writer::Job job{*opened, size, sha256, loop.path(), loop.size()};
  job.Proof = image::testing::proofOf(**opened);
  const std::int64_t chunks = (size + writer::chunkSize - 1) / writer::chunkSize;
  const std::string dd = fmt::format(
      "dd if={0} of={1} bs=4M oflag=direct conv=fsync status=none && "
      "dd if={1} bs=4M iflag=direct count={2} status=none | cmp -n {3} - {0}",
      image, loop.path(), chunks, size);
  long rssBefore = peakRssKiB();

  // Rounds alternate, so that both meet the machine in the same states; the best of each counts.
  double ours = 1e9, theirs = 1e9, writePass = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = clock_type::now();
    clock_type::time_point verifyStart{};
    auto result = writer::Write(
        support::Context(), loop.guarded(writer::OpenDevice),
        [&](const writer::Progress& p) {
          if (p.Phase == writer::Phase::write && p.Done == p.Total)
            verifyStart = clock_type::now();
        },
        job);
    auto end = clock_type::now();
    if (!result) {
      std::fprintf(stderr, "write failed: %s\n", result.error()->message().c_str());
      return 1;
    }
    if (seconds(end - start) < ours) {
      ours = seconds(end - start);
      writePass = seconds(verifyStart - start);
    }

    start = clock_type::now();
    int status = std::system(dd.c_str());
    end = clock_type::now();
    if (status != 0) {
      std::fprintf(stderr, "dd and cmp failed: %d\n", status);
      return 1;
    }
    theirs = std::min(theirs, seconds(end - start));
  }

  fmt::print("image {} MiB onto {} (loop device over /dev/shm), best of {} rounds\n", size >> 20,
             loop.path(), rounds);
  fmt::print(
      "Write: {:.2f} s = {:.0f} MB/s of image bytes (write pass {:.2f} s, read-back {:.2f} s)\n",
      ours, mbps(size, ours), writePass, ours - writePass);
  fmt::print("dd direct write + dd direct read | cmp: {:.2f} s = {:.0f} MB/s of image bytes\n",
             theirs, mbps(size, theirs));
  fmt::print("peak RSS {} MiB before Write, {} MiB after\n", rssBefore / 1024, peakRssKiB() / 1024);
  fmt::print("Write / dd direct write+read: {:.2f}x (target <= 1.3)\n", ours / theirs);
  return 0;
}
