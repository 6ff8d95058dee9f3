// Measures the image step through the real server on the loopback:
//  1. a 2 GiB upload: the growth of the process's resident memory while it streams to disk, and
//     the rate at which it reaches the upload file;
//  2. the verification of a 1 GiB image, which runs on a task of its own: how long until its
//     page sends on to the image page, and how the card page answers a second client meanwhile.
// A plain program (scripts/bench app_wizard_bench); it needs the minisign tool.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/front/server.h"
#include "image/key/test_key.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/secure.h"

namespace {

using namespace kelvane;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The 64-bit type is needed before the shift: 2 << 30 is 2,147,483,648, one more than a 32-bit int
// holds.
constexpr std::int64_t uploadSize = std::int64_t{2} << 30;
constexpr std::int64_t verifySize = std::int64_t{1} << 30;
// Both sizes must be whole multiples of this block (2048 and 1024 of them), because the loops
// below send and write only whole blocks. Otherwise the upload would run past its announced
// length.
constexpr std::size_t block = 1 << 20;

// The exception ends the benchmark: main prints the text and returns 1.
void check(bool ok, const std::string& what) {
  if (!ok)
    throw std::runtime_error(what);
}

// Input comes from /dev/null, so a tool that asks a question gets end of file instead of waiting
// for someone to type. A nonzero exit throws with the command as its text.
void run(const std::string& command) {
  check(std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0, command);
}

// The resident set of this process, in bytes.
std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}

class cards : public disk::Enumerator {
 public:
  support::Result<std::vector<disk::Device>> All() override {
    disk::Device system;
    system.Path = "\\\\.\\PhysicalDrive0";
    system.Size = std::int64_t{512} << 30;
    system.Model = "System";
    system.System = true;
    system.SystemBecause = "holds C:";
    disk::Device card;
    // main chooses the card by this path, so the two must stay the same.
    card.Path = "\\\\.\\PhysicalDrive2";
    card.Size = std::int64_t{8} << 30;
    card.Model = "Bench Card";
    card.Bus = "usb";
    card.Removable = true;
    return std::vector<disk::Device>{system, card};
  }
};

