// The session front over the real transport: the checks every request passes, in their order.
#include "app/app.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "app/front/form.h"
#include "app/front/http_testing.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;

// Gives each test a new app behind a running server, with a clock that the test moves by hand.
// Members are destroyed in reverse order, so the server stops and joins its thread before the app
// and the clock that its handler uses go away.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    deps d;
    d.keyErr = support::errorf("no release key pinned");
    auto made = app::create(support::Context(), "/nonexistent", d, [this] { return clock.load(); });
    ASSERT_TRUE(made) << made.error()->message();
    a = *made;
    server = std::make_unique<httptest::runningServer>(
        [a = a](httplib::Response& w, const request& r) { a->ServeHTTP(w, r); });
    // The system picks the port when the listener opens, so the app can learn its own host name
    // only after the server has started.
    a->allowHost(server->address());
    port = std::to_string(server->port());
    T = a->token;
    cookie = "tarrowind_kelvane=" + T;
  }

  // Each call uses a new client, which neither keeps cookies nor follows redirects, so tests see
  // the 303 itself and must pass the cookie explicitly.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    auto client = server->client();
    return client.Get(path, headers);
  }
  httplib::Result post(const std::string& path, httplib::Headers headers,
                       const std::string& body = "a=1") {
    auto client = server->client();
    return client.Post(path, headers, body, "application/x-www-form-urlencoded");
  }
  // Whether the request counted as activity: the clock moves on and idleFor tells.
  template <typename Request>
  bool admitted(Request&& send) {
    // An admitted request sets the last activity to the new time, which makes idleFor 0. A refused
    // one leaves it at least 1000 ns back.
    clock += 1000;
    send();
    return a->idleFor() == 0ns;
  }

  // Atomic because the server's threads read it while the test moves it.
  std::atomic<std::int64_t> clock = 1;
  std::shared_ptr<app> a;
  std::unique_ptr<httptest::runningServer> server;
  std::string port, T, cookie;
};

// Compares status, body and type with one fixed answer, so a refusal by any of the checks must
// look the same as a page that does not exist.
void expectNotFound(const httplib::Result& got, const std::string& what) {
  ASSERT_TRUE(got) << what;
  EXPECT_EQ(got->status, 404) << what;
  EXPECT_EQ(got->body, "404 page not found\n") << what;
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; charset=utf-8") << what;
}

TEST_F(Front, AdmitsOnlyTheListenersOwnHostNames) {
  // The port is required and must match, while the case of the name does not matter. The ".evil"
  // row shows that the whole value is compared and not just its beginning.
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:" + port, true}, {"localhost:" + port, true},
      {"LOCALHOST:" + port, true}, {"localhost", false},
      {"127.0.0.1", false},        {"127.0.0.1:" + std::to_string(std::stoi(port) + 1), false},
      {"[::1]:" + port, false},    {"127.0.0.1:" + port + ".evil", false},
  };
  for (const auto& c : cases) {
    auto got = get("/" + T + "/", {{"Host", c.host}});
    if (c.allowed) {
      // Without a cookie the start address answers 303, so this status proves that the host check
      // was passed.
      EXPECT_EQ(got->status, 303) << c.host;
    } else {
      expectNotFound(got, c.host);
    }
  }
}

TEST_F(Front, TheFirstSegmentMustBeTheTokenExactly) {
  std::string other = T;
  // Changes the last character to one that surely differs, keeping the length, so that only a
  // comparison of the full token can refuse it.
  other.back() = other.back() == '0' ? '1' : '0';
  // The token is tried one character too long, one too short and behind an empty segment. The last
  // row has the right token but no cookie, and only the start address answers without one.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/" + T + "/", 303},           {"/" + T, 303},
      {"/" + other + "/", 404},       {"/" + T + "0/", 404},
      {"/" + T.substr(1) + "/", 404}, {"/", 404},
      {"//" + T + "/", 404},          {"/" + T + "/card", 404},
  };
  for (const auto& c : cases) {
    auto got = get(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path;
  }
}

TEST_F(Front, TheStartAddressHandsOutTheCookieAndOnlyItDoes) {
  auto start = get("/" + T + "/");
  ASSERT_EQ(start->status, 303);
  EXPECT_EQ(start->get_header_value("Location"), "/" + T + "/card");
  // The path ties the cookie to this token's addresses, so a browser does not send it for other
  // paths on the same host.
  EXPECT_EQ(start->get_header_value("Set-Cookie"),
            "tarrowind_kelvane=" + T + "; Path=/" + T + "; HttpOnly; SameSite=Strict");

  // With the cookie the wizard starts at the card step; without it nothing else answers.
  auto home = get("/" + T + "/", {{"Cookie", cookie}});
  EXPECT_EQ(home->status, 303);
  EXPECT_EQ(home->get_header_value("Location"), "/" + T + "/card");
  // A request that already holds the cookie is redirected without being given it again.
  EXPECT_FALSE(home->has_header("Set-Cookie"));
  EXPECT_EQ(get("/" + T + "/static/app.css", {{"Cookie", cookie}})->status, 200);
  expectNotFound(get("/" + T + "/static/app.css"), "no cookie");
  expectNotFound(get("/" + T + "/static/app.css", {{"Cookie", "tarrowind_kelvane=" + T + "x"}}),
                 "wrong cookie");
  // The cookie must be found behind others in the same header, and the next check wants it
  // accepted in double quotes too.
  EXPECT_EQ(get("/" + T + "/static/app.css", {{"Cookie", "a=b; tarrowind_kelvane=" + T}})->status,
            200);
  EXPECT_EQ(
      get("/" + T + "/static/app.css", {{"Cookie", "tarrowind_kelvane=\"" + T + "\""}})->status,
      200);
}

