// Write and verify a 1 GiB image onto a file-backed card on tmpfs, through the held target as
// the elevated writer uses it, and compare with `dd bs=4M conv=fsync` followed by `cmp` on the
// same files. Usage: writer_write_bench [image MiB]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/writer_measure.h"
#include "image/testing/proof_of_file.h"
#include "support/context.h"
#include "support/files.h"
#include "writer/file_target.h"
#include "writer/held_target.h"
#include "writer/write.h"

namespace {

using namespace kelvane;
using namespace kelvane::bench;

// A card without volumes: the lock has nothing to take.
class noVolumes : public writer::volumeAPI {
 public:
  support::Error Close(writer::volumeHandle) override { return nullptr; }
  support::Error Dismount(writer::volumeHandle) override { return nullptr; }
  support::Error Lock(writer::volumeHandle) override { return nullptr; }
  // The handle is a dummy; the other methods ignore the one they are given.
  support::Result<writer::volumeHandle> Open(const std::string&) override { return 0; }
  // With an empty list there is no volume name to pass to `Open`, and so no handle to lock,
  // dismount or close.
  support::Result<std::vector<std::string>> Volumes(int) override {
    return std::vector<std::string>{};
  }
};

// Creates or empties the file, then extends it to `size`. The new range reads as zeros without
// having been written, so on tmpfs its memory is taken as the data arrives.
void makeCard(const std::string& path, std::int64_t size) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

// User and system time of this process (or of its finished children), which the load of other
// processes on the machine changes far less than the wall time.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB, and the shift by 20 turns it into bytes: 1024 becomes 1073741824.
  std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  // The folder holds the image and two cards of the same size, so the default run can take about 3
  // GiB of shared memory. It is a plain path with no owner that removes it, hence the explicit
  // `removeAll` calls below.
  auto dir = support::makePrivateDir("/dev/shm", "writer-bench-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error()->message().c_str());
    return 1;
  }
  const std::string image = *dir + "/image.img";
  const std::string card = *dir + "/card.bin";
  const std::string ddCard = *dir + "/dd-card.bin";

  const std::string sha256 = makeImage(image, size);
  auto opened = support::openShared(image);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error()->message().c_str());
    return 1;
  }
  // The card is exactly as large as the image, with no room after it.
  writer::Job job{*opened, size, sha256, card, size};
  job.Proof = image::testing::proofOf(**opened);
  makeCard(card, size);
  makeCard(ddCard, size);
  long rssBefore = peakRssKiB();

  writer::lockTiming timing;
  // A sleep that returns at once, so that waiting done through this hook adds nothing to the
  // measured time.
  timing.sleep = [](std::chrono::nanoseconds) {};
  // The held target gets a function that opens the file, not an open file. The lambda refers to
  // `timing`, which must stay alive until `Write` has returned.
  writer::Opener open = [&](const std::string& path) {
    return writer::openHeld([&] { return writer::openFileTarget(path); },
                            std::make_shared<noVolumes>(), 0, timing);
  };
  // Making the image and its hash has already used CPU time in this process, so the figure for
  // `Write` has to be a difference.
  double cpuStart = cpuSeconds(RUSAGE_SELF);
  auto start = clock_type::now();
  clock_type::time_point verifyStart{};
  auto result = writer::Write(
      support::Context(), open,
      [&](const writer::Progress& p) {
        if (p.Phase == writer::Phase::write && p.Chunk == 0)
          verifyStart = clock_type::now();
      },
      job);
  auto end = clock_type::now();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  if (!result) {
    std::fprintf(stderr, "write failed: %s\n", result.error()->message().c_str());
    support::removeAll(*dir);
    return 1;
  }

  auto ddStart = clock_type::now();
  // `conv=fsync` makes dd sync the output before it exits. `cmp` runs only if dd succeeded and
  // exits non-zero at the first difference, so the status below covers both the copy and its
  // comparison.
  std::string dd = fmt::format("dd if={} of={} bs=4M conv=fsync status=none && cmp {} {}", image,
                               ddCard, image, ddCard);
  int ddStatus = std::system(dd.c_str());
  auto ddEnd = clock_type::now();
  // No starting value is subtracted: this is the first command the function runs, and
  // `std::system` has waited for it, so its time is now in the children's total.
  double ddCpu = cpuSeconds(RUSAGE_CHILDREN);
  // Removed before the status is looked at, so success and failure both clean up. What is printed
  // below comes from values already in memory.
  support::removeAll(*dir);
  if (ddStatus != 0) {
    std::fprintf(stderr, "dd and cmp failed: %d\n", ddStatus);
    return 1;
  }

  double total = seconds(end - start);
  double ddTotal = seconds(ddEnd - ddStart);
  fmt::print("image {} MiB on tmpfs, {} chunks, sha256 {}\n", size >> 20, result->Chunks,
             result->SHA256);
  fmt::print(
      "Write (held file target): {:.2f} s = {:.0f} MB/s of image bytes "
      "(write pass {:.2f} s = {:.0f} MB/s, read-back {:.2f} s = {:.0f} MB/s)\n",
      total, mbps(size, total), seconds(verifyStart - start),
      mbps(size, seconds(verifyStart - start)), seconds(end - verifyStart),
      mbps(size, seconds(end - verifyStart)));
  fmt::print("dd bs=4M conv=fsync + cmp:  {:.2f} s = {:.0f} MB/s of image bytes\n", ddTotal,
             mbps(size, ddTotal));
  // Time over time, so below 1 means that `Write` was faster: 1.5 s against 2.0 s prints 0.75.
  fmt::print("ratio Write / (dd + cmp) time: {:.2f}\n", total / ddTotal);
  fmt::print(
      "CPU time: Write {:.2f} s = {:.0f} MB/s, dd + cmp {:.2f} s = {:.0f} MB/s, ratio {:.2f}\n",
      cpu, mbps(size, cpu), ddCpu, mbps(size, ddCpu), cpu / ddCpu);
  // The first figure already includes the peak of making the image, so a rise shows only what
  // `Write` needed beyond that.
  fmt::print("peak RSS {} MiB before Write, {} MiB after\n", rssBefore / 1024, peakRssKiB() / 1024);
  return 0;
}
