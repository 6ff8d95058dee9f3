// The write command on several paced cards at once: loop devices throttled like real cards (20
// MB/s writes, 40 MB/s reads) by the kernel's block throttle, written by the product's own Linux
// writer through the simulation's executable, as root. Compared with one card written alone in
// the same run: four at once must take hardly longer, a slow card must not hold back the fast
// ones, and the memory of the whole command must grow no faster than one writer per card.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/writer_measure.h"
#include "image/signing_test.h"
#include "sim/testing/linux_cards.h"
#include "support/files.h"
#include "writer/testing/linux_loop.h"

// Runs the simulation's write command three times against throttled loop devices and prints how
// the runs compare. The throttle puts this process into its own cgroup, so each command started
// afterwards inherits the pacing. writeCards spawns one command, reads its JSON lines from a pipe
// and samples the memory of its process tree from a second thread. main then sets one card alone
// against four equal cards, and against four with one slowed down. The order matters: the devices
// are paced before the first run, and the slow card is slowed only after the two runs at equal
// speed.
extern char** environ;

namespace {

using namespace kelvane;
namespace fs = std::filesystem;
using bench::clock_type;

// Block sizes count in MiB but the rates are decimal: 67,108,864 image bytes at 20,000,000 bytes a
// second take at least about 3.4 s to write.
constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t imageSize = 64 * MiB;
constexpr std::int64_t writeBps = 20'000'000;
constexpr std::int64_t readBps = 40'000'000;

// The block throttle of the machine: cgroup v1 blkio or cgroup v2 io.max, in a group of its own
// that this process (and so the commands it starts) joins.
class throttle {
 public:
  throttle() {
    if (fs::exists("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device")) {
      group_ = fmt::format("/sys/fs/cgroup/blkio/kelvane-bench-{}", ::getpid());
      parent_ = "/sys/fs/cgroup/blkio";
      kind_ = "cgroup v1 blkio.throttle";
    } else if (contains("/sys/fs/cgroup/cgroup.controllers", "io")) {
      group_ = fmt::format("/sys/fs/cgroup/kelvane-bench-{}", ::getpid());
      parent_ = "/sys/fs/cgroup";
      kind_ = "cgroup v2 io.max";
      // The io controller has to be switched on for the parent's children before the group is made
      // use of, since io.max exists in a child group only then.
      put(parent_ + "/cgroup.subtree_control", "+io");
    } else {
      return;
    }
    fs::create_directory(group_);
    put(group_ + "/cgroup.procs", std::to_string(::getpid()));
  }
  ~throttle() {
    if (group_.empty())
      return;
    // A cgroup that still has member processes cannot be removed, so this process goes back to the
    // parent before the rmdir.
    put(parent_ + "/cgroup.procs", std::to_string(::getpid()));
    ::rmdir(group_.c_str());
  }
  bool works() const { return !group_.empty(); }
  const std::string& kind() const { return kind_; }

  // Paces the device at `path`; a factor of 10 makes it a tenth as fast.
  void pace(const std::string& path, int slower) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // st_rdev is the number of the device that the node stands for; st_dev would name the file
    // system holding the node. The throttle files key their entries by it, for example "7:0" for
    // the first loop device.
    std::string dev = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    if (kind_.starts_with("cgroup v1")) {
      put(group_ + "/blkio.throttle.write_bps_device",
          fmt::format("{} {}", dev, writeBps / slower));
      put(group_ + "/blkio.throttle.read_bps_device", fmt::format("{} {}", dev, readBps / slower));
    } else {
      // Both limits go in one line, such as "7:0 wbps=2000000 rbps=4000000" for a factor of 10.
      // Writing again for the same device replaces its limits, which is how a card is slowed
      // between runs.
      put(group_ + "/io.max",
          fmt::format("{} wbps={} rbps={}", dev, writeBps / slower, readBps / slower));
    }
  }

 private:
  // Compares whole words, so "io" is found in "cpuset cpu io memory" but not inside a longer
  // controller name. A file that cannot be opened counts as not holding the word.
  static bool contains(const std::string& file, const std::string& word) {
    std::ifstream in(file);
    std::string w;
    while (in >> w) {
      if (w == word)
        return true;
    }
    return false;
  }
  static void put(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << "\n";
  }
  std::string group_;
  std::string parent_;
  std::string kind_ = "none";
};

// The resident memory of a process and all its descendants, in bytes.
std::int64_t treeRss(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::int64_t> rss;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Names that are not numbers, such as "meminfo", give 0 and are skipped.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one: "12 (a) b) S 7" leaves "S 7". A process that ended since the
    // listing gives an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(pid);
    std::ifstream statm(entry.path() / "statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    rss[pid] = resident * ::sysconf(_SC_PAGESIZE);
  }
  std::int64_t total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    total += rss[pid];
    for (pid_t child : children[pid])
      todo.push_back(child);
  }
  return total;
}

// The code stays -1 when the command could not be started or did not exit by itself, so main's
// test for 0 covers those cases too.
struct run {
  double seconds = 0;
  std::map<std::string, double> finished;  // card path: seconds until its result line
  std::int64_t peakRss = 0;
  int code = -1;
};