TEST_F(Front, APostMustComeFromTheAppsOwnPages) {
  const std::string self = "http://127.0.0.1:" + port;
  // A missing, empty or "null" Origin is let through when Sec-Fetch-Site does not object. The two
  // headers are judged separately: "same-site" is refused even with the right Origin. The Origin
  // must match as exact text, so a trailing slash is enough to fail.
  const struct {
    httplib::Headers headers;
    bool admitted;
  } cases[] = {
      {{}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", ""}}, true},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://localhost:" + port}}, false},  // not the Host this request named
      {{{"Origin", self + "/"}}, false},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = c.headers;
    headers.emplace("Cookie", cookie);
    // No route has this path, so admitted and refused posts both get the 404; only the activity
    // clock tells them apart.
    EXPECT_EQ(admitted([&] { expectNotFound(post("/" + T + "/nowhere", headers), "post"); }),
              c.admitted)
        << testing::PrintToString(c.headers);
  }
}

TEST_F(Front, AnyAdmittedRequestIsActivityAndOnlyThose) {
  EXPECT_TRUE(admitted([&] {
    expectNotFound(get("/" + T + "/nowhere", {{"Cookie", cookie}}), "x");
  }));
  EXPECT_TRUE(admitted([&] {
    auto client = server->client();
    auto got = client.Head("/" + T + "/static/app.css", {{"Cookie", cookie}});
    EXPECT_EQ(got->status, 404);  // HEAD is in no route
  }));
  // The start address without the cookie answers but does not count as activity; nor do a wrong
  // Host or a missing token, even with the right cookie.
  EXPECT_FALSE(admitted([&] { get("/" + T + "/"); }));
  EXPECT_FALSE(admitted([&] { get("/" + T + "/nowhere", {{"Cookie", cookie}, {"Host", "x"}}); }));
  EXPECT_FALSE(admitted([&] { get("/nowhere", {{"Cookie", cookie}}); }));

  // A running write keeps the app from ever being idle; afterwards the last request counts.
  EXPECT_TRUE(admitted([&] { get("/" + T + "/", {{"Cookie", cookie}}); }));
  clock += 1000;
  {
    // The job is shared with the server's threads, so it is replaced and changed only under the
    // app's mutex.
    std::lock_guard lock(a->mu);
    a->job = std::make_shared<job>();
  }
  EXPECT_EQ(a->idleFor(), 0ns);
  {
    std::lock_guard lock(a->mu);
    a->job->finished = true;
  }
  // Idle time runs from the last admitted request, 1000 ns back, and not from the end of the job;
  // otherwise this would be 0.
  EXPECT_EQ(a->idleFor(), 1000ns);
}

TEST_F(Front, ServesTheStaticAssetsBelowTheirFolderOnly) {
  const httplib::Headers withCookie = {{"Cookie", cookie}};
  auto css = get("/" + T + "/static/app.css", withCookie);
  ASSERT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->body, *embedded::find(embedded::appAssets, "static/app.css"));

  auto font = get("/" + T + "/static/fonts/poppins/Poppins-Regular.ttf", withCookie);
  EXPECT_EQ(font->status, 200);
  EXPECT_EQ(font->get_header_value("Content-Type"), "font/ttf");

  // A ".." that stays below the static folder is resolved and served. The paths in the loop leave
  // the folder, name a folder, hold an empty segment or do not exist, and get the plain 404.
  EXPECT_EQ(get("/" + T + "/static/fonts/../app.css", withCookie)->body, css->body);
  for (const char* path : {"/static/../x", "/static/", "/static", "/static/fonts", "/static/fonts/",
                           "/static/%2e%2e/app.css", "/static//app.css", "/static/missing.css",
                           "/static/../templates/layout.html"}) {
    expectNotFound(get("/" + T + path, withCookie), path);
  }
  auto client = server->client();
  // The post carries the cookie and no Origin, so it passes the front's checks, and the 404 comes
  // from the method having no route.
  expectNotFound(client.Post("/" + T + "/static/app.css", withCookie, "", "text/plain"), "post");

  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes.
  auto part = get("/" + T + "/static/app.css", {{"Cookie", cookie}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, css->body.substr(0, 10));
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes 0-9/" + std::to_string(css->body.size()));
}