// One HTTP exchange over a plain socket: the request head, then `body` bytes from `next`.
class connection {
 public:
  explicit connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
  }
  ~connection() { ::close(fd_); }

  // The kernel may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a connection closed by the server into a failed check, where a SIGPIPE would end the
  // process.
  void send(std::string_view data) {
    while (!data.empty()) {
      auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      check(sent > 0, "send");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // The status line of the answer.
  std::string answer() {
    std::string text(4096, '\0');
    auto got = ::recv(fd_, text.data(), text.size(), 0);
    check(got > 0, "recv");
    text.resize(static_cast<std::size_t>(got));
    return text.substr(0, text.find("\r\n"));
  }

 private:
  int fd_;
};

struct session {
  std::shared_ptr<app::app> a;
  int port = 0;
  std::string cookie;
  std::string host;

  // The length is passed in rather than taken from a body, so that measureUpload can announce 2
  // GiB and send them afterwards. Host and Origin both carry the address that main allowed in the
  // app.
  std::string head(const std::string& method, const std::string& path, std::int64_t length,
                   const std::string& type) const {
    return fmt::format(
        "{} {}{} HTTP/1.1\r\nHost: {}\r\nCookie: tarrowind_kelvane={}\r\nOrigin: http://{}\r\n"
        "Content-Type: {}\r\nContent-Length: {}\r\n\r\n",
        method, a->base, path, host, a->token, host, type, length);
  }

  // Each call opens its own connection and changes nothing in the session, so the card page thread
  // can use it while the main thread posts.
  std::string exchange(const std::string& method, const std::string& path,
                       const std::string& body = "",
                       const std::string& type = "application/x-www-form-urlencoded") const {
    connection c(port);
    c.send(head(method, path, static_cast<std::int64_t>(body.size()), type) + body);
    return c.answer();
  }

  // Waits until no image check runs: its page then sends on to the image page.
  void awaitCheck() const {
    // Asks every 20 ms, so a time measured across this wait can be too long by about that much.
    while (!exchange("GET", "/verify").ends_with("303 See Other"))
      std::this_thread::sleep_for(20ms);
  }
};

// Client and server share this process, so the client's memory counts as well. The body is
// therefore built by hand and one 1 MiB block is sent 2048 times, which keeps the 2 GiB out of
// memory on the sending side.
void measureUpload(const session& s, const std::string& root) {
  const std::string boundary = "benchboundary7MA4YWxkTrZu0gW";
  std::string opening = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.img\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary);
  // The boundary is used twice: once to open the sha256 field and once, with two trailing dashes,
  // to end the whole body.
  std::string closing = fmt::format(
      "\r\n--{0}\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n{1}\r\n--{0}--\r\n",
      boundary, std::string(64, '0'));
  // Must match the bytes sent to the last one, framing included, since the server reads the body
  // by this length.
  std::int64_t length = static_cast<std::int64_t>(opening.size() + closing.size()) + uploadSize;
  std::string data = support::randomBytes(block);

  std::atomic<bool> sending = true;
  std::atomic<std::int64_t> peak = 0;
  // Read after the block has been filled, so the block is part of the starting figure and not of
  // the growth.
  std::int64_t before = residentBytes();
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  auto start = clock_type::now();
  connection c(s.port);
  c.send(s.head("POST", "/image", length, "multipart/form-data; boundary=" + boundary) + opening);
  for (std::int64_t sent = 0; sent < uploadSize; sent += block)
    c.send(data);
  c.send(closing);
  std::string status = c.answer();
  // The time ends with the answer; waiting for the check comes after it and does not lower the
  // rate.
  auto elapsed = clock_type::now() - start;
  sending = false;
  sampler.join();
  s.awaitCheck();

  // The size is read from the file found under the upload root, so the figure shows what reached
  // the disk. 2,147,483,648 bytes in 2 s would print 1074 MB/s.
  std::int64_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "image.img")
      stored = static_cast<std::int64_t>(entry.file_size());
  }
  fmt::print("2 GiB upload: answer \"{}\"\n", status);
  fmt::print("  stored {} bytes in {:.2f} s: {:.0f} MB/s into the upload file\n", stored,
             seconds(elapsed), static_cast<double>(stored) / seconds(elapsed) / 1e6);
  fmt::print(
      "  resident memory {:.1f} MiB before, {:.1f} MiB at most: growth {:.1f} MiB "
      "(limit 32 MiB)\n",
      static_cast<double>(before) / (1 << 20), static_cast<double>(peak) / (1 << 20),
      static_cast<double>(peak - before) / (1 << 20));
}

