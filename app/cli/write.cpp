// The write command: one verification of the image, then one elevated writer per card, all at
// once, each in its own job directory with its plan, status and cancel files, exactly as the
// wizard's job. Every card ends on its own: a card that is refused, fails or is pulled out does
// not stop the others.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/cli/commands.h"
#include "app/cli/report.h"
#include "app/elevated/elevate.h"
#include "app/elevated/elevated.h"
#include "app/wizard/wizard.h"
#include "disk/device.h"
#include "support/files.h"

namespace kelvane::app::cli {
namespace {

using support::errorf;

constexpr auto tick = std::chrono::milliseconds(250);

// One card of the command, from its argument to its end.
struct slot {
  cardArg arg;
  std::optional<disk::Device> dev{};
  std::optional<confirmedWrite> confirmed{};
  std::shared_ptr<elevatedJob> ej{};
  std::string planPath{};
  plan p{};
  elevation run{};
  bool started = false;             // its writer was started
  std::atomic<bool> ended = false;  // its writer has returned
  std::optional<cardResult> result{};
};

cardResult refusedBeforeStart(const support::Error& err) {
  return {.how = ending::unchanged,
          .title = failureOf(err, true, false).heading,
          .message = err->message()};
}

cardResult resultOf(const writeOutcome& o, bool cancelled) {
  if (!o.err && o.result) {
    return {.how = ending::verified,
            .title = std::string(writtenTitle),
            .message = fmt::format("{}. {} bytes, sha256 {}", writtenTitle, o.result->Bytes,
                                   o.result->SHA256),
            .sha256 = o.result->SHA256};
  }
  support::Error err = o.err ? o.err : errorf("no verified result");
  return {.how = o.refused ? ending::unchanged : ending::mustNotBeUsed,
          .title = failureOf(err, o.refused, cancelled).heading,
          .message = err->message()};
}

// The stage and bytes that a card's status lines say so far.
void follow(slot& s, reporter& rep, std::size_t i) {
  s.ej->tail().poll();
  std::string stage = "permission";
  std::int64_t done = 0;
  std::int64_t total = s.p.WrittenSize;
  for (const auto& record : s.ej->tail().records()) {
    if (record.Kind == "started" || record.Kind == "checked") {
      stage = "check";
    } else if (record.Kind == "progress" && record.Total > 0) {
      stage = record.Phase;
      done = record.Done;
      total = record.Total;
    }
  }
  rep.update(i, stage, done, total);
}

// Without the rights to write: the same command once more through the system's prompt, which
// asks once for every card; or, without a prompt, the command to run by hand. Either way no card
// was started here.
int elevate(const commandArgs& a, const console& c, const rights& r) {
  auto args = absoluteArgs(a);
  if (!args) {
    printError(c, args.error()->message());
    return exitBadInput;
  }
  if (!r.relaunch) {
    printError(c, fmt::format("writing a card needs administrator rights, and this computer has no "
                              "way to ask for them here. Nothing was written. Run this command "
                              "instead:\n  {}",
                              r.manual ? r.manual(*args) : "(none)"));
    return exitCardRefused;
  }
  c.err << "Writing a card needs administrator rights: asking once for all the cards.\n"
        << std::flush;
  elevation run = r.relaunch(*args);
  if (run.err) {
    printError(c, run.err->message());
    return exitCardRefused;
  }
  return run.code;
}

// Two arguments that name one disk, by their text or by the disk they resolve to.
support::Error sameDiskTwice(const std::vector<std::unique_ptr<slot>>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (std::size_t j = i + 1; j < slots.size(); ++j) {
      const slot& x = *slots[i];
      const slot& y = *slots[j];
      bool sameText = disk::canonicalPath(x.arg.path) == disk::canonicalPath(y.arg.path);
      bool sameDisk =
          x.dev && y.dev && disk::canonicalPath(x.dev->Path) == disk::canonicalPath(y.dev->Path);
      if (sameText || sameDisk) {
        return errorf(
            fmt::format("--card {} and --card {} name the same disk; name each card "
                        "once. Nothing was written",
                        x.arg.path, y.arg.path));
      }
    }
  }
  return nullptr;
}

// Starts every card's writer; each slot's `ended` is set when its writer returns.
std::vector<std::thread> startAll(const std::vector<std::unique_ptr<slot>>& slots, const deps& d) {
  std::vector<std::thread> writers;
  for (const auto& s : slots) {
    if (s->result)
      continue;
    s->started = true;
    writers.emplace_back([&d, s = s.get()] {
      s->run = d.elevate ? d.elevate(s->planPath, s->p)
                         : elevation{.err = errorf("no way to start the writer")};
      s->ended = true;
    });
  }
  return writers;
}

// The directory of the jobs: private, in the system's temporary directory.
support::Result<std::string> jobRoot() {
  auto temp = support::tempDir();
  if (!temp)
    return support::fail(temp.error());
  return support::makePrivateDir(*temp, "tarrowind-kelvane-");
}

// The confirm step's guards, with the size given for the card in place of the typed text (a card
// whose exact size differs is refused as the confirm step refuses it), then the card's plan in a
// job directory of its own.
support::Error prepareCard(slot& s, const deps& d, const imageState& state,
                           const std::string& root) {
  std::string typed = fmt::format("{}:{}", s.dev->Model, s.arg.size);
  auto confirmed = writeGuards(d, state, typed, *s.dev);
  if (!confirmed)
    return confirmed.error();
  auto p = newPlan(*confirmed);
  if (!p)
    return p.error();
  auto prepared = prepare(root, *p);
  if (!prepared)
    return prepared.error();
  s.confirmed = std::move(*confirmed);
  s.p = std::move(*p);
  s.ej = prepared->job;
  s.planPath = prepared->planPath;
  return nullptr;
}

int exitCodeOf(const std::vector<std::unique_ptr<slot>>& slots, bool stopped) {
  if (stopped)
    return exitStopped;
  int code = exitVerified;
  for (const auto& s : slots) {
    if (s->result->how == ending::mustNotBeUsed)
      return exitCardFailed;
    if (s->result->how == ending::unchanged)
      code = exitCardRefused;
  }
  return code;
}

}  // namespace

