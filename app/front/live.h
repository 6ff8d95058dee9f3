// Pages that stay open while a task runs. The browser shows a page while it is still arriving,
// so the server sends the page once and then appends an update to it every second; the styles
// show only the newest update. Nothing on the page reloads, so the keyboard focus stays where
// it is, and the pages need no script.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "support/context.h"

namespace kelvane::app {

// Where a live page's updates go: the page's HTML is cut here, the updates go in between.
inline constexpr std::string_view liveMarker = "<!--live-->";

struct liveUpdate {
  std::string html;
  bool last = false;  // the page is complete with this update
};
using liveSource = std::function<liveUpdate()>;

struct liveTiming {
  std::chrono::milliseconds every{1000};
  // A page that has had this many updates ends by reloading itself, so that it does not grow
  // without end.
  int most = 900;
};

// Answers 200 with `page`, the first update from `next` at the page's marker, and then another
// update every `timing.every` until one is the last, the browser goes away, or `stop` ends.
void sendLive(httplib::Response& w, const std::string& page, liveSource next, liveTiming timing,
              support::Context stop);

}  // namespace kelvane::app
