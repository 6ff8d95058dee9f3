/*
 * Runs the HTTP server on real loopback sockets and checks what it admits, what it refuses, when
 * it closes a connection and how shutdown treats idle and busy ones. Tests start a server around a
 * small handler and compare the answers, through httplib's client for ordinary requests and
 * through a raw connection where exact bytes or the closing of the connection matter. Tests that
 * need a request in progress block its handler on a gate: awaitEntered must return before the step
 * under test, and open must follow, or the handler never returns.
 */
#include "app/front/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "app/front/http_testing.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using httptest::rawConnection;
using httptest::runningServer;

// Answers every request with its method, and reads the body when asked to.
handler echo(bool readBody) {
  // The flag is captured by value because the handler outlives this call. With readBody false the
  // body stays on the connection and the answer ends after the second space, as in "GET /card ".
  return [readBody](httplib::Response& w, const request& r) {
    std::string body;
    if (readBody) {
      r.body.read([&](const char* data, size_t size) {
        body.append(data, size);
        // Returning true asks for more; false would stop the read before the body's end.
        return true;
      });
    }
    w.status = 200;
    // An answer to HEAD carries no body, so the method is repeated in a header where a test can
    // still see it.
    w.set_header("X-Method", r.http.method);
    w.set_content(r.http.method + " " + r.http.path + " " + body, "text/plain");
  };
}

TEST(Listener, ReportsAPortInUseAndTheActualPort) {
  auto first = listener::open(0);
  ASSERT_TRUE(first) << first.error()->message();
  std::string port = first->address().substr(first->address().rfind(':') + 1);
  EXPECT_NE(port, "0");
  EXPECT_TRUE(first->address().starts_with("127.0.0.1:"));

  // The first listener is still alive and holds the port, so this bind has to fail.
  auto second = listener::open(std::stoi(port));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error()->message().starts_with("listen tcp 127.0.0.1:" + port + ": bind: "))
      << second.error()->message();
}

TEST(HttpServer, EveryMethodReachesTheHandler) {
  runningServer server(echo(true));
  auto client = server.client();
  EXPECT_EQ(client.Get("/a/b?x=1")->body, "GET /a/b ");
  auto head = client.Head("/h");
  EXPECT_EQ(head->get_header_value("X-Method"), "HEAD");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(client.Post("/p", "form", "text/plain")->body, "POST /p form");
  EXPECT_EQ(client.Put("/u", "x", "text/plain")->body, "PUT /u x");
  EXPECT_EQ(client.Patch("/u", "y", "text/plain")->body, "PATCH /u y");
  EXPECT_EQ(client.Delete("/d")->body, "DELETE /d ");
  EXPECT_EQ(client.Options("/o")->body, "OPTIONS /o ");
  // The handler gets the decoded path: %0A arrives as a real line feed.
  EXPECT_EQ(client.Get("/line%0Abreak")->body, "GET /line\nbreak ");

  // httplib's client has no call for TRACE, so the request is written by hand.
  rawConnection raw(server.port());
  raw.send("TRACE /t HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_NE(raw.receive(2s, closed).find("TRACE /t "), std::string::npos);
}

TEST(HttpServer, ABodyLeftUnreadEndsTheConnection) {
  // Both requests go out in one send. If the first body were skipped without closing, the server
  // would take "helloGET /second HTTP/1.1" for the next request line.
  const std::string pipelined =
      "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool readBody : {true, false}) {
    runningServer server(echo(readBody));
    rawConnection raw(server.port());
    raw.send(pipelined);
    bool closed = false;
    // With the body read, the connection is expected to stay open, so the wait runs its full
    // length and is kept to 1s. Otherwise the server's close ends it, and 5s is only an upper
    // bound.
    std::string answers = raw.receive(readBody ? 1s : 5s, closed);
    EXPECT_EQ(httptest::occurrences(answers, "HTTP/1.1 200"), readBody ? 2 : 1) << answers;
    EXPECT_EQ(closed, !readBody);
    if (!readBody) {
      EXPECT_NE(answers.find("Connection: close"), std::string::npos);
    }
  }
}

