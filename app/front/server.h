// The app's HTTP transport: a listener on the IPv4 loopback address and cpp-httplib reading and
// writing HTTP/1.1 on it. Every request, whatever its method or path, goes to one handler, which
// does all routing and answering; the transport only adds what the wire needs: a time limit on
// request headers, a bound on the connections served at once, refusal of requests whose framing
// is ambiguous, closing a connection whose body was left unread, a graceful stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "support/error.h"

namespace kelvane::app {

// A TCP socket listening on 127.0.0.1.
class listener {
 public:
  // Port 0 lets the system pick a free port. Failures read "listen tcp 127.0.0.1:PORT: ...".
  static support::Result<listener> open(int port);

  listener(listener&& other) noexcept;
  listener& operator=(listener&& other) noexcept;
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  ~listener();

  // "127.0.0.1:" and the actual port.
  const std::string& address() const { return address_; }
  // Hands the socket over; the listener no longer closes it.
  socket_t release();

 private:
  listener(socket_t socket, std::string address);
  socket_t socket_;
  std::string address_;
};

// The body of one request, for the handler to read at most once.
class requestBody {
 public:
  // Streams the body's bytes, as they arrive, to the receiver: false when they could not be
  // read to their end or the receiver stopped.
  using rawReader = std::function<bool(const httplib::ContentReceiver& receiver)>;

  requestBody(const httplib::Request& http, rawReader reader);

  // Streams the body. False when it could not be read to its end or the receiver stopped.
  bool read(const httplib::ContentReceiver& receiver);
  // Streams a multipart/form-data body part by part (multipart.h). Fails when the body is not
  // one, is malformed or incomplete, or a callback stopped.
  support::Error readMultipart(const httplib::MultipartContentHeader& header,
                               const httplib::ContentReceiver& receiver);

  // The request announced a body that has not been read to its end.
  bool leftUnread() const;

 private:
  const httplib::Request& http_;
  bool announced_;
  rawReader reader_;
  bool used_ = false;
  bool complete_ = false;
};

struct request {
  const httplib::Request& http;  // method, decoded path, raw target, headers
  requestBody& body;
};

using handler = std::function<void(httplib::Response& w, const request& r)>;

// The plain answer for errors: `status` and the text with a line end, as plain text.
void plainError(httplib::Response& w, int status, std::string_view text);

// Calls `then` once the answer in `w` has gone out, or could not be sent: for an answer whose
// effect, such as stopping the server, must not cut it off.
void afterSending(httplib::Response& w, std::function<void()> then);

class httpServer {
 public:
  // Far above what the browsers of one user open (six a host), far below the open-file limit.
  static constexpr std::size_t defaultConnectionLimit = 128;

  // `headerLimit` bounds the time from a connection's start, or from a later request's first
  // byte, to the end of the request's headers; nothing else is timed. At most `connectionLimit`
  // connections are served at once: a new one beyond it ends the connection that has waited
  // longest for a request, or is closed at once when every connection has a request in progress.
  httpServer(handler serve, std::chrono::nanoseconds headerLimit,
             std::size_t connectionLimit = defaultConnectionLimit);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Serves until shutdown (then null) or until accepting fails (then the error).
  support::Error serve(listener l);

  // Stops accepting, ends idle connections and waits for the requests in progress, at most
  // `limit` long: "context deadline exceeded" when they are not done by then. Serving threads
  // still running then keep what they use alive.
  support::Error shutdown(std::chrono::nanoseconds limit);

  class transport;

 private:
  std::shared_ptr<transport> transport_;
};

}  // namespace kelvane::app
