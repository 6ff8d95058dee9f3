// The session web front: the `app` record that every request thread shares, and the one HTTP
// handler that decides whether a request may reach a page at all. It admits a request only when
// its Host names the app's own listener, its first path segment is the session token, its
// session cookie carries the same token and, for a POST, it comes from the app's own pages.
// Every other request gets the same plain 404, so the answers do not tell the checks apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/deps.h"
#include "app/front/assets.h"
#include "app/front/live.h"
#include "app/front/pages.h"
#include "app/front/server.h"
#include "app/front/views.h"
#include "app/state.h"
#include "disk/device.h"
#include "support/context.h"
#include "support/embedded.h"
#include "support/error.h"

namespace kelvane::app {

// Unix time in nanoseconds. Tests pass their own clock to the app.
using nowFunc = std::function<std::int64_t()>;
std::int64_t systemNow();

// Counts running write jobs; shutdown waits until none is left.
class waitGroup {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// A route of the front: method and path after the token, matched exactly.
struct route {
  std::string method;
  std::string path;
  auto operator<=>(const route&) const = default;
};

inline constexpr std::string_view sessionCookie = "tarrowind_kelvane";

class app : public std::enable_shared_from_this<app> {
 public:
  using handler = void (app::*)(httplib::Response& w, const request& r);

  // newApp: a fresh session token, the pages and the static assets. Fails only when the random
  // source or the built-in templates fail.
  static support::Result<std::shared_ptr<app>> create(support::Context ctx, std::string uploadRoot,
                                                      deps d, nowFunc now = systemNow);

  // Admits the listener's address ("127.0.0.1:PORT") as Host, in the forms "127.0.0.1:PORT" and
  // "localhost:PORT".
  void allowHost(const std::string& address);
  bool hostAllowed(const std::string& host) const;
  // How long since the last admitted request; zero while a write job or an image check runs.
  std::chrono::nanoseconds idleFor() const;
  // Unix time in nanoseconds, from the app's clock.
  std::int64_t now() const { return now_(); }
  // Asks the app to quit; later calls do nothing.
  void stop();

  // The one HTTP handler.
  void ServeHTTP(httplib::Response& w, const request& r);
  // A POST comes from the app's own pages (or from a client that says nothing about its origin).
  bool sameOrigin(const httplib::Request& r) const;
  // Answers with the static asset at `path` (below "static/"), or 404.
  void serveStatic(httplib::Response& w, const request& r, const std::string& path);

  // Pages.
  struct view view(std::string title, int step) const;
  void render(httplib::Response& w, int status, const std::string& page,
              const struct view& v) const;
  // 303 to the session prefix followed by `target`.
  void redirect(httplib::Response& w, const std::string& target) const;

  // The route table: every route of the wizard.
  static const std::map<route, handler>& routes();

  // The wizard's steps (card_step.cpp, image_step.cpp, image_check.cpp, confirm_step.cpp,
  // job_runner.cpp and result_step.cpp).
  void cardPage(httplib::Response& w, const request& r);
  void selectCard(httplib::Response& w, const request& r);
  void imagePage(httplib::Response& w, const request& r);
  void chooseImage(httplib::Response& w, const request& r);
  void verifyPage(httplib::Response& w, const request& r);
  void cancelVerify(httplib::Response& w, const request& r);
  void confirmPage(httplib::Response& w, const request& r);
  void confirmWrite(httplib::Response& w, const request& r);
  void progressPage(httplib::Response& w, const request& r);
  void cancelWrite(httplib::Response& w, const request& r);
  void resultPage(httplib::Response& w, const request& r);
  void ejectCard(httplib::Response& w, const request& r);
  void writeAgain(httplib::Response& w, const request& r);
  void nextCard(httplib::Response& w, const request& r);
  void reset(httplib::Response& w, const request& r);
  void quitApp(httplib::Response& w, const request& r);
  // The image page's data: the chosen image (or none) for the selected card.
  struct view imageView(const imageState* state, const disk::Device& card) const;

  deps d;
  support::Context ctx;  // ends at shutdown; write jobs derive their contexts from it
  std::string token;     // the session token, 64 lower-case hexadecimal digits
  std::string base;      // "/" and the token: the prefix of every page address
  pageSet pages;
  std::string uploadRoot;  // the private temporary directory; uploads and job directories go in it
  std::string defaultImage;  // pre-fills the image step
  std::string defaultSHA;
  std::string notice;     // the elevation notice of the confirm page
  support::Context quit;  // the quit signal: cancelled by stop()
  waitGroup jobs;         // write jobs and image checks whose task has not ended
  liveTiming live;        // how often the progress pages grow

  // The wizard state, guarded by mu.
  mutable std::mutex mu;
  std::optional<disk::Device> dev;                 // the selected card
  std::shared_ptr<const imageState> img;           // the chosen image
  std::shared_ptr<struct verification> verifying;  // the image check that runs; none when idle
  std::shared_ptr<struct job> job;                 // the current or last write
  bool quitting = false;                           // Quit was pressed: no write starts any more
  // The cards the card page listed last (cardKey of each); none before the first list.
  std::optional<std::set<std::string>> listed;
  int written = 0;  // cards written and verified in this session

 private:
  app() = default;

  // GET "/": the wizard starts at the card step.
  void home(httplib::Response& w, const request& r);

  nowFunc now_;
  std::atomic<std::int64_t> lastSeen_ = 0;
  const std::vector<embedded::File>* staticFiles_ = nullptr;
  mutable std::shared_mutex hostsMu_;
  std::set<std::string> hosts_;
};

// The plain 404 of every refused or unknown request.
void notFound(httplib::Response& w);

}  // namespace kelvane::app
