#include "app/front/live.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;

// Runs the answer's provider as the HTTP library does, to its end or to `steps` steps; what the
// browser would have received. `writable` false makes every write fail, as when the browser left.
struct received {
  std::string body;
  bool complete = false;
  bool stopped = false;  // the provider gave up
};
received drive(httplib::Response& w, int steps = 100, bool writable = true) {
  received got;
  httplib::DataSink sink;
  sink.write = [&](const char* data, std::size_t size) {
    if (writable)
      got.body.append(data, size);
    return writable;
  };
  sink.done = [&] { got.complete = true; };
  sink.is_writable = [&] { return writable; };
  for (int i = 0; i < steps && !got.complete; ++i) {
    if (!w.content_provider_(got.body.size(), 0, sink)) {
      got.stopped = true;
      break;
    }
  }
  return got;
}

// Updates "u1", "u2", ... the last one numbered `last` (0: never).
liveSource counting(int last) {
  return [n = 0, last]() mutable {
    ++n;
    return liveUpdate{.html = "u" + std::to_string(n), .last = n == last};
  };
}

TEST(SendLive, SendsThePageThenItsUpdatesAtTheMarkerUntilTheLast) {
  httplib::Response w;
  sendLive(w, "<head><!--live--></tail>", counting(3), {.every = 1ms, .most = 100},
           support::Context());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto got = drive(w);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, "<head>u1u2u3</tail>");
}

TEST(SendLive, EndsByReloadingWhenThePageHasGrownLongEnough) {
  httplib::Response w;
  sendLive(w, "<head><!--live--></tail>", counting(0), {.every = 1ms, .most = 2},
           support::Context());
  auto got = drive(w);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, "<head>u1u2<meta http-equiv=\"refresh\" content=\"0\">\n</tail>");
}

TEST(SendLive, EndsWhenTheAppStopsOrTheBrowserLeaves) {
  support::Context stop;
  httplib::Response w;
  sendLive(w, "<head><!--live--></tail>", counting(0), {.every = 1ms, .most = 100}, stop);
  auto first = drive(w, 2);
  EXPECT_EQ(first.body, "<head>u1u2");
  stop.cancel();
  auto rest = drive(w, 100);
  EXPECT_TRUE(rest.complete);
  EXPECT_EQ(rest.body, "</tail>");

  httplib::Response gone;
  sendLive(gone, "<head><!--live--></tail>", counting(0), {.every = 1ms, .most = 100},
           support::Context());
  auto left = drive(gone, 100, false);
  EXPECT_TRUE(left.stopped);
  EXPECT_FALSE(left.complete);
}

}  // namespace
}  // namespace kelvane::app
