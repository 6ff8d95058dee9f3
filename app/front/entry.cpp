/*
 * Runs the program in one of two roles: the wizard's server, or the elevated writer that is handed
 * a plan path. run takes the first through its life: it parses the arguments, makes a private
 * directory, opens the port, creates the app, serves on a second thread and waits on the calling
 * one. loopWakeup joins the reasons to wake, which are the server's end, a signal and the app's
 * own quit; a tick adds the idle check. After a quit the order is: cancel the app's context, wait
 * for its jobs, stop the server, remove the directory.
 */
#include "app/front/entry.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/front/flags.h"
#include "app/front/server.h"
#include "support/files.h"
#include "support/signals.h"
#include "support/text.h"
#include "support/version.h"

namespace kelvane::app {
namespace {

constexpr std::string_view programName = "tarrowind-kelvane";

struct options {
  std::int64_t port = 0;
  bool noBrowser = false;
  std::string image;
  std::string sha256;
  bool version = false;
};

support::Result<options> parseOptions(std::span<const std::string> args, std::ostream& err) {
  options o;
  flagSet flags(std::string(programName), err);
  flags.intFlag("port", &o.port, "TCP port on 127.0.0.1; 0 picks a free one");
  flags.boolFlag("no-browser", &o.noBrowser, "print the address but do not open a browser");
  flags.textFlag("image", &o.image, "provisioning image to pre-fill");
  flags.textFlag("sha256", &o.sha256, "expected SHA-256 of the image, to pre-fill");
  flags.boolFlag("version", &o.version, "print the version and exit");
  auto rest = flags.parse(args);
  if (!rest)
    return support::fail(rest.error());
  if (!rest->empty()) {
    return support::fail(support::errorf("unexpected argument " + support::quote(rest->front())));
  }
  return o;
}

// Removes the app's temporary directory on every way out of run.
struct removeOnExit {
  std::string dir;
  ~removeOnExit() { support::removeAll(dir); }
};

// What the main loop waits for besides its ticker: the end of serving, the quit signal and the
// signal context (both reach it through stop callbacks).
struct loopWakeup {
  std::mutex mutex;
  std::condition_variable changed;
  bool serverEnded = false;
  support::Error serverErr;

