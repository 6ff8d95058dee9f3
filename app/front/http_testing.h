// Test helpers for the HTTP side of the app: a server on 127.0.0.1:0 in a thread of its own, and
// a bare TCP client for what httplib's client will not send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/front/server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kelvane::app::httptest {

// An httpServer serving a fresh listener until the test ends.
class runningServer {
 public:
  explicit runningServer(handler serve,
                         std::chrono::nanoseconds headerLimit = std::chrono::seconds(10),
                         std::size_t connectionLimit = httpServer::defaultConnectionLimit)
      : server_(std::move(serve), headerLimit, connectionLimit) {
    auto l = listener::open(0);
    if (!l)
      throw std::runtime_error(l.error()->message());
    address_ = l->address();
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { served_ = server_.serve(std::move(l)); });
  }
  ~runningServer() { stop(); }

  support::Error shutdown(std::chrono::nanoseconds limit) { return server_.shutdown(limit); }
  // Shuts down and waits for serving to end, however long.
  void stop() {
    if (!thread_.joinable())
      return;
    server_.shutdown(std::chrono::hours(1));
    thread_.join();
  }

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  const support::Error& served() const { return served_; }

 private:
  httpServer server_;
  std::string address_;
  int port_ = 0;
  support::Error served_;
  std::thread thread_;
};

// A plain TCP connection to 127.0.0.1.
class rawConnection {
 public:
  explicit rawConnection(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~rawConnection() { httplib::detail::close_socket(socket_); }
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool connected() const { return connected_; }

  // Whether the server has closed the connection, waiting for that at most `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    if (httplib::detail::select_read(socket_, limit.count() / 1000, limit.count() % 1000 * 1000) <=
        0)
      return false;
    char byte = 0;
    return ::recv(socket_, &byte, 1, MSG_PEEK) <= 0;
  }

  void send(std::string_view bytes) {
    ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
  }

  // What arrives until the server closes the connection (then `closed` is set) or `limit`
  // passes.
  std::string receive(std::chrono::milliseconds limit, bool& closed) {
    std::string got;
    closed = false;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (httplib::detail::select_read(socket_, 0, 10000) <= 0)
        continue;
      char buffer[4096];
      auto n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  socket_t socket_;
  bool connected_ = false;
};

// How often `needle` occurs in `text`.
inline int occurrences(std::string_view text, std::string_view needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kelvane::app::httptest
