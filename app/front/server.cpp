#include "app/front/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/front/multipart.h"
#include "support/text.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#endif

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
namespace detail = httplib::detail;

constexpr auto invalidSocket = INVALID_SOCKET;
// How long an idle connection waits for its next request, and how often a waiting connection
// checks meanwhile whether it must end.
constexpr auto keepAliveLimit = 5s;
// How long the rest of an unread body is taken in and dropped after its answer went out.
constexpr auto lingerLimit = 2s;
constexpr std::chrono::milliseconds idleCheck = 100ms;
constexpr std::size_t requestsPerConnection = 100;
// Waits without a limit are made of slices of this length.
constexpr std::chrono::milliseconds longWait = 1h;
// The most a request's header block may take: its request line, header lines and blank line.
constexpr std::size_t headerBlockBytes = 64 * 1024;
constexpr std::size_t headerLines = 100;

support::Error socketError() {
#ifdef _WIN32
  return support::windowsError(static_cast<unsigned long>(WSAGetLastError()));
#else
  return support::errnoError(errno);
#endif
}

int setOption(socket_t socket, int level, int option) {
  int yes = 1;
  return setsockopt(socket, level, option, reinterpret_cast<const char*>(&yes), sizeof yes);
}

socket_t newSocket() {
#ifdef _WIN32
  // Not inherited: the browser and the elevated writer must not hold the app's port.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// No other socket may take the port while the app has it (the Windows default would let one).
constexpr int exclusivePortOption =
#ifdef _WIN32
    SO_EXCLUSIVEADDRUSE;
#else
    SO_REUSEADDR;
#endif

// Waits with poll, which unlike select takes sockets of any number: 1 when the socket is ready
// for `events` (or closed or failed), 0 when `limit` passed first, -1 on an error.
int waitFor(socket_t socket, short events, std::chrono::milliseconds limit) {
  auto timeout = static_cast<int>(limit.count());
#ifdef _WIN32
  WSAPOLLFD entry{socket, events, 0};
  return WSAPoll(&entry, 1, timeout);
#else
  pollfd entry{socket, events, 0};
  return static_cast<int>(detail::handle_EINTR([&] { return ::poll(&entry, 1, timeout); }));
#endif
}

// What the header block of the request being read has taken so far. A byte beyond either limit
// is not handed on: httplib then sees the request end there and refuses it.
class headerBudget {
 public:
  bool take(char c) {
    bool newHeader = atLineStart_ && c != '\r' && c != '\n';
    if (bytes_ == headerBlockBytes || (newHeader && lines_ > headerLines)) {
      exceeded_ = true;
      return false;
    }
    ++bytes_;
    atLineStart_ = c == '\n';
    lines_ += atLineStart_ ? 1 : 0;
    return true;
  }
  bool exceeded() const { return exceeded_; }

 private:
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;  // complete lines, the request line included
  bool atLineStart_ = false;
  bool exceeded_ = false;
};

// A place among the connections served at once.
struct slot {
  std::atomic<bool> leave = false;  // end the connection once no request of it is in progress
  bool busy = false;                // a request is in progress (guarded by the table)
  clock::time_point waitingSince;   // when it began to wait for its next request
};

// The connections served at once, at most `limit`. Beyond it, a new connection takes the place of
// the one that has waited longest for a request; one with a request in progress is never ended.
class connectionTable {
 public:
  explicit connectionTable(std::size_t limit) : limit_(limit) {}

  // Null when every place has a request in progress, or the server is stopping.
  std::shared_ptr<slot> admit() {
    std::lock_guard lock(mutex_);
    if (closed_)
      return nullptr;
    if (slots_.size() >= limit_) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (!(*it)->busy &&
            (oldest == slots_.end() || (*it)->waitingSince < (*oldest)->waitingSince))
          oldest = it;
      }
      if (oldest == slots_.end())
        return nullptr;
      (*oldest)->leave = true;
      slots_.erase(oldest);
    }
    auto place = std::make_shared<slot>();
    place->waitingSince = clock::now();
    slots_.push_back(place);
    return place;
  }

  // A request of the connection begins; false when the connection must end instead.
  bool begin(slot& place) {
    std::lock_guard lock(mutex_);
    place.busy = !place.leave;
    return place.busy;
  }

  void end(slot& place) {
    std::lock_guard lock(mutex_);
    place.busy = false;
    place.waitingSince = clock::now();
  }

  void remove(const std::shared_ptr<slot>& place) {
    std::lock_guard lock(mutex_);
    std::erase(slots_, place);
  }

  // Admits no more connections and ends each one once its request in progress is done.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& place : slots_)
      place->leave = true;
  }

 private:
  std::size_t limit_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<slot>> slots_;
  bool closed_ = false;
};

