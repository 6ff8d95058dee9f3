/*
 * Exercises both program roles from the outside, through their output, exit codes and leftover
 * files. Runs that end before serving go through runQuickly on the test's own thread; those that
 * serve use runningApp, which calls run on a second thread and stops it with a context cancel.
 * privateTemp redirects the temporary directory, so it has to be built before the app starts, and
 * a directory the app fails to remove shows up in leftovers. The clock and the browser are passed
 * in, so no test waits half an hour or opens a window.
 */
#include "app/front/entry.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/front/browser.h"
#include "app/front/flags.h"
#include "app/front/http_testing.h"
#include "app/front/testing/line_stream.h"
#include "support/files.h"
#include "support/version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::lineStream;

// Points the system's temporary directory at a fresh one for the test's lifetime.
class privateTemp {
 public:
  privateTemp() {
    auto parent = support::tempDir();
    dir_ = *support::makePrivateDir(*parent, "entry-test-");
    set(dir_);
  }
  ~privateTemp() {
    set(saved_);
    support::removeAll(dir_);
  }
  // The names left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(support::toPath(dir_))) {
      names.push_back(support::fromPath(entry.path().filename()));
    }
    return names;
  }

 private:
  void set(const std::string& value) {
#ifdef _WIN32
    _putenv_s("TMP", value.c_str());
    _putenv_s("TEMP", value.c_str());
#else
    // An empty saved_ stands for a variable that was not set, so it is unset again rather than
    // left as an empty string.
    if (value.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", value.c_str(), 1);
    }
#endif
  }
#ifdef _WIN32
  // Member initialisers run before the constructor body, so here and below saved_ holds the value
  // from before the change.
  std::string saved_ = std::getenv("TMP") ? std::getenv("TMP") : "";
#else
  std::string saved_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
#endif
  std::string dir_;
};

struct outcome {
  support::Error err;
  std::string out, errText;
  std::vector<std::string> leftovers;
};

// Runs the app with arguments that end it before it serves.
outcome runQuickly(std::vector<std::string> args, deps d = {}) {
  // Lives across run and the reading of leftovers: its destructor deletes the very directory that
  // is inspected.
  privateTemp temp;
  std::ostringstream out, err;
  support::Context signals;
  outcome o;
  o.err = run(signals, args, out, err, std::move(d), nullptr);
  o.out = out.str();
  o.errText = err.str();
  o.leftovers = temp.leftovers();
  return o;
}

TEST(Run, RefusesBadArgumentsBeforeItMakesAnything) {
  // "--port 65536" is a valid number and fails at run's range check, while "x" is left over after
  // the flags. "--" ends the flags, so "--port" after it is a plain argument. In the last case the
  // elevated flag is not first, so the ordinary parser meets it as an undefined flag.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port", "65536"}, "--port 65536 is not a TCP port"},
      {{"-port=-1"}, "--port -1 is not a TCP port"},
      {{"x"}, "unexpected argument \"x\""},
      {{"--port", "0", "x", "--no-browser"}, "unexpected argument \"x\""},
      {{"--no-browser", "--", "--port"}, "unexpected argument \"--port\""},
      {{"--port", "1", "--write-elevated", "plan.json"},
       "flag provided but not defined: -write-elevated"},
  };
  for (const auto& c : cases) {
    auto o = runQuickly(c.args);
    ASSERT_NE(o.err, nullptr) << c.error;
    EXPECT_EQ(o.err->message(), c.error);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.leftovers.empty()) << c.error;
  }
}

TEST(Run, VersionPrintsOnlyTheVersionLine) {
  deps keyed;
  keyed.keyID = "0123456789ABCDEF";
  // The port is out of range on purpose: the version is printed before the port is checked.
  auto o = runQuickly({"--port", "65536", "-version", "--no-browser"}, keyed);
  EXPECT_EQ(o.err, nullptr);
  EXPECT_EQ(o.out, "tarrowind-kelvane " + std::string(support::versionText()) +
                       " (release key 0123456789ABCDEF)\n");
  EXPECT_EQ(o.errText, "");
  EXPECT_TRUE(o.leftovers.empty());

  deps unkeyed;
  unkeyed.keyErr = support::errorf("no key");
  EXPECT_EQ(runQuickly({"--version"}, unkeyed).out,
            "tarrowind-kelvane " + std::string(support::versionText()) +
                " (no release key pinned: refuses every image)\n");
}