TEST(HttpServer, OnlyTheRequestHeaderIsTimed) {
  runningServer server(echo(true), 300ms);

  // The time runs from the start of a connection that sends nothing at all.
  rawConnection silent(server.port());
  // The clock starts after the connection is made, so slightly less than the 300ms limit may be
  // measured; the lower bound of 250ms allows for that.
  auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 3s);

  rawConnection slowHeader(server.port());
  auto started = std::chrono::steady_clock::now();
  // The blank line that ends the headers is left out, so the request stays incomplete until the
  // limit strikes.
  slowHeader.send("GET / HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  std::string got = slowHeader.receive(5s, closed);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("200"), std::string::npos);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  rawConnection slowBody(server.port());
  slowBody.send("POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\n");
  // Twice the header limit passes between the headers and the body, so a timer still running after
  // the headers would cut this request off.
  std::this_thread::sleep_for(600ms);
  slowBody.send("late");
  got = slowBody.receive(2s, closed);
  EXPECT_NE(got.find("POST /b late"), std::string::npos) << got;
}

TEST(HttpServer, MalformedRequestsAndFailingHandlersGetPlainAnswers) {
  runningServer server(
      [](httplib::Response&, const request&) { throw std::runtime_error("secret detail"); });
  auto failed = server.client().Get("/");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "internal error\n");
  // httplib by itself puts the text of a handler's exception in this header, which would show
  // "secret detail" to the client.
  EXPECT_FALSE(failed->has_header("EXCEPTION_WHAT"));

  rawConnection raw(server.port());
  // BREW is not a method httplib accepts, so the request is turned down before any handler runs;
  // the throwing handler would have given 500 instead of 400.
  raw.send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = raw.receive(5s, closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("\r\n\r\n400 Bad Request\n"), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ARequestThatReadsTwoWaysIsRefused) {
  runningServer server(echo(true));
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // Repeated lengths pass when they are the same number, as 4 and 04 are, and fail when they
  // differ, as 3 and 4 do. A sign, a trailing letter, a list, or a value too large for 64 bits is
  // refused, and so is a length next to a chunked encoding. Header names and the word "chunked"
  // match in any case.
  const struct {
    std::string request;
    bool admitted;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nHost: evil.example\r\n\r\n",
       false},
      {"GET / HTTP/1.1\r\nHost: x\r\nHOST: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : evil.example\r\nHost: x\r\n\r\n", false},
      {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
      {post + "Content-Length: 4\r\ncontent-length: 04\r\n\r\nabcd", true},
      {post + "Content-Length: -1\r\n\r\nabcd", false},
      {post + "Content-Length: 4x\r\n\r\nabcd", false},
      {post + "Content-Length: +4\r\n\r\nabcd", false},
      {post + "Content-Length: 4, 4\r\n\r\nabcd", false},
      {post + "Content-Length: 99999999999999999999\r\n\r\nabcd", false},
      {post + "Transfer-Encoding: gzip\r\n\r\nabcd", false},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       false},
      {post + "Transfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    rawConnection raw(server.port());
    raw.send(c.request);
    bool closed = false;
    // Admitted requests ask for the connection to be closed themselves; for refused ones the close
    // checked below is the server's own doing, since the first three never ask for it.
    std::string got = raw.receive(c.admitted ? 1s : 5s, closed);
    if (c.admitted) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << c.request << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nPOST /p abcd")) << c.request << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.request << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n400 Bad Request\n")) << c.request << got;
      EXPECT_TRUE(closed) << c.request;
    }
  }
}

// A GET whose header block (request line, header lines, blank line) has exactly `lines` header
// lines and `bytes` bytes; no line comes near httplib's own limit of 8 KiB a line.
std::string headerBlock(std::size_t lines, std::size_t bytes) {
  // Host and Connection are two of the requested lines, so `lines` must be at least 3 for the
  // fillers to make up the size, and `bytes` must cover the fixed text, or the unsigned
  // subtraction below wraps.
  std::string block = "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::size_t fillers = lines - 2;
  // What is left for filler values after this start, the final blank line and 10 fixed bytes per
  // filler. For 100 lines and 65536 bytes: 65536 - 45 - 2 - 980 = 64509.
  std::size_t room = bytes - block.size() - 2 - fillers * std::string("X-F000: \r\n").size();
  for (std::size_t i = 0; i < fillers; ++i) {
    // The remainder goes one byte each to the first fillers, so the total is exact: 64509 over 98
    // fillers gives 25 values of 659 bytes and 73 of 658.
    std::size_t length = room / fillers + (i < room % fillers ? 1 : 0);
    block += fmt::format("X-F{:03}: {}\r\n", i, std::string(length, 'v'));
  }
  return block + "\r\n";
}