// One accepted connection as the HTTP reader sees it. Reads wait until the deadline while one is
// set (the request headers), and without a limit otherwise (a body being read).
class connection final : public httplib::Stream {
 public:
  connection(socket_t socket, const std::atomic<bool>& leave) : socket_(socket), leave_(leave) {}

  // Waits until `until` for the first byte of the next request: false when none came, the peer
  // has gone or the connection must end.
  bool awaitRequest(clock::time_point until) const { return begin_ < end_ || waitReadable(until); }

  // A deadline marks the reading of a request's header block, which starts a fresh budget.
  void limitUntil(std::optional<clock::time_point> deadline) {
    deadline_ = deadline;
    if (deadline)
      header_ = headerBudget{};
  }
  bool headerTooLarge() const { return header_.exceeded(); }

  bool is_readable() const override { return begin_ < end_ || waitReadable(); }
  bool is_writable() const override { return waitFor(socket_, POLLOUT, 0ms) > 0; }

  ssize_t read(char* data, size_t size) override {
    if (deadline_ && header_.exceeded())
      return 0;
    if (begin_ == end_) {
      if (!waitReadable())
        return -1;
      auto got = detail::read_socket(socket_, buffer_, sizeof buffer_, 0);
      if (got <= 0)
        return got;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t count = std::min(size, end_ - begin_);
    if (deadline_)
      count = headerPart(count);
    std::memcpy(data, buffer_ + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    for (;;) {
      auto ready = waitFor(socket_, POLLOUT, longWait);
      if (ready < 0)
        return -1;
      if (ready > 0)
        break;
    }
#ifdef _WIN32
    size = std::min<size_t>(size, 1u << 30);
#endif
    return detail::send_socket(socket_, data, size, 0);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    detail::get_remote_ip_and_port(socket_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    detail::get_local_ip_and_port(socket_, ip, port);
  }
  socket_t socket() const override {
    return socket_;
  }

 private:
  bool waitReadable() const {
    if (deadline_)
      return waitReadable(*deadline_);
    for (;;) {
      auto ready = waitFor(socket_, POLLIN, longWait);
      if (ready != 0)
        return ready > 0;
    }
  }

  // How many of the next `count` buffered bytes still fit the header budget.
  size_t headerPart(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (!header_.take(buffer_[begin_ + i]))
        return i;
    }
    return count;
  }

  // Waits in short slices, so that a connection that must end notices it soon.
  bool waitReadable(clock::time_point until) const {
    while (!leave_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
      if (left <= 0ms)
        return false;
      auto ready = waitFor(socket_, POLLIN, std::min(left, idleCheck));
      if (ready != 0)
        return ready > 0;
    }
    return false;
  }

  socket_t socket_;
  const std::atomic<bool>& leave_;
  std::optional<clock::time_point> deadline_;
  headerBudget header_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The request being handled on this thread: each connection is served start to end by one
// thread, so the handler can leave word here for the connection loop.
struct exchange {
  connection& stream;
  slot& place;
  bool answered = false;    // the transport or the handler answered; an error status is theirs
  bool closeAfter = false;  // the connection cannot carry another request
  bool bodyUnread = false;  // the client may still be sending what the handler did not read
};
thread_local exchange* currentExchange = nullptr;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Whether the request can be read only one way (RFC 7230 3.3.3 and 5.4): header names are
// tokens; one Host; Content-Length values decimal and all the same; Transfer-Encoding only
// "chunked", and not beside a Content-Length.
bool framingIsSound(const httplib::Request& r) {
  for (const auto& [name, value] : r.headers) {
    if (!isToken(name))
      return false;
  }
  if (r.get_header_value_count("Host") > 1)
    return false;
  std::optional<std::uint64_t> length;
  auto lengths = r.headers.equal_range("Content-Length");
  for (auto it = lengths.first; it != lengths.second; ++it) {
    auto value = decimal(it->second);
    if (!value || (length && *length != *value))
      return false;
    length = value;
  }
  auto encodings = r.get_header_value_count("Transfer-Encoding");
  return encodings == 0 ||
         (encodings == 1 && !length &&
          support::equalFoldAscii(r.get_header_value("Transfer-Encoding"), "chunked"));
}

// The body's bytes as they arrive, de-chunked.
bool readBody(connection& stream, const httplib::Request& r,
              const httplib::ContentReceiver& receiver) {
  int status = 0;
  return detail::read_content(
      stream, r, std::numeric_limits<size_t>::max(), status, nullptr,
      [&](const char* data, size_t size, uint64_t, uint64_t) { return receiver(data, size); },
      true);
}

// One thread per connection, as many as there are connections; shutdown waits for all of them.
class connectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), done] {
                          work();
                          *done = true;
                        }),
                        done});
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (auto& running : threads_)
      running.thread.join();
    threads_.clear();
  }

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<entry> threads_;
};

}  // namespace