TEST(Run, HelpIsNotAFailure) {
  std::ostringstream out, err;
  std::vector<std::string> args = {"-h"};
  EXPECT_EQ(appMain(support::Context(), args, out, err, {}, nullptr), 0);
  // image leads although port was registered first: the usage walks flags_ in its own order, not
  // in that of registration.
  EXPECT_TRUE(err.str().starts_with("Usage of tarrowind-kelvane:\n  -image string\n")) << err.str();
  EXPECT_NE(err.str().find("  -version\n    \tprint the version and exit\n"), std::string::npos);
}

TEST(Run, APortInUseEndsTheAppAndLeavesNothingBehind) {
  // Port 0 asks the system for a free port. taken stays open to the end of the test, so the app's
  // own bind to that port has to fail.
  auto taken = listener::open(0);
  ASSERT_TRUE(taken);
  std::string port = taken->address().substr(taken->address().rfind(':') + 1);
  privateTemp temp;
  std::ostringstream out, err;
  std::vector<std::string> args = {"--port", port, "--no-browser"};
  EXPECT_EQ(appMain(support::Context(), args, out, err, {}, nullptr), 1);
  EXPECT_TRUE(err.str().starts_with("tarrowind-kelvane: listen tcp 127.0.0.1:" + port + ": bind: "))
      << err.str();
  EXPECT_EQ(out.str(), "");
  // The app makes its directory before it opens the port, so this shows that the early return
  // removes it.
  EXPECT_TRUE(temp.leftovers().empty());
}

// The app running in a thread of its own, as a user starts it.
class runningApp {
 public:
  explicit runningApp(std::vector<std::string> args, browserLauncher browser = nullptr,
                      appTiming timing = {})
      : args_(std::move(args)) {
    // Started in the body, when the members it uses exist. The lambda keeps this, so the object
    // must stay where it is.
    result_ = std::async(std::launch::async, [this, browser, timing] {
      return run(signals, args_, out, err, {}, browser, timing);
    });
  }
  ~runningApp() {
    // The thread works on this object's members, so the destructor ends it and waits. After finish
    // the future is no longer valid and there is nothing to wait for.
    signals.cancel();
    if (result_.valid())
      result_.wait();
  }
  // Waits for the end of the app, at most 20 s.
  support::Error finish() {
    EXPECT_EQ(result_.wait_for(20s), std::future_status::ready);
    return result_.get();
  }

  support::Context signals;
  lineStream out, err;

 private:
  std::vector<std::string> args_;
  std::future<support::Error> result_;
};

TEST(Run, ServesUntilTheSignalAndThenCleansUp) {
  privateTemp temp;
  std::string opened;
  // Runs on the app's thread; opened is read after finish, when that thread is done with it. The
  // error makes run print its hint and carry on.
  runningApp app({"--port", "0"}, [&](const std::string& address) {
    opened = address;
    return support::errorf("no display");
  });
  std::string start = app.out.firstLine();
  ASSERT_TRUE(start.starts_with("http://127.0.0.1:")) << start;
  ASSERT_TRUE(start.ends_with("/"));
  std::string hostPort = start.substr(7, start.find('/', 7) - 7);
  std::string path = start.substr(start.find('/', 7));
  // A slash, 32 random bytes as 64 hex digits, and a slash.
  EXPECT_EQ(path.size(), 1 + 64 + 1u);
  EXPECT_EQ(temp.leftovers().size(), 1u);
  EXPECT_TRUE(temp.leftovers().at(0).starts_with("tarrowind-kelvane-"));

  httplib::Client client("127.0.0.1", std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  auto got = client.Get(path);
  ASSERT_TRUE(got);
  // The client brings no cookie, so this is the answer that sets it and sends the browser on to
  // the card page.
  EXPECT_EQ(got->status, 303);
  EXPECT_EQ(got->get_header_value("Location"), path + "card");

  app.signals.cancel();
  EXPECT_EQ(app.finish(), nullptr);
  EXPECT_EQ(opened, start);
  EXPECT_EQ(app.out.text(), start + "\n");
  EXPECT_EQ(app.err.text(),
            "Tarrowind Kelvane is running at the address above, for this computer only.\n"
            "Keep this window open while you write a card. Press Ctrl-C to quit.\n"
            "Could not open a browser (no display). Open the address above yourself.\n");
  EXPECT_TRUE(temp.leftovers().empty());
  EXPECT_FALSE(client.Get(path));  // the server is gone
}

TEST(Run, QuitsWhenIdleAtATickAndNotBefore) {
  privateTemp temp;
  // Every look at the clock finds ten more minutes gone: idle after four looks.
  auto minutes = std::make_shared<std::atomic<std::int64_t>>(0);
  appTiming timing;
  timing.tick = 20ms;
  // Minutes in nanoseconds. create reads 10 and the ticks read 20, 30, 40 and 50, so the idle time
  // goes 10, 20, 30, 40. At 30 the limit is met but not exceeded; at 40 the app quits.
  timing.now = [minutes] { return (*minutes += 10) * 60'000'000'000; };
  bool browserStarted = false;
  runningApp app(
      {"--no-browser"},
      [&](const std::string&) {
        browserStarted = true;
        return nullptr;
      },
      timing);
  EXPECT_EQ(app.finish(), nullptr);
  EXPECT_FALSE(browserStarted);
  EXPECT_GE(minutes->load(), 40);
  EXPECT_TRUE(app.err.text().ends_with("No activity for 30 minutes; quitting.\n"));
  EXPECT_TRUE(temp.leftovers().empty());
}

TEST(Elevated, WantsExactlyTheFlagFirst) {
  using args = std::vector<std::string>;
  EXPECT_TRUE(wantsElevated(args{"--write-elevated"}));
  // Extra arguments do not matter here; elevatedMain counts them and refuses.
  EXPECT_TRUE(wantsElevated(args{"--write-elevated", "p", "q"}));
  EXPECT_FALSE(wantsElevated(args{}));
  EXPECT_FALSE(wantsElevated(args{"-write-elevated", "p"}));
  EXPECT_FALSE(wantsElevated(args{"--Write-Elevated", "p"}));
  EXPECT_FALSE(wantsElevated(args{"--port", "1", "--write-elevated", "p"}));
}

TEST(Elevated, NeedsExactlyOnePlanPath) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--write-elevated"}, {"--write-elevated", "a", "b"}}) {
    std::ostringstream err;
    bool ran = false;
    int code =
        elevatedMain(args, err, {},
                     [&](const std::string&, std::ostream&, const deps&, const support::Context&) {
                       ran = true;
                       return 0;
                     });
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(err.str(),
              "tarrowind-kelvane: USAGE: --write-elevated <absolute path of plan.json>\n");
  }
}