TEST(HttpServer, AHeaderBlockBeyondItsLimitsIsRefused) {
  runningServer server(echo(false));
  // The first two cases differ by a single byte and so pin the limit at 65536 bytes, inclusive.
  // The third is small but has one line more than 100, which shows that lines are counted
  // separately. The last is too long in its request line alone and gets the same 431.
  const struct {
    std::string request;
    bool admitted;
  } cases[] = {
      {headerBlock(100, 65536), true},
      {headerBlock(100, 65537), false},
      {headerBlock(101, 4000), false},
      {headerBlock(100, 400000), false},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    rawConnection raw(server.port());
    raw.send(c.request);
    bool closed = false;
    std::string got = raw.receive(5s, closed);
    std::string what = c.request.substr(0, 40) + "... of " + std::to_string(c.request.size());
    EXPECT_TRUE(closed) << what;
    if (c.admitted) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << what << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nGET /h ")) << what << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
          << what << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n431 Request Header Fields Too Large\n")) << what << got;
    }
  }
}

// Logs what readMultipart gives the handler: "name|file name:content" per part, then "." when
// the body was read whole, or why not.
handler multipartEcho() {
  return [](httplib::Response& w, const request& r) {
    std::string log;
    auto err = r.body.readMultipart(
        [&](const httplib::MultipartFormData& part) {
          log += part.name + "|" + part.filename + ":";
          return true;
        },
        [&](const char* data, size_t size) {
          log.append(data, size);
          return true;
        });
    w.status = 200;
    // A null error means the body was read to its end. Parts logged before a failure stay in front
    // of the error text.
    w.set_content(log + (err ? " error: " + err->message() : "."), "text/plain");
  };
}

TEST(HttpServer, AMultipartBodyIsReadAsItArrives) {
  runningServer server(multipartEcho());
  const std::string body =
      "--b 1\r\nContent-Disposition: form-data; filename=a.img; name=image\r\n\r\n1234\r\n"
      "--b 1\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/typed\r\n--b 1--";
  // The first answer puts both parts in one string: "image|a.img:" and "1234", then "path|:" and
  // "/typed", then the closing dot. In the failing cases nothing precedes " error:", so no part
  // reached the callbacks.
  const struct {
    std::string contentType, body, answer;
  } cases[] = {
      {"Multipart/Form-Data; Boundary=\"b 1\"", body, "image|a.img:1234path|:/typed."},
      {"multipart/form-data; boundary=\"b 1\"",
       "--b 1\r\nContent-Disposition: form-data; filename=a.img\r\n\r\n1234\r\n--b 1--",
       " error: a part has no name: \"form-data; filename=a.img\""},
      {"multipart/mixed; boundary=\"b 1\"", body,
       " error: the content type is not multipart/form-data"},
  };
  for (const auto& c : cases) {
    // In chunks that cut through the boundaries and the part headers.
    std::string chunked;
    // Each chunk is its size in hexadecimal, then up to 5 bytes of the body; substr shortens the
    // last one. The chunk of size 0 that ends the body is added when the request is sent.
    for (std::size_t at = 0; at < c.body.size(); at += 5)
      chunked += fmt::format("{:x}\r\n{}\r\n", c.body.substr(at, 5).size(), c.body.substr(at, 5));
    rawConnection raw(server.port());
    raw.send("POST /image HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
             c.contentType + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n");
    bool closed = false;
    std::string got = raw.receive(5s, closed);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.answer)) << c.contentType << "\n" << got;
  }
}