void measureVerify(const session& s, const std::string& dir) {
  // The image lies outside the upload root and is handed over as a typed path, so no upload time
  // enters this measurement.
  std::string image = dir + "/big.img";
  {
    std::ofstream out(image, std::ios::binary);
    std::string data = support::randomBytes(block);
    for (std::int64_t written = 0; written < verifySize; written += block) {
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  // -W makes a key without a password, so signing in the next command needs no input.
  run(fmt::format("minisign -G -W -p {0}/bench.pub -s {0}/bench.key", dir));
  run(fmt::format("minisign -S -s {0}/bench.key -m {1} -t bench", dir, image));
  std::ifstream pub(dir + "/bench.pub");
  // The new public key has to be in place before the image is posted, or the signature would be
  // checked against another key.
  image::setTestReleaseKey(std::string(std::istreambuf_iterator<char>(pub), {}));
  // sha256sum prints the 64 hex digits first and the file name after them, so exactly 64
  // characters are read.
  std::string sha = [&] {
    FILE* p = popen(("sha256sum " + image).c_str(), "r");
    char line[65] = {};
    check(std::fread(line, 1, 64, p) == 64, "sha256sum");
    pclose(p);
    return std::string(line, 64);
  }();

  // Tells the second client when to stop. Only that thread touches latencies until it has been
  // joined, so the vector needs no lock.
  std::atomic<bool> verifying = true;
  std::vector<double> latencies;
  std::thread tab([&] {
    while (verifying) {
      auto start = clock_type::now();
      check(s.exchange("GET", "/card").ends_with("200 OK"), "card page");
      latencies.push_back(seconds(clock_type::now() - start));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = clock_type::now();
  std::string status = s.exchange("POST", "/image", "path=" + image + "&sha256=" + sha);
  // Two times are kept: until the POST is answered, and until the check it started has ended. The
  // gap between them is the work done outside the request.
  auto answered = clock_type::now() - start;
  s.awaitCheck();
  auto elapsed = clock_type::now() - start;
  verifying = false;
  tab.join();
  std::sort(latencies.begin(), latencies.end());
  fmt::print("1 GiB verification: answer \"{}\" after {:.3f} s, checked after {:.2f} s\n", status,
             seconds(answered), seconds(elapsed));
  fmt::print("  meanwhile the card page answered {} times: median {:.1f} ms, slowest {:.1f} ms\n",
             latencies.size(), latencies[latencies.size() / 2] * 1e3, latencies.back() * 1e3);
}

}  // namespace

// Sets up the app, a listener and the server on a thread of its own, and plays the browser from
// this thread. A card is chosen first because the image step works on that choice. The upload then
// runs with verification switched off, and the second measurement with it on. At the end the
// server is shut down before its thread is joined, and the temporary directory goes last.
int main() {
  try {
    auto dir = support::makePrivateDir(*support::tempDir(), "kelvane-wizard-bench-");
    check(dir.has_value(), "temporary directory");
    std::string root = *dir + "/run";
    fs::create_directory(root);

    app::deps d;
    d.enumerate = std::make_shared<cards>();
    // Atomic because the check reads it on its own task while this thread sets it. The verify
    // function holds a reference to it, so it must outlive the app's checks.
    std::atomic<bool> hashing = false;
    // The upload is measured alone: its verification would only read the file back.
    d.verify = [&](const image::ImageFiles& files, const std::string& sha256,
                   const image::ReadWatch& watch) -> support::Result<image::VerifiedPtr> {
      if (!hashing)
        return support::fail(support::errorf("not verified in this measurement"));
      return image::VerifyFiles(files, sha256, watch);
    };
    auto a = app::app::create(support::Context(), root, d);
    check(a.has_value(), "app");
    // Port 0 lets the system pick a free port, so the address is known only now; it is allowed as
    // a host before any request is sent.
    auto l = app::listener::open(0);
    check(l.has_value(), "listener");
    (*a)->allowHost(l->address());
    session s{.a = *a,
              .port = std::stoi(l->address().substr(l->address().rfind(':') + 1)),
              .cookie = "",
              .host = l->address()};
    app::httpServer server(
        [a = *a](httplib::Response& w, const app::request& r) { a->ServeHTTP(w, r); }, 10s);
    std::thread serving([&] { (void)server.serve(std::move(*l)); });

    // The percent codes stand for backslashes: the field reads \\.\PhysicalDrive2, the card's path
    // in the list above.
    check(s.exchange("POST", "/card", "device=%5C%5C.%5CPhysicalDrive2").ends_with("303 See Other"),
          "choose the card");
    measureUpload(s, root);
    // Set only after measureUpload has waited for its own check, so that the uploaded file is
    // never hashed.
    hashing = true;
    measureVerify(s, *dir);

    (void)server.shutdown(5s);
    serving.join();
    (void)support::removeAll(*dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app_wizard_bench: %s\n", e.what());
    return 1;
  }
}