  // The cancelled flags are not guarded by this mutex. Taking it once keeps the notification from
  // falling between a waiter's test and its sleep, where it would be lost until the next tick.
  void notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
  void serverFinished(support::Error err) {
    {
      std::lock_guard lock(mutex);
      serverEnded = true;
      serverErr = std::move(err);
    }
    changed.notify_all();
  }
};

std::string absoluteOrEmpty(const std::string& path) {
  std::error_code failed;
  // The error_code form reports failure without throwing; the caller then pre-fills nothing.
  auto absolute = std::filesystem::absolute(support::toPath(path), failed);
  return failed ? "" : support::fromPath(absolute);
}

}  // namespace

std::string versionLine(std::string_view version, const std::string& keyID) {
  std::string key =
      keyID.empty() ? "no release key pinned: refuses every image" : "release key " + keyID;
  return fmt::format("{} {} ({})", programName, version, key);
}

support::Error run(const support::Context& signals, std::span<const std::string> args,
                   std::ostream& out, std::ostream& err, deps d, browserLauncher openBrowser,
                   const appTiming& timing) {
  auto parsed = parseOptions(args, err);
  if (!parsed)
    return parsed.error();
  const options& o = *parsed;
  // Comes before the port check, so "--port 65536 --version" still prints the version.
  if (o.version) {
    out << versionLine(support::versionText(), d.keyID) << "\n" << std::flush;
    return nullptr;
  }
  // The flag holds 64 bits; this range check is what makes the cast to int below lossless.
  if (o.port < 0 || o.port > 65535) {
    return support::errorf(fmt::format("--port {} is not a TCP port", o.port));
  }

  auto temp = support::tempDir();
  if (!temp)
    return temp.error();
  auto dir = support::makePrivateDir(*temp, std::string(programName) + "-");
  if (!dir)
    return dir.error();
  removeOnExit removeDir{*dir};

  auto listening = listener::open(static_cast<int>(o.port));
  if (!listening)
    return listening.error();
  const std::string address = listening->address();

  support::Context appCtx = signals.child();
  struct cancelOnExit {
    const support::Context& ctx;
    ~cancelOnExit() { ctx.cancel(); }
  } cancelApp{appCtx};

  auto made = app::create(appCtx, *dir, std::move(d), timing.now);
  if (!made)
    return made.error();
  std::shared_ptr<app> a = *made;
  // Must precede the serving thread: until the host list has this port, ServeHTTP answers 404 to
  // requests for it.
  a->allowHost(address);
  if (!o.image.empty())
    a->defaultImage = absoluteOrEmpty(o.image);
  a->defaultSHA = o.sha256;

  auto server = std::make_shared<httpServer>(
      [a](httplib::Response& w, const request& r) { a->ServeHTTP(w, r); }, timing.headerLimit);
  auto wakeup = std::make_shared<loopWakeup>();
  // The lambda is mutable so that it can move the listener on into serve. It shares ownership of
  // server and wakeup, which may outlive this call.
  std::thread serving([server, wakeup, l = std::move(*listening)]() mutable {
    wakeup->serverFinished(server->serve(std::move(l)));
  });

  std::string start =
      fmt::format("http://127.0.0.1:{}{}/", address.substr(address.rfind(':') + 1), a->base);
  // The address goes alone to out, so another program can read it there; hints for the user go to
  // err.
  out << start << "\n" << std::flush;
  err << "Tarrowind Kelvane is running at the address above, for this computer only.\n"
      << "Keep this window open while you write a card. Press Ctrl-C to quit.\n"
      << std::flush;
  if (!o.noBrowser && openBrowser) {
    if (auto failed = openBrowser(start)) {
      err << fmt::format("Could not open a browser ({}). Open the address above yourself.\n",
                         failed->message())
          << std::flush;
    }
  }

  // A cancel that came before these registrations is not lost: wait_until tests its condition
  // before it first sleeps.
  auto onSignal = signals.onCancel([wakeup] { wakeup->notify(); });
  auto onQuit = a->quit.onCancel([wakeup] { wakeup->notify(); });
  auto nextTick = std::chrono::steady_clock::now() + timing.tick;
  for (;;) {
    std::unique_lock lock(wakeup->mutex);
    wakeup->changed.wait_until(lock, nextTick, [&] {
      return wakeup->serverEnded || signals.cancelled() || a->quit.cancelled();
    });
    if (wakeup->serverEnded) {
      auto failure = wakeup->serverErr;
      lock.unlock();
      serving.join();
      return failure;
    }
    if (signals.cancelled() || a->quit.cancelled())
      break;
    if (std::chrono::steady_clock::now() < nextTick)
      continue;
    // Released before idleFor takes the app's lock, and so that callbacks can get through notify
    // meanwhile.
    lock.unlock();
    nextTick += timing.tick;
    if (a->idleFor() > timing.idleLimit) {
      err << "No activity for 30 minutes; quitting.\n" << std::flush;
      break;
    }
  }

  // A running write derives its context from the app's: cancelling asks it to stop, and the
  // app waits for it however long it takes, before the server goes.
  appCtx.cancel();
  a->jobs.wait();
  auto stopped = server->shutdown(timing.shutdownLimit);
  // The thread must be joined or detached, as destroying a joinable one ends the process.
  if (stopped) {
    serving.detach();  // it keeps the server and the app alive until its requests end
  } else {
    serving.join();
  }
  return stopped;
}

int appMain(const support::Context& signals, std::span<const std::string> args, std::ostream& out,
            std::ostream& err, deps d, browserLauncher openBrowser) {
  auto failure = run(signals, args, out, err, std::move(d), std::move(openBrowser));
  // After a help request the usage is already printed, so this exits with 0 and adds no error
  // line.
  if (failure && failure != errHelp) {
    err << programName << ": " << failure->message() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

// In any other position the flag reaches parseOptions, which does not define it and refuses it.
bool wantsElevated(std::span<const std::string> args) {
  return !args.empty() && args.front() == "--write-elevated";
}

int elevatedMain(std::span<const std::string> args, std::ostream& err, const deps& d,
                 const elevatedRunner& runElevated) {
  if (args.size() != 2) {
    err << programName << ": USAGE: --write-elevated <absolute path of plan.json>\n" << std::flush;
    return 1;
  }
  // The handler's copy shares its state with this context, so the cancel reaches the writer.
  // firstSignal has to live until runElevated returns.
  support::Context interrupted;
  support::SignalWatch firstSignal([interrupted] { interrupted.cancel(); });
  return runElevated(args[1], err, d, interrupted);
}

}  // namespace kelvane::app