TEST(HttpServer, ShutdownEndsIdleConnectionsAtOnce) {
  runningServer server(echo(false));
  auto client = server.client();
  // Keeps the connection open after the answer, so that shutdown finds an idle one. Waiting for it
  // would use up the 5s limit instead of returning within 1s.
  client.set_keep_alive(true);
  ASSERT_EQ(client.Get("/")->status, 200);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.shutdown(5s), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A handler that holds its request until released.
class gate {
 public:
  // The handler keeps a pointer to this gate, so the gate must outlive the server; the tests
  // declare it first for that reason.
  handler holder() {
    return [this](httplib::Response& w, const request&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // The wait releases the mutex, which lets awaitEntered and open get in. As open_ is never
      // reset, requests that come after open pass straight through.
      changed_.wait(lock, [&] { return open_; });
      w.status = 200;
      w.set_content("done", "text/plain");
    };
  }
  void awaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

#ifndef _WIN32
// Room for this process's own ends of the connections as well as the server's.
bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur >= wanted)
    return true;
  // A process may raise its soft limit only up to the hard one. If that is below `wanted`, the
  // limit is still raised as far as it goes, but the result is false.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}
#endif

TEST(HttpServer, IdleConnectionsNeitherFailThePagesNorPileUp) {
  // On Linux, sockets numbered past 1024, where select gave up. Windows sockets have no such
  // number, and Wine takes over a minute to serve 1100: there, enough to pass the bound twice.
#ifdef _WIN32
  constexpr std::size_t idle = 300;
#else
  constexpr std::size_t idle = 1100;
  if (!raiseOpenFileLimit(3 * idle))
    GTEST_SKIP() << "cannot open " << 3 * idle << " files at once";
#endif
  const struct {
    std::size_t limit;
    std::size_t stillOpen;  // at most
  } cases[] = {
      {2 * idle, idle},  // all held: on Linux the server's sockets are numbered beyond 1024
      {httpServer::defaultConnectionLimit, httpServer::defaultConnectionLimit},
  };
  for (const auto& c : cases) {
    // A request in progress all along, which must keep its connection.
    gate g;
    runningServer server(
        [&](httplib::Response& w, const request& r) {
          r.http.path == "/upload" ? g.holder()(w, r) : echo(false)(w, r);
        },
        10s, c.limit);
    // Held while the idle connections come and go, which takes long under Wine.
    auto upload = std::async(std::launch::async, [&] {
      auto client = server.client();
      client.set_read_timeout(120, 0);
      return client.Get("/upload");
    });
    g.awaitEntered();
    // Declared after `upload`, so it is destroyed first. The destructor of a future from
    // std::async waits for its task, and an early return would hang there if the gate were still
    // shut.
    struct release {
      gate& g;
      ~release() { g.open(); }  // also when the test fails early
    } atEnd{g};

    // Holding the connections here keeps the client's ends open, so one that is found closed was
    // closed by the server.
    std::vector<std::unique_ptr<rawConnection>> connections;
    for (std::size_t i = 0; i < idle; ++i) {
      connections.push_back(std::make_unique<rawConnection>(server.port()));
      ASSERT_TRUE(connections.back()->connected()) << i;
    }
    // Serving the idle connections first may take long on a loaded machine.
    auto client = server.client();
    client.set_read_timeout(60, 0);
    auto page = client.Get("/card");
    ASSERT_TRUE(page) << c.limit << ": " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200) << c.limit;
    EXPECT_EQ(page->body, "GET /card ") << c.limit;

    auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t open = idle;
    // The server may still be closing connections when the page arrives, so they are counted again
    // until few enough are open or 5s have passed.
    while (open > c.stillOpen && std::chrono::steady_clock::now() < until) {
      open = std::count_if(connections.begin(), connections.end(),
                           [](auto& raw) { return !raw->closedWithin(0ms); });
    }
    EXPECT_LE(open, c.stillOpen) << c.limit;

    g.open();
    // The upload was in progress before the idle connections came; its answer shows that it was
    // not the one ended to make room.
    auto uploaded = upload.get();
    ASSERT_TRUE(uploaded) << c.limit;
    EXPECT_EQ(uploaded->body, "done") << c.limit;
  }
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgress) {
  gate g;
  runningServer server(g.holder());
  auto answer = std::async(std::launch::async, [&] { return server.client().Get("/"); });
  g.awaitEntered();
  auto stopped = std::async(std::launch::async, [&] { return server.shutdown(5s); });
  // A timeout here means that shutdown is still waiting for the held request. Only then is the
  // gate opened, so the null result comes from the request finishing.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  g.open();
  EXPECT_EQ(stopped.get(), nullptr);
  auto got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "done");
}

TEST(HttpServer, ShutdownGivesUpAfterItsLimit) {
  gate g;
  runningServer server(g.holder());
  auto answer = std::async(std::launch::async, [&] { return server.client().Get("/"); });
  g.awaitEntered();
  auto failed = server.shutdown(100ms);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message(), "context deadline exceeded");
  // Shutdown has given up, but the handler is still blocked; once let go, it must still deliver
  // its whole answer.
  g.open();
  EXPECT_EQ(answer.get()->body, "done");
}

TEST(HttpServer, ShutdownBeforeServingStartsEndsServing) {
  httpServer server(echo(false), 10s);
  EXPECT_EQ(server.shutdown(1s), nullptr);
  auto l = listener::open(0);
  ASSERT_TRUE(l);
  // Runs on the test's own thread, so it returns only because the earlier shutdown is remembered;
  // otherwise it would go on accepting and the test would hang.
  EXPECT_EQ(server.serve(std::move(*l)), nullptr);
}

}  // namespace
}  // namespace kelvane::app