void plainError(httplib::Response& w, int status, std::string_view text) {
  w.status = status;
  w.set_content(fmt::format("{}\n", text), "text/plain; charset=utf-8");
}

void afterSending(httplib::Response& w, std::function<void()> then) {
  auto body = std::make_shared<std::string>(std::move(w.body));
  w.body.clear();
  std::string type = w.get_header_value("Content-Type");
  w.headers.erase("Content-Type");
  w.set_content_provider(
      body->size(), type,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      [then = std::move(then)](bool) { then(); });
}

listener::listener(socket_t socket, std::string address)
    : socket_(socket), address_(std::move(address)) {}

listener::listener(listener&& other) noexcept
    : socket_(std::exchange(other.socket_, invalidSocket)), address_(std::move(other.address_)) {}

listener& listener::operator=(listener&& other) noexcept {
  if (this != &other) {
    if (socket_ != invalidSocket)
      detail::close_socket(socket_);
    socket_ = std::exchange(other.socket_, invalidSocket);
    address_ = std::move(other.address_);
  }
  return *this;
}

listener::~listener() {
  if (socket_ != invalidSocket)
    detail::close_socket(socket_);
}

socket_t listener::release() {
  return std::exchange(socket_, invalidSocket);
}

support::Result<listener> listener::open(int port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  auto failed = [&](std::string_view step) {
    return support::fail(support::pathError("listen tcp", address, wrap(socketError(), step)));
  };
  socket_t socket = newSocket();
  if (socket == invalidSocket)
    return failed("socket");
  listener owner(socket, address);
  if (setOption(socket, SOL_SOCKET, exclusivePortOption) != 0)
    return failed("setsockopt");
  // Headers and body go out in separate writes; without this the second waits for an ACK.
  if (setOption(socket, IPPROTO_TCP, TCP_NODELAY) != 0)
    return failed("setsockopt");

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(static_cast<uint16_t>(port));
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
    return failed("bind");
  }
  if (::listen(socket, SOMAXCONN) != 0)
    return failed("listen");

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return failed("getsockname");
  }
  owner.address_ = fmt::format("127.0.0.1:{}", ntohs(bound.sin_port));
  return owner;
}

requestBody::requestBody(const httplib::Request& http, rawReader reader)
    : http_(http),
      announced_(http.has_header("Transfer-Encoding") ||
                 http.get_header_value<uint64_t>("Content-Length") > 0),
      reader_(std::move(reader)) {}

bool requestBody::read(const httplib::ContentReceiver& receiver) {
  if (!announced_)
    return true;
  if (std::exchange(used_, true))
    return false;
  complete_ = reader_(receiver);
  return complete_;
}

support::Error requestBody::readMultipart(const httplib::MultipartContentHeader& header,
                                          const httplib::ContentReceiver& receiver) {
  auto boundary = multipartBoundary(http_.get_header_value("Content-Type"));
  if (!boundary)
    return boundary.error();
  multipartReader parts(*boundary, header, receiver);
  support::Error malformed;
  bool read = this->read([&](const char* data, size_t size) {
    malformed = parts.feed(std::string_view(data, size));
    return !malformed;
  });
  if (malformed)
    return malformed;
  if (!read)
    return support::errorf("the body could not be read to its end");
  return parts.finish();
}

bool requestBody::leftUnread() const {
  return announced_ && !complete_;
}