// Runs the write command on `cards` and follows its JSON lines and its memory.
run writeCards(const std::string& sim, const std::string& image, const std::string& sha,
               const std::vector<std::string>& cards, std::int64_t size) {
  std::vector<std::string> argv{sim, "write", image, "--sha256", sha, "--json"};
  for (const auto& card : cards)
    argv.insert(argv.end(), {"--card", fmt::format("{}={}", card, size)});
  // The pointers are taken only once argv is complete, because growing the vector moves its
  // strings and would leave earlier pointers dangling. The list must end in a null pointer.
  std::vector<char*> pointers;
  for (auto& a : argv)
    pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  run r;
  auto start = clock_type::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, sim.c_str(), &actions, nullptr, pointers.data(), environ);
  // The child has its own copy of the pipe's write end. This process closes its copy too, or the
  // read loop below would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0)
    return {};
  std::atomic<bool> ended = false;
  // Only this thread writes peakRss, and it is joined before r is returned. A peak shorter than
  // the 20 ms between samples can be missed.
  std::thread sampler([&] {
    while (!ended) {
      r.peakRss = std::max(r.peakRss, treeRss(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  FILE* out = ::fdopen(pipeFds[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, out) > 0) {
    std::string text(line);
    if (text.find("\"event\":\"result\"") == std::string::npos)
      continue;
    // The 8 is the length of the text "card":" with its quotes, so the key runs from there to the
    // next quote. The time is taken when the line arrives, not when the command ends.
    auto at = text.find("\"card\":\"") + 8;
    r.finished[text.substr(at, text.find('"', at) - at)] =
        bench::seconds(clock_type::now() - start);
  }
  std::free(line);
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Taken before the join, so that the sampler's last sleep does not count as writing time.
  r.seconds = bench::seconds(clock_type::now() - start);
  ended = true;
  sampler.join();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main() {
  if (auto why = writer::testing::whyNoLoops(); !why.empty()) {
    std::fprintf(stderr, "app_cli_bench: %s\n", why.c_str());
    return 0;
  }
  // Lives in main until the end, since the commands are paced only while this process is in the
  // group.
  throttle paced;
  if (!paced.works()) {
    std::fprintf(stderr,
                 "app_cli_bench: no block throttle on this machine (no cgroup blkio or io)\n");
    return 0;
  }
  image::fixture::TempDir work;
  const std::string dir = work.path("sim");
  fs::create_directory(dir);
  image::fixture::MinisignKey key(work, "release");
  { std::ofstream(fs::path(dir) / "release.pub") << key.publicKeyText(); }
  const std::string image = work.path("bench.img");
  const std::string sha = bench::makeImage(image, imageSize);
  // Signs the finished image; the signature lies beside it under the image's name plus ".minisig".
  key.sign(image, image + ".minisig", "cli bench");

  // The cards are 4 MiB larger than the image, 68 MiB in all, and this size is also what each
  // --card argument states.
  const writer::testing::loopOptions options{.size = imageSize + 4 * MiB};
  writer::testing::testLoop a(options), b(options), c(options), d(options);
  auto cards = sim::testing::writeLoopMachine(dir, {&a, &b, &c, &d}, "SC32G");
  ::setenv("KELVANE_SIM_DIR", dir.c_str(), 1);
  // The spawned command gets this process's environment, so the KELVANE_SIM_DIR set above reaches
  // it.
  const std::string sim = KELVANE_SIM_EXECUTABLE;
  for (const auto* loop : {&a, &b, &c, &d})
    paced.pace(loop->path(), 1);
  std::fprintf(stderr, "app_cli_bench: cards paced at 20 MB/s writes, 40 MB/s reads by %s\n",
               paced.kind().c_str());

  run alone = writeCards(sim, image, sha, {cards[0]}, options.size);
  run four = writeCards(sim, image, sha, cards, options.size);
  paced.pace(d.path(), 10);
  run slow = writeCards(sim, image, sha, cards, options.size);
  if (alone.code != 0 || four.code != 0 || slow.code != 0) {
    std::fprintf(stderr, "app_cli_bench: a write failed (exit codes %d %d %d)\n", alone.code,
                 four.code, slow.code);
    return 1;
  }
  // Despite its name this is the latest finish among the three unslowed cards, so one card held
  // back by the slow one is enough to raise it.
  double fastest = 0;
  for (int i = 0; i < 3; ++i)
    fastest = std::max(fastest, slow.finished[cards[i]]);
  // The card's own result time is the measure here, because the command with the slow card ends
  // only when that card does.
  const double aloneCard = alone.finished[cards[0]];
  std::fprintf(stderr,
               "app_cli_bench: one card %.2f s (peak %.1f MiB); four %.2f s (peak %.1f MiB); "
               "three fast beside a slow one %.2f s, the slow one %.2f s\n",
               alone.seconds, static_cast<double>(alone.peakRss) / MiB, four.seconds,
               static_cast<double>(four.peakRss) / MiB, fastest, slow.finished[cards[3]]);
  // The targets are printed beside the ratios and do not change the exit code; only a failed write
  // does.
  fmt::print("cli_four_cards_vs_one: {:.2f}x (target <= 1.3)\n", four.seconds / alone.seconds);
  fmt::print("cli_fast_cards_beside_a_slow_one: {:.2f}x (target <= 1.1)\n", fastest / aloneCard);
  // The 32 MiB is a fixed allowance: if one card peaks at 40 MiB, four may use 4 * 40 + 32 = 192
  // MiB, and a peak of 144 MiB prints 0.75x.
  fmt::print("cli_memory_four_cards_vs_four_times_one_plus_32MiB: {:.2f}x (target <= 1.0)\n",
             static_cast<double>(four.peakRss) / static_cast<double>(4 * alone.peakRss + 32 * MiB));
  return 0;
}
