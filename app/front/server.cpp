#include "app/front/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#endif

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
namespace detail = httplib::detail;

constexpr auto invalidSocket = INVALID_SOCKET;
// How long an idle connection waits for its next request, and how often it checks meanwhile
// whether the server is stopping.
constexpr auto keepAliveLimit = 5s;
constexpr auto idleCheck = 20ms;
constexpr std::size_t requestsPerConnection = 100;
// Waits without a limit are made of slices of this length.
constexpr time_t longWaitSeconds = 3600;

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

// The state of the request being handled on this thread: each connection is served start to
// end by one thread, so the handler can leave word here for the connection loop.
struct exchange {
  bool answered = false;    // the handler answered; an error status then is its own
  bool closeAfter = false;  // the connection cannot carry another request
};
thread_local exchange* currentExchange = nullptr;

// One accepted connection as the HTTP reader sees it. Reads wait until the deadline while one is
// set (the request headers) and without a limit otherwise.
class connection final : public httplib::Stream {
 public:
  explicit connection(socket_t socket) : socket_(socket) {}

  // Waits for the first byte of the next request: false when the peer has gone, the keep-alive
  // time is over or the server is stopping.
  bool awaitRequest(const std::atomic<bool>& stopping) {
    if (begin_ < end_)
      return true;
    for (auto until = clock::now() + keepAliveLimit; clock::now() < until;) {
      if (stopping)
        return false;
      auto ready = detail::select_read(socket_, 0, std::chrono::microseconds(idleCheck).count());
      if (ready != 0)
        return ready > 0;
    }
    return false;
  }

  void limitUntil(std::optional<clock::time_point> deadline) { deadline_ = deadline; }

  bool is_readable() const override { return begin_ < end_ || waitReadable(); }
  bool is_writable() const override { return detail::select_write(socket_, 0, 0) > 0; }

  ssize_t read(char* data, size_t size) override {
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
    std::memcpy(data, buffer_ + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    for (;;) {
      auto ready = detail::select_write(socket_, longWaitSeconds, 0);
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
    if (!deadline_) {
      for (;;) {
        auto ready = detail::select_read(socket_, longWaitSeconds, 0);
        if (ready != 0)
          return ready > 0;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - clock::now());
    if (left <= 0us)
      return false;
    return detail::select_read(socket_, left.count() / 1000000, left.count() % 1000000) > 0;
  }

  socket_t socket_;
  std::optional<clock::time_point> deadline_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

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

requestBody::requestBody(const httplib::Request& http, const httplib::ContentReader* reader)
    : announced_(http.has_header("Transfer-Encoding") ||
                 http.get_header_value<uint64_t>("Content-Length") > 0),
      reader_(reader) {}

bool requestBody::read(const httplib::ContentReceiver& receiver) {
  if (!announced_)
    return true;
  if (!reader_ || complete_)
    return false;
  complete_ = (*reader_)(receiver);
  return complete_;
}

bool requestBody::readMultipart(const httplib::MultipartContentHeader& header,
                                const httplib::ContentReceiver& receiver) {
  if (!announced_)
    return true;
  if (!reader_ || complete_)
    return false;
  complete_ = (*reader_)(header, receiver);
  return complete_;
}

bool requestBody::leftUnread() const {
  return announced_ && !complete_;
}

class httpServer::transport final : public httplib::Server {
 public:
  transport(handler serve, std::chrono::nanoseconds headerLimit)
      : serve_(std::move(serve)), headerLimit_(headerLimit) {
    new_task_queue = [] { return new connectionThreads; };
    keep_alive_max_count_ = requestsPerConnection;

    // Methods without a body reach the handler before httplib routes; the others through a
    // catch-all route that hands over the body reader.
    set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& w) {
      if (carriesBody(r.method))
        return HandlerResponse::Unhandled;
      dispatch(r, w, nullptr);
      return HandlerResponse::Handled;
    });
    auto withBody = [this](const httplib::Request& r, httplib::Response& w,
                           const httplib::ContentReader& reader) { dispatch(r, w, &reader); };
    const std::string anyPath = "[\\s\\S]*";
    Post(anyPath, withBody);
    Put(anyPath, withBody);
    Patch(anyPath, withBody);
    Delete(anyPath, withBody);

    // What httplib refuses itself (a malformed request line or header, an unknown method) gets
    // a plain answer, and the connection ends because its framing cannot be trusted.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& w) {
      if (!currentExchange || currentExchange->answered)
        return HandlerResponse::Unhandled;
      currentExchange->closeAfter = true;
      plainError(w, w.status, fmt::format("{} {}", w.status, detail::status_message(w.status)));
      return HandlerResponse::Unhandled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
      if (currentExchange)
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
  static bool carriesBody(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  }

  void dispatch(const httplib::Request& r, httplib::Response& w,
                const httplib::ContentReader* reader) {
    requestBody body(r, reader);
    serve_(w, request{r, body});
    if (!currentExchange)
      return;
    currentExchange->answered = true;
    if (body.leftUnread()) {
      // What is left of the body would be read as the next request.
      currentExchange->closeAfter = true;
      w.set_header("Connection", "close");
    }
  }

  bool process_and_close_socket(socket_t socket) override {
    setOption(socket, IPPROTO_TCP, TCP_NODELAY);
    connection stream(socket);
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.awaitRequest(stopping_))
        break;
      stream.limitUntil(clock::now() + std::chrono::duration_cast<clock::duration>(headerLimit_));
      exchange current;
      currentExchange = &current;
      bool peerClosing = false;
      bool ok = process_request(stream, left == 1, peerClosing, [&](httplib::Request& r) {
        stream.limitUntil(std::nullopt);
        // Byte ranges are the static file server's business alone; without this httplib would
        // cut every answer to the requested range.
        r.ranges.clear();
      });
      currentExchange = nullptr;
      if (!ok || peerClosing || current.closeAfter)
        break;
    }
    detail::shutdown_socket(socket);
    detail::close_socket(socket);
    return true;
  }

  handler serve_;
  std::chrono::nanoseconds headerLimit_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable phaseChanged_;
  enum class phase { waiting, serving, served } phase_ = phase::waiting;
};

httpServer::httpServer(handler serve, std::chrono::nanoseconds headerLimit)
    : transport_(std::make_shared<transport>(std::move(serve), headerLimit)) {}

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
