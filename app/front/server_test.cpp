#include "app/front/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/front/http_testing.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using httptest::rawConnection;
using httptest::runningServer;

// Answers every request with its method, and reads the body when asked to.
handler echo(bool readBody) {
  return [readBody](httplib::Response& w, const request& r) {
    std::string body;
    if (readBody) {
      r.body.read([&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      });
    }
    w.status = 200;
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
  EXPECT_EQ(client.Get("/line%0Abreak")->body, "GET /line\nbreak ");

  rawConnection raw(server.port());
  raw.send("TRACE /t HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_NE(raw.receive(2s, closed).find("TRACE /t "), std::string::npos);
}

TEST(HttpServer, ABodyLeftUnreadEndsTheConnection) {
  const std::string pipelined =
      "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool readBody : {true, false}) {
    runningServer server(echo(readBody));
    rawConnection raw(server.port());
    raw.send(pipelined);
    bool closed = false;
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

  rawConnection slowHeader(server.port());
  auto started = std::chrono::steady_clock::now();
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
  EXPECT_FALSE(failed->has_header("EXCEPTION_WHAT"));

  rawConnection raw(server.port());
  raw.send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = raw.receive(5s, closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("\r\n\r\n400 Bad Request\n"), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ShutdownEndsIdleConnectionsAtOnce) {
  runningServer server(echo(false));
  auto client = server.client();
  client.set_keep_alive(true);
  ASSERT_EQ(client.Get("/")->status, 200);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.shutdown(5s), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A handler that holds its request until released.
class gate {
 public:
  handler holder() {
    return [this](httplib::Response& w, const request&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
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

TEST(HttpServer, ShutdownWaitsForRequestsInProgress) {
  gate g;
  runningServer server(g.holder());
  auto answer = std::async(std::launch::async, [&] { return server.client().Get("/"); });
  g.awaitEntered();
  auto stopped = std::async(std::launch::async, [&] { return server.shutdown(5s); });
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
  g.open();
  EXPECT_EQ(answer.get()->body, "done");
}

TEST(HttpServer, ShutdownBeforeServingStartsEndsServing) {
  httpServer server(echo(false), 10s);
  EXPECT_EQ(server.shutdown(1s), nullptr);
  auto l = listener::open(0);
  ASSERT_TRUE(l);
  EXPECT_EQ(server.serve(std::move(*l)), nullptr);
}

}  // namespace
}  // namespace kelvane::app