class httpServer::transport final : public httplib::Server {
 public:
  transport(handler serve, std::chrono::nanoseconds headerLimit, std::size_t connectionLimit)
      : serve_(std::move(serve)),
        headerLimit_(std::chrono::duration_cast<clock::duration>(headerLimit)),
        connections_(connectionLimit) {
    new_task_queue = [] { return new connectionThreads; };
    keep_alive_max_count_ = requestsPerConnection;

    // Every request reaches the handler before httplib routes, whatever its method.
    set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& w) {
      dispatch(r, w);
      return HandlerResponse::Handled;
    });

    // What httplib refuses itself (a malformed request line or header, an unknown method) gets
    // a plain answer, and the connection ends because its framing cannot be trusted.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& w) {
      if (currentExchange->answered)
        return HandlerResponse::Unhandled;
      currentExchange->closeAfter = true;
      // The client may still be sending the rest of its header block.
      if (currentExchange->stream.headerTooLarge()) {
        w.status = 431;
        currentExchange->bodyUnread = true;
        w.set_header("Connection", "close");
      }
      plainError(w, w.status, fmt::format("{} {}", w.status, detail::status_message(w.status)));
      return HandlerResponse::Unhandled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
      currentExchange->answered = currentExchange->closeAfter = true;
      plainError(w, 500, "internal error");
    });
  }

  // Serves the socket until stopAccepting; false when accepting failed.
  bool serveSocket(socket_t socket) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        detail::close_socket(socket);
        return true;
      }
      svr_sock_ = socket;
      phase_ = phase::serving;
    }
    bool accepted = listen_after_bind();
    {
      std::lock_guard lock(mutex_);
      phase_ = phase::served;
    }
    phaseChanged_.notify_all();
    return accepted || stopping_;
  }

  void stopAccepting() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    connections_.close();
    auto socket = svr_sock_.exchange(invalidSocket);
    if (socket != invalidSocket) {
      detail::shutdown_socket(socket);
      detail::close_socket(socket);
    }
  }

  // True when serving has ended (or never began) within the limit.
  bool waitServed(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    return phaseChanged_.wait_for(lock, limit, [&] { return phase_ != phase::serving; });
  }

 private:
  void dispatch(const httplib::Request& r, httplib::Response& w) {
    exchange& current = *currentExchange;
    current.answered = true;
    auto refuse = [&](int status) {
      plainError(w, status, fmt::format("{} {}", status, detail::status_message(status)));
      closeAfter(current, w);
    };
    if (!framingIsSound(r))
      return refuse(400);
    // The connection gave its place to a newer one while this request came in.
    if (!connections_.begin(current.place))
      return refuse(503);
    requestBody body(r, [&](const httplib::ContentReceiver& receiver) {
      return readBody(current.stream, r, receiver);
    });
    serve_(w, request{r, body});
    // What is left of the body would be read as the next request.
    if (body.leftUnread()) {
      current.bodyUnread = true;
      closeAfter(current, w);
    }
  }

  static void closeAfter(exchange& current, httplib::Response& w) {
    current.closeAfter = true;
    w.set_header("Connection", "close");
  }

  bool process_and_close_socket(socket_t socket) override {
    bool lingering = false;
    if (auto place = connections_.admit()) {
      lingering = serveConnection(socket, *place);
      connections_.remove(place);
    }
    if (lingering)
      closeLingering(socket);
    detail::shutdown_socket(socket);
    detail::close_socket(socket);
    return true;
  }

  // A socket closed while the client still sends is reset, and the client, at once on Windows,
  // loses the answer it has not read yet. So stop sending, and drop what still comes for a while.
  static void closeLingering(socket_t socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_SEND);
#else
    ::shutdown(socket, SHUT_WR);
#endif
    std::array<char, 16 * 1024> sink{};
    for (auto until = clock::now() + lingerLimit; clock::now() < until;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
      if (waitFor(socket, POLLIN, left) <= 0 ||
          detail::read_socket(socket, sink.data(), sink.size(), 0) <= 0)
        break;
    }
  }

  // The header time of a connection's first request runs from its start, so that a connection
  // that sends nothing ends then; a later request's runs from its first byte.
  // True when the last request's body was left unread.
  bool serveConnection(socket_t socket, slot& place) {
    setOption(socket, IPPROTO_TCP, TCP_NODELAY);
    connection stream(socket, place.leave);
    auto started = clock::now();
    auto firstByteBy = started + headerLimit_;
    for (size_t served = 0; served < keep_alive_max_count_; ++served) {
      if (!stream.awaitRequest(firstByteBy))
        break;
      stream.limitUntil((served == 0 ? started : clock::now()) + headerLimit_);
      exchange current{stream, place};
      currentExchange = &current;
      bool peerClosing = false;
      bool last = served + 1 == keep_alive_max_count_;
      bool ok = process_request(stream, last, peerClosing, [&](httplib::Request& r) {
        stream.limitUntil(std::nullopt);
        // Byte ranges are the static file server's business alone; without this httplib would
        // cut every answer to the requested range.
        r.ranges.clear();
      });
      currentExchange = nullptr;
      connections_.end(place);
      if (!ok || peerClosing || current.closeAfter)
        return current.bodyUnread;
      firstByteBy = clock::now() + keepAliveLimit;
    }
    return false;
  }

  handler serve_;
  clock::duration headerLimit_;
  connectionTable connections_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable phaseChanged_;
  enum class phase { waiting, serving, served } phase_ = phase::waiting;
};

httpServer::httpServer(handler serve, std::chrono::nanoseconds headerLimit,
                       std::size_t connectionLimit)
    : transport_(std::make_shared<transport>(std::move(serve), headerLimit, connectionLimit)) {}

httpServer::~httpServer() = default;

support::Error httpServer::serve(listener l) {
  auto keep = transport_;
  std::string address = l.address();
  if (keep->serveSocket(l.release()))
    return nullptr;
  return support::pathError("accept tcp", address, socketError());
}

support::Error httpServer::shutdown(std::chrono::nanoseconds limit) {
  transport_->stopAccepting();
  if (transport_->waitServed(limit))
    return nullptr;
  return support::errorf("context deadline exceeded");
}

}  // namespace kelvane::app