int writeCommand(const support::Context& signals, const commandArgs& a, const console& c,
                 const deps& d, const rights& r) {
  if (auto sha = image::ParseSHA256(a.sha256); !sha) {
    printError(c, sha.error()->message());
    return exitBadInput;
  }
  std::vector<std::unique_ptr<slot>> slots;
  std::vector<std::string> names;
  for (const auto& card : a.cards) {
    slots.push_back(std::make_unique<slot>(card));
    names.push_back(card.path);
  }
  if (auto twice = sameDiskTwice(slots)) {
    printError(c, twice->message());
    return exitBadInput;
  }
  if (!r.held)
    return elevate(a, c, r);

  // Each card as the computer lists it now, so that one named twice under two paths is caught
  // before the image is read.
  for (auto& s : slots) {
    auto dev = disk::Resolve(d.enumerate.get(), s->arg.path);
    if (dev)
      s->dev = std::move(*dev);
    else
      s->result = refusedBeforeStart(dev.error());
  }
  if (auto twice = sameDiskTwice(slots)) {
    printError(c, twice->message());
    return exitBadInput;
  }

  imageState state = imageOf(a);
  std::int64_t largest = 0;
  for (const auto& s : slots)
    largest = std::max(largest, s->dev ? s->dev->Size : 0);
  auto verified =
      verifyImage(signals, state, c, d, r, largest > 0 ? largest : image::maxWrittenSize);
  if (!verified) {
    if (signals.cancelled()) {
      printError(c, "stopped while the image was verified; nothing was written");
      return exitStopped;
    }
    printError(c, fmt::format("{}; nothing was written", verified.error()->message()));
    return exitImageRefused;
  }
  state.V = *verified;
  c.err << "Image verified:\n";
  printImage(c.err, state);

  auto root = jobRoot();
  if (!root) {
    printError(c, root.error()->message());
    return exitBadInput;
  }
  struct removeOnExit {
    std::string dir;
    ~removeOnExit() { (void)support::removeAll(dir); }
  } removeRoot{*root};
  for (auto& s : slots) {
    if (s->result)
      continue;
    if (auto refused = prepareCard(*s, d, state, *root))
      s->result = refusedBeforeStart(refused);
  }

  reporter rep(c, a.json, names);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]->result)
      rep.finish(i, *slots[i]->result);
  }
  // A signal before the writers start leaves every card as it is.
  bool stopped = signals.cancelled();
  std::vector<std::thread> writers = stopped ? std::vector<std::thread>{} : startAll(slots, d);
  for (;;) {
    if (signals.cancelled() && !stopped) {
      stopped = true;
      c.err << "Stopping: every writer is asked to stop; each card ends unchanged or wiped.\n"
            << std::flush;
    }
    bool running = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slot& s = *slots[i];
      if (s.result)
        continue;
      if (!s.started) {
        s.result =
            refusedBeforeStart(errorf("stopped before the write began; nothing was written"));
        rep.finish(i, *s.result);
        continue;
      }
      if (stopped)
        s.ej->requestCancel();
      bool ended = s.ended;  // read before the status file, so that its last lines are in it
      follow(s, rep, i);
      if (!ended) {
        running = true;
        continue;
      }
      s.ej->tail().drain();
      s.result = resultOf(
          outcome(s.ej->tail(), s.run.code, s.run.err, *s.confirmed->v, s.confirmed->dev.Path),
          stopped);
      rep.finish(i, *s.result);
    }
    if (!running)
      break;
    rep.show();
    // Once stopped, the signal context has ended and no longer waits.
    if (stopped)
      std::this_thread::sleep_for(tick);
    else
      signals.waitFor(tick);
  }
  for (auto& writer : writers)
    writer.join();
  int code = exitCodeOf(slots, stopped);
  rep.summary(code, stopped);
  return code;
}

}  // namespace kelvane::app::cli