TEST_F(Front, EveryAnswerCarriesTheSecurityHeaders) {
  auto client = server->client();
  // The requests run while this table is being built, one for each way an answer can arise, and
  // the loop only inspects the stored results. Only an asset that was found may be cached; a
  // missing one below the same folder gets "no-store".
  const struct {
    std::string what;
    httplib::Result got;
    std::string cache;
  } cases[] = {
      {"static", get("/" + T + "/static/app.css", {{"Cookie", cookie}}), "private, max-age=3600"},
      {"missing static", get("/" + T + "/static/nope", {{"Cookie", cookie}}), "no-store"},
      {"redirect", get("/" + T + "/"), "no-store"},
      {"unknown host", get("/" + T + "/", {{"Host", "x"}}), "no-store"},
      {"no token", get("/"), "no-store"},
      {"refused post", post("/" + T + "/card", {{"Cookie", cookie}, {"Origin", "http://x"}}),
       "no-store"},
      {"ranged 404", get("/" + T + "/nowhere", {{"Cookie", cookie}, {"Range", "bytes=0-3"}}),
       "no-store"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.what;
    const auto& h = *c.got;
    EXPECT_EQ(h.get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'self'; font-src 'self'; img-src 'self'; "
              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
        << c.what;
    EXPECT_EQ(h.get_header_value("X-Frame-Options"), "DENY") << c.what;
    EXPECT_EQ(h.get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
    EXPECT_EQ(h.get_header_value("Referrer-Policy"), "no-referrer") << c.what;
    // The count guards against an asset answer that adds its own cache header beside the general
    // "no-store" instead of replacing it.
    EXPECT_EQ(h.get_header_value_count("Cache-Control"), 1u) << c.what;
    EXPECT_EQ(h.get_header_value("Cache-Control"), c.cache) << c.what;
  }
  // A range on anything but a static asset is ignored: the answer is whole.
  EXPECT_EQ(cases[6].got->body, "404 page not found\n");
}

TEST_F(Front, StopIsASignalGivenOnce) {
  EXPECT_FALSE(a->quit.cancelled());
  a->stop();
  // A second stop must be harmless and leave the signal set.
  a->stop();
  EXPECT_TRUE(a->quit.cancelled());
}

// parseForm over the real transport, with a handler of its own.
TEST(ParseForm, ReadsBodyAndQueryUpToTheLimit) {
  // Writes the form back as text in map order, so names come out sorted: "q=1&b=%41" with "?q=2"
  // gives "b=A;q=1;q=2;", the body's q ahead of the query's.
  httptest::runningServer server([](httplib::Response& w, const request& r) {
    auto values = parseForm(r);
    w.status = 200;
    if (!values)
      return w.set_content(values.error()->message(), "text/plain");
    std::string text;
    for (const auto& [name, list] : values->values) {
      // Cut to eight characters so that the row with the largest body can be compared with a short
      // text.
      for (const auto& value : list)
        text += name + "=" + value.substr(0, 8) + ";";
    }
    w.set_content(text, "text/plain");
  });
  auto client = server.client();
  const std::string form = "application/x-www-form-urlencoded";
  // With "a=" in front this makes 65534 + 2 = 65536 bytes, exactly the limit, and the row that
  // adds one more "x" must fail.
  const std::string padding(formBodyLimit - 2, 'x');
  // A "text/plain" body is ignored without an error and only the query is read, whereas a
  // malformed content type fails the whole form even though the query is good.
  const struct {
    std::string path, body, type, answer;
  } cases[] = {
      {"/?q=2", "q=1&b=%41", form, "b=A;q=1;q=2;"},
      {"/", "a=" + padding, form, "a=xxxxxxxx;"},
      {"/", "a=" + padding + "x", form, "cannot read the form: request body too large"},
      {"/", "a=%zz", form, "cannot read the form: invalid URL escape \"%zz\""},
      {"/?a=%", "", form, "cannot read the form: invalid URL escape \"%\""},
      {"/?q=1", "a=1", "text/plain", "q=1;"},
      {"/", "a=1", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "a=1;"},
      {"/?q=1", "a=1", "application/x-www-form-urlencoded; charset",
       "cannot read the form: invalid media type \"application/x-www-form-urlencoded; "
       "charset\": a parameter is malformed"},
  };
  for (const auto& c : cases) {
    auto got = client.Post(c.path, c.body, c.type);
    ASSERT_TRUE(got) << c.answer;
    EXPECT_EQ(got->body, c.answer);
  }
}

TEST(ParseForm, PostValuesComeFromTheBodyAlone) {
  httptest::runningServer server([](httplib::Response& w, const request& r) {
    auto values = parseForm(r);
    w.status = 200;
    w.set_content(values->postValue("device") + "|" + values->postValue("confirm") + "|" +
                      values->get("device"),
                  "text/plain");
  });
  auto got = server.client().Post("/?device=x&confirm=y", "confirm=z",
                                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(got);
  // "device" is only in the query, so postValue gives the empty text while get finds "x".
  // "confirm" is in both, and postValue returns the body's "z".
  EXPECT_EQ(got->body, "|z|x");
}

}  // namespace
}  // namespace kelvane::app
