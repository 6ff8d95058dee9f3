/*
 * Answers the wizard's HTTP requests and lets through those that prove they belong to this run.
 * create draws a random token that serves both as the first path segment and as the session
 * cookie's value. ServeHTTP checks in order the Host, the path token, the cookie and, for a POST,
 * the origin, before it looks up an asset or a handler; a refusal is a plain 404. The main loop
 * calls idleFor while requests run, hence the lock around the job state and the atomic last-seen
 * time.
 */
#include "app/app.h"

#include <exception>
#include <string_view>
#include <utility>

#include "app/front/static_files.h"
#include "support/secure.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

// Every answer carries these, refused ones included; the policy allows no scripts at all.
const std::pair<const char*, const char*> securityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'self'; font-src 'self'; img-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// set_header adds to a multimap, so without the erase a second value would go out beside the
// first; serveStatic counts on this to replace Cache-Control.
void setHeader(httplib::Response& w, const std::string& name, const std::string& value) {
  w.headers.erase(name);
  w.set_header(name, value);
}

// The value of the first cookie called `name` in the request's Cookie headers.
std::optional<std::string> cookieValue(const httplib::Request& r, std::string_view name) {
  auto lines = r.headers.equal_range("Cookie");
  for (auto line = lines.first; line != lines.second; ++line) {
    std::string_view rest = line->second;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = support::trimSpace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto equals = pair.find('=');
      if (equals == std::string_view::npos || support::trimSpace(pair.substr(0, equals)) != name) {
        continue;
      }
      std::string_view value = pair.substr(equals + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void waitGroup::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void waitGroup::done() {
  // Notified under the lock: a waiter that sees zero may destroy the group at once.
  std::lock_guard lock(mutex_);
  --count_;
  zero_.notify_all();
}

void waitGroup::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

void notFound(httplib::Response& w) {
  plainError(w, 404, "404 page not found");
}

support::Result<std::shared_ptr<app>> app::create(support::Context ctx, std::string uploadRoot,
                                                  deps d, nowFunc now) {
  std::string random;
  try {
    random = support::randomBytes(32);
  } catch (const std::exception& e) {
    return support::fail(
        support::wrap(support::errorf(e.what()), "cannot generate the session token"));
  }
  auto pages = parsePages(embedded::appAssets);
  if (!pages)
    return support::fail(pages.error());

  std::shared_ptr<app> a(new app);
  a->d = std::move(d);
  a->ctx = std::move(ctx);
  // 32 random bytes become 64 lower-case hex digits, which need no escaping in a path or a cookie.
  a->token = support::hexLower(
      std::span(reinterpret_cast<const std::uint8_t*>(random.data()), random.size()));
  a->base = "/" + a->token;
  a->pages = std::move(*pages);
  a->staticFiles_ = &embedded::appAssets;
  a->uploadRoot = std::move(uploadRoot);
  // Read from a->d because d itself was moved away above.
  a->notice = a->d.elevationNotice;
  a->now_ = std::move(now);
  // Starts the idle time at creation, so an app that nobody opens runs into the idle limit too.
  a->lastSeen_ = a->now_();
  return a;
}

void app::allowHost(const std::string& address) {
  std::string port = address.substr(address.rfind(':') + 1);
  std::unique_lock lock(hostsMu_);
  hosts_.insert("127.0.0.1:" + port);
  hosts_.insert("localhost:" + port);
}

bool app::hostAllowed(const std::string& host) const {
  std::shared_lock lock(hostsMu_);
  return hosts_.contains(support::toLowerAscii(host));
}

std::chrono::nanoseconds app::idleFor() const {
  {
    // An unfinished job or a running check counts as activity, however long ago the last request
    // came. The lock is dropped before the clock is asked.
    std::lock_guard lock(mu);
    if ((job && !job->finished) || verifying)
      return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(now_() - lastSeen_.load());
}

void app::stop() {
  quit.cancel();
}

void app::ServeHTTP(httplib::Response& w, const request& r) {
  for (const auto& [name, value] : securityHeaders)
    setHeader(w, name, value);

  if (!hostAllowed(r.http.get_header_value("Host")))
    return notFound(w);

  std::string_view path = r.http.path;
  if (path.starts_with('/'))
    path.remove_prefix(1);
  // "/T/card" splits into segment "T" and route "/card"; "/T" and "/T/" both give the route "/".
  auto slash = path.find('/');
  std::string_view segment = path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  if (!support::constantTimeEqual(segment, token))
    return notFound(w);
  std::string routePath = "/" + std::string(rest);
  const std::string& method = r.http.method;

  auto cookie = cookieValue(r.http, sessionCookie);
  if (!cookie || !support::constantTimeEqual(*cookie, token)) {
    // Only the start address hands out the cookie.
    if (method != "GET" || routePath != "/")
      return notFound(w);
    w.set_header("Set-Cookie", std::string(sessionCookie) + "=" + token + "; Path=" + base +
                                   "; HttpOnly; SameSite=Strict");
    return redirect(w, "/card");
  }

  if (method == "POST" && !sameOrigin(r.http))
    return notFound(w);
  // Set after the checks, so refused requests do not keep the app from going idle.
  lastSeen_ = now_();
  if (method == "GET" && routePath.starts_with("/static/")) {
    return serveStatic(w, r, routePath.substr(std::string_view("/static/").size()));
  }
  auto found = routes().find({method, routePath});
  if (found == routes().end() || !found->second)
    return notFound(w);
  (this->*found->second)(w, r);
}

bool app::sameOrigin(const httplib::Request& r) const {
  if (r.has_header("Origin")) {
    std::string origin = r.get_header_value("Origin");
    // Under the no-referrer policy browsers send "null" for the app's own form posts as well, so
    // that value is left to Sec-Fetch-Site below.
    if (!origin.empty() && origin != "null" && origin != "http://" + r.get_header_value("Host")) {
      return false;
    }
  }
  // "same-site" is refused, because another port on this host counts as the same site; a request
  // without the header passes.
  std::string site = r.get_header_value("Sec-Fetch-Site");
  return site.empty() || site == "same-origin" || site == "none";
}

void app::serveStatic(httplib::Response& w, const request& r, const std::string& path) {
  std::string name = cleanSlashPath(path);
  if (name == "." || !validAssetPath(name))
    return notFound(w);
  auto content = embedded::find(*staticFiles_, "static/" + name);
  if (!content)
    return notFound(w);
  setHeader(w, "Cache-Control", "private, max-age=3600");
  serveContent(w, r.http, name, *content);
}

// The struct keyword is needed because this method's name hides the type's.
struct view app::view(std::string title, int step) const {
  return startView(std::move(title), step, base, d.keyErr);
}

void app::render(httplib::Response& w, int status, const std::string& page,
                 const struct view& v) const {
  sendPage(w, status, pages, page, v);
}

// 303 makes the browser follow with a GET even after a POST, so a reload does not send the form
// again.
void app::redirect(httplib::Response& w, const std::string& target) const {
  w.set_redirect(base + target, 303);
}

void app::home(httplib::Response& w, const request&) {
  redirect(w, "/card");
}

}  // namespace kelvane::app