TEST(Elevated, RunsTheWriterAndTurnsTheFirstSignalIntoAnInterruptOfTheRun) {
  const std::string dir = support::fromPath(fs::temp_directory_path() / "write-x");
  const std::string plan = support::fromPath(support::toPath(dir) / "plan.json");
  std::ostringstream err;
  [[maybe_unused]] bool interruptedBySignal = false;
  int code = elevatedMain(std::vector<std::string>{"--write-elevated", plan}, err, {},
                          [&](const std::string& planPath, std::ostream& e, const deps&,
                              const support::Context& interrupted) {
                            EXPECT_EQ(planPath, plan);
                            EXPECT_EQ(&e, &err);
                            EXPECT_FALSE(interrupted.cancelled());
#ifndef _WIN32
                            // Without the watch in elevatedMain either signal would by default end
                            // the test process. SIGTERM as the second one shows that later signals
                            // are absorbed.
                            std::raise(SIGINT);
                            std::raise(SIGTERM);
                            // The cancel may arrive from another thread, so this polls for up to
                            // about a second.
                            for (int i = 0; i < 1000 && !interrupted.cancelled(); ++i)
                              std::this_thread::sleep_for(1ms);
                            interruptedBySignal = interrupted.cancelled();
#endif
                            return 3;
                          });
  EXPECT_EQ(code, 3);
#ifndef _WIN32
  EXPECT_TRUE(interruptedBySignal);
  // The writer's folder is the user's: nothing is created there for an interrupt.
  EXPECT_FALSE(fs::exists(support::toPath(dir)));
#endif
}

TEST(VersionLine, NamesTheKeyOrItsAbsence) {
  EXPECT_EQ(versionLine("0.1.0+abc", "00000000000000FF"),
            "tarrowind-kelvane 0.1.0+abc (release key 00000000000000FF)");
  EXPECT_EQ(versionLine("0.1.0+abc-dirty", ""),
            "tarrowind-kelvane 0.1.0+abc-dirty (no release key pinned: refuses every image)");
}

TEST(WindowsBrowser, StartsRundll32FromTheSystemFolderOrTheSearchPath) {
  auto fromRoot = windowsBrowserCommand("C:\\Windows", "http://127.0.0.1:1/T/");
  EXPECT_EQ(fromRoot.program, "C:\\Windows\\System32\\rundll32.exe");
  EXPECT_EQ(fromRoot.args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://127.0.0.1:1/T/"}));
  // A trailing separator must not be doubled.
  EXPECT_EQ(windowsBrowserCommand("D:\\Win\\", "a").program, "D:\\Win\\System32\\rundll32.exe");
  EXPECT_EQ(windowsBrowserCommand("", "a").program, "rundll32");
}

}  // namespace
}  // namespace kelvane::app
