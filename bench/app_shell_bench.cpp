// Measures the application shell: how soon the app prints its address, how much memory it holds
// while idle, and how many requests a second it answers for a static asset and for the card page
// (with a disk list that needs no system query). Run through scripts/bench; the product must be
// built beside it (../app/tarrowind-kelvane) for the process figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "app/front/entry.h"
#include "app/front/testing/line_stream.h"

// Times ten starts of the app inside this process, then drives one more such app with HTTP
// clients, and last starts the built product ten times as a child process. In both kinds of start
// the clock stops when the first output line, the address, has arrived. That address also supplies
// the port and the session token that the clients need. The product is optional: without an
// executable at its path only the in-process figures are printed.
extern char** environ;

namespace {

using namespace kelvane;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double millis(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class threeCards : public disk::Enumerator {
 public:
  support::Result<std::vector<disk::Device>> All() override {
    std::vector<disk::Device> all;
    for (int i = 0; i < 3; ++i) {
      disk::Device d;
      d.Path = fmt::format("\\\\.\\PhysicalDrive{}", i + 1);
      d.Model = fmt::format("Card Reader {}", i);
      d.Bus = "usb";
      d.Size = 31914983424;
      d.Removable = true;
      d.MountPoints = {"E:"};
      all.push_back(d);
    }
    // The system disk is listed after the three cards, marked with the reason why it is one.
    disk::Device system;
    system.Path = "\\\\.\\PhysicalDrive0";
    system.Model = "NVMe SSD";
    system.Size = 512110190592;
    system.System = true;
    system.SystemBecause = "holds C:";
    all.push_back(system);
    return all;
  }
};

// The app in this process, started as a user starts it.
struct inProcessApp {
  support::Context signals;
  app::testing::lineStream out;
  std::ostringstream err;
  std::future<support::Error> result;
  std::string address;
  clock_type::duration startup{};

  inProcessApp() {
    app::deps d;
    d.enumerate = std::make_shared<threeCards>();
    d.keyID = "0123456789ABCDEF";
    auto started = clock_type::now();
    // d is copied into the task because the constructor's own copy is gone once the address has
    // been read, while run goes on using it.
    result = std::async(std::launch::async, [this, d] {
      std::vector<std::string> args = {"--no-browser"};
      return app::run(signals, args, out, err, d, nullptr);
    });
    address = out.firstLine();
    startup = clock_type::now() - started;
  }
  ~inProcessApp() {
    // The cancel has to come first: the wait lasts until run has returned.
    signals.cancel();
    result.wait();
  }
};

struct target {
  int port;
  std::string base;  // "/" and the token
};

target parse(const std::string& address) {
  auto hostStart = address.find("//") + 2;
  auto pathStart = address.find('/', hostStart);
  std::string host = address.substr(hostStart, pathStart - hostStart);
  std::string path = address.substr(pathStart);
  return {std::stoi(host.substr(host.find(':') + 1)), path.substr(0, path.size() - 1)};
}

// Requests a second on one kept-alive connection per thread, for `threads` threads.
double requestsPerSecond(const target& t, const std::string& path, int threads, int& status) {
  std::atomic<long> done = 0;
  std::atomic<int> lastStatus = 0;
  // All threads share one deadline, so the count covers a common two seconds; a request begun just
  // before it still counts.
  auto until = clock_type::now() + 2s;
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", t.port);
      c.set_keep_alive(true);
      // The cookie's value is the token, which is the base without its leading slash.
      httplib::Headers cookie = {{"Cookie", "tarrowind_kelvane=" + t.base.substr(1)}};
      while (clock_type::now() < until) {
        auto got = c.Get(t.base + path, cookie);
        // An exchange that failed is tried again and not counted. An answer with an error status
        // does count, which is why the caller prints the last status beside the rate.
        if (!got)
          continue;
        lastStatus = got->status;
        ++done;
      }
    });
  }
  for (auto& c : clients)
    c.join();
  status = lastStatus;
  return done / 2.0;
}

long residentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the product, measures until its address line, then its memory after a second idle.
void measureProcess(const std::string& product) {
  std::vector<double> startups;
  long rss = -1;
  for (int round = 0; round < 10; ++round) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char* argv[] = {const_cast<char*>(product.c_str()), const_cast<char*>("--no-browser"), nullptr};
    pid_t pid = 0;
    auto started = clock_type::now();
    if (posix_spawn(&pid, product.c_str(), &actions, nullptr, argv, environ) != 0) {
      std::cout << "cannot start " << product << "\n";
      return;
    }
    // With this copy of the write end closed, a child that dies without printing ends the read
    // loop instead of blocking it.
    close(pipeFds[1]);
    std::string line;
    char c = 0;
    // Reads byte by byte so that the clock stops right at the end of the first line.
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
      line += c;
    startups.push_back(millis(clock_type::now() - started));
    // Only the first start is held for the idle second; the other nine serve the start times
    // alone.
    if (round == 0) {
      std::this_thread::sleep_for(1s);
      rss = residentKiB(pid);
    }
    // The read end stays open until the child is gone, so output during its shutdown does not meet
    // a broken pipe. Waiting also keeps two rounds from overlapping.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::sort(startups.begin(), startups.end());
  std::cout << fmt::format(
      "process: start to printed address  median {:.1f} ms, max {:.1f} ms (10 starts)\n",
      startups[startups.size() / 2], startups.back());
  std::cout << fmt::format("process: resident memory while idle  {} KiB\n", rss);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> startups;
  for (int round = 0; round < 10; ++round) {
    // Destroyed at the end of each round, which stops the app before the next one starts.
    inProcessApp a;
    startups.push_back(millis(a.startup));
  }
  // Sorting puts the slowest start last; with ten values, index 5 is the upper of the two middle
  // ones.
  std::sort(startups.begin(), startups.end());
  std::cout << fmt::format(
      "in process: run() to printed address  median {:.2f} ms, max {:.2f} ms (10 starts)\n",
      startups[startups.size() / 2], startups.back());

  inProcessApp a;
  target t = parse(a.address);
  for (int threads : {1, 4}) {
    int status = 0;
    double rate = requestsPerSecond(t, "/static/app.css", threads, status);
    std::cout << fmt::format(
        "GET /static/app.css  {} connection(s): {:.0f} requests/s (status {})\n", threads, rate,
        status);
    rate = requestsPerSecond(t, "/card", threads, status);
    std::cout << fmt::format(
        "GET /card            {} connection(s): {:.0f} requests/s (status {})\n", threads, rate,
        status);
  }

  std::string product = argc > 1 ? argv[1] : "../app/tarrowind-kelvane";
  // The path is relative to the working directory unless an argument names another product.
  if (access(product.c_str(), X_OK) == 0) {
    measureProcess(product);
  } else {
    std::cout << "no product at " << product << ": process figures skipped\n";
  }
  return 0;
}
