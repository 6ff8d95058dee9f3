// The job runner: a confirmed write becomes a job directory with its plan and a background task
// that starts the elevated writer, waits for it and judges from its status file what happened to
// the card. The progress page follows the status file while the writer runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/elevated/elevate.h"
#include "app/elevated/elevated.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

// Used when the app was given no elevator: it starts nothing.
elevation noElevator(const std::string&, const plan&) {
  return {.code = 0, .err = support::errorf("no way to start the writer")};
}

// On Linux with the links resolved as far as the path exists: the elevated writer opens the
// image and the signature without following a link at their end.
support::Result<std::string> absolute(const std::string& path) {
  std::error_code code;
#ifdef _WIN32
  auto full = std::filesystem::absolute(support::toPath(path), code);
#else
  auto full = std::filesystem::absolute(support::toPath(path), code);
  if (!code)
    full = std::filesystem::weakly_canonical(full, code);
#endif
  if (code)
    return support::fail(support::fromErrorCode(code));
  return support::fromPath(full);
}

// Records the outcome, under the app's lock, and removes the job directory unless the outcome
// offers the command to run by hand, which still needs the plan. Whether it does.
bool record(app& a, struct job& j, const writeOutcome& result) {
  j.finished = true;
  j.ended = a.now();
  j.err = result.err;
  j.refused = result.refused;
  if (!result.err) {
    j.res = result.result;
    ++a.written;
  }
  if (support::as<manualError>(result.err))
    return true;
  (void)support::removeAll(j.ej->dir());
  return false;
}

// The exit code that the last status line stands for, once the writer has written it.
std::optional<int> finalCode(const statusTail& tail) {
  if (tail.records().empty() || !tail.partial().empty())
    return std::nullopt;
  const std::string& kind = tail.records().back().Kind;
  if (kind == "ok")
    return exitOK;
  if (kind == "refused")
    return exitRefused;
  if (kind == "failed")
    return exitWriteFailed;
  return std::nullopt;
}

// After a manual-command outcome the user may run the command. The app follows the status file
// that it writes as it follows a writer it started itself: from the first line on, the job runs
// again, and the last line decides the outcome. The app stops looking when the user starts
// over, or when the job's context ends before the command began; a command that began and
// stops reporting after the context ended (the cancel file asks it to stop) is judged as it is.
void followManualRun(app& a, const support::Context& ctx, const std::shared_ptr<struct job>& j,
                     const confirmedWrite& toWrite) {
  constexpr auto pollInterval = std::chrono::milliseconds(250);
  constexpr auto stopWait = std::chrono::seconds(60);  // a stopped writer wipes and reports in less
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  for (;;) {
    bool ended = ctx.waitFor(pollInterval);
    std::lock_guard lock(a.mu);
    if (a.job != j)
      return;
    statusTail& tail = j->ej->tail();
    tail.drain();
    // A status file it must not follow says nothing more, whatever comes after.
    if (tail.refusal()) {
      record(a, *j, outcome(tail, -1, nullptr, *toWrite.v, toWrite.dev.Path));
      return;
    }
    if (tail.records().empty() && tail.bad() == 0 && tail.partial().empty()) {
      if (ended)
        return;
      continue;
    }
    if (j->finished) {
      j->finished = false;
      j->err = nullptr;
      j->refused = false;
    }
    if (auto code = finalCode(tail)) {
      record(a, *j, outcome(tail, *code, nullptr, *toWrite.v, toWrite.dev.Path));
      return;
    }
    if (ended && !giveUp)
      giveUp = std::chrono::steady_clock::now() + stopWait;
    if (giveUp && std::chrono::steady_clock::now() > *giveUp) {
      record(a, *j,
             outcome(tail, -1, support::errorf("the command run by hand stopped reporting"),
                     *toWrite.v, toWrite.dev.Path));
      return;
    }
  }
}

// Holds the app, which a failed server may drop while the writer still runs.
void runJob(const std::shared_ptr<app>& owner, const support::Context& ctx,
            const std::shared_ptr<struct job>& j, const std::string& planPath,
            const confirmedWrite& toWrite, const plan& p) {
  app& a = *owner;
  {
    // The user's cancel, or the app stopping, asks the writer to stop, until the job ends.
    auto cancelWriter = ctx.onCancel([ej = j->ej] { ej->requestCancel(); });
    const elevator& elevate = a.d.elevate ? a.d.elevate : elevator(noElevator);
    elevation run = elevate(planPath, p);

    bool manual = false;
    {
      std::lock_guard lock(a.mu);
      j->ej->tail().drain();
      manual =
          record(a, *j, outcome(j->ej->tail(), run.code, run.err, *toWrite.v, toWrite.dev.Path));
    }
    if (manual)
      followManualRun(a, ctx, j, toWrite);
  }
  ctx.cancel();
  a.jobs.done();
}

constexpr std::string_view writingTitle = "Writing the card";

// The stage and the progress that the status records so far say, from the first record on, and
// a sample of how far the write and the read-back together have come at `now`.
void followStatus(struct job& j, std::int64_t now) {
  j.ej->tail().poll();
  std::string stage = "permission";
  std::optional<writer::Progress> latest;
  for (const auto& record : j.ej->tail().records()) {
    if (record.Kind == "started") {
      stage = "check";
    } else if (record.Kind == "checked") {
      stage = "check";
      latest = writer::Progress{.Total = record.Total};
    } else if (record.Kind == "progress" && record.Phase == "check") {
      stage = "check";
      if (record.Total > 0)
        j.check = writer::Progress{.Done = record.Done, .Total = record.Total};
    } else if (record.Kind == "progress") {
      stage = record.Phase;
      latest = writer::Progress{
          .Phase = record.Phase == "verify" ? writer::Phase::verify : writer::Phase::write,
          .Done = record.Done,
          .Total = record.Total};
    }
  }
  j.stage = stage;
  if (stage != "permission" && j.writing == 0)
    j.writing = now;
  if (latest && latest->Total > 0)
    j.progress = *latest;
  // The figure never goes back, whatever order the reports came in.
  j.furthest = std::max(j.furthest, overallDone(j.stage, j.progress));
  if (j.stage == "write" || j.stage == "verify")
    samplePart(j.pace, j.stage, now, j.progress.Done);
}

progressInfo progressOf(const struct job& j, std::int64_t now) {
  const writer::Progress& part = j.stage == "check" && j.check.Total > 0 ? j.check : j.progress;
  return progressView(j.stage, part, j.cancelling,
                      jobPace(j.stage, j.progress, j.furthest, j.started, now, j.pace));
}

}  // namespace

support::Result<plan> newPlan(const confirmedWrite& toWrite) {
  auto imagePath = absolute(toWrite.v->Path);
  if (!imagePath)
    return support::fail(imagePath.error());
  std::string signature;
  if (!toWrite.v->SignatureFile.empty()) {
    auto full = absolute(toWrite.v->SignatureFile);
    if (!full)
      return support::fail(full.error());
    signature = *full;
  }
  return plan{.Version = planVersion,
              .Image = *imagePath,
              .Signature = signature,
              .SHA256 = toWrite.v->SHA256,
              .ImageSize = toWrite.v->Size,
              .Device = toWrite.dev.Path,
              .Model = toWrite.dev.Model,
              .Size = toWrite.dev.Size,
              .Identity = toWrite.dev.Identity,
              .Confirm = toWrite.confirm,
              .Format = toWrite.v->Format,
              .WrittenSize = toWrite.v->WrittenSize,
              .WrittenSHA256 = toWrite.v->WrittenSHA256};
}

support::Error start(app& a, const confirmedWrite& toWrite, const imageState& state) {
  std::lock_guard lock(a.mu);
  if (a.job && !a.job->finished)
    return busyError();
  if (a.verifying) {
    return advise(support::errorf(std::string(checkingText)), "",
                  "An image is being checked. Wait for it to finish, or cancel it.");
  }
  auto p = newPlan(toWrite);
  if (!p)
    return p.error();
  auto prepared = prepare(a.uploadRoot, *p);
  if (!prepared)
    return prepared.error();

  support::Context ctx = a.ctx.child();
  auto j = std::make_shared<struct job>();
  j->dev = toWrite.dev;
  j->img = state;
  j->v = toWrite.v;
  j->cancel = [ctx] { ctx.cancel(); };
  j->ej = prepared->job;
  j->started = a.now();
  j->progress = writer::Progress{.Total = toWrite.job.ImageSize};
  auto abandon = [&](const std::string& why) {
    a.jobs.done();
    (void)support::removeAll(prepared->job->dir());
    return support::errorf(why);
  };
  // Counted before the test, so that a shutdown either refuses this write or waits for it.
  a.jobs.add();
  if (a.quitting || a.quit.cancelled() || a.ctx.cancelled())
    return abandon("the program is quitting; nothing was written");
  try {
    std::thread(runJob, a.shared_from_this(), ctx, j, prepared->planPath, toWrite, *p).detach();
  } catch (const std::system_error& e) {
    return abandon("cannot start the write: " + support::fromErrorCode(e.code())->message());
  }
  a.job = j;
  return nullptr;
}

void app::progressPage(httplib::Response& w, const request&) {
  std::unique_lock lock(mu);
  auto j = job;
  if (!j) {
    lock.unlock();
    return redirect(w, "/card");
  }
  if (!j->finished)
    followStatus(*j, now());
  if (j->finished) {
    lock.unlock();
    return redirect(w, "/result");
  }
  struct view v = view(std::string(writingTitle), 4);
  v.Dev = devView(j->dev);
  v.Progress = progressOf(*j, now());
  lock.unlock();

  auto page = renderNamed(pages, "progress", v);
  if (!page)
    return plainError(w, 500, "internal error");
  // Each update names the phase only when it changes, for the announcement of the live region.
  auto next = [owner = shared_from_this(), j, shownPhase = std::string()]() mutable -> liveUpdate {
    struct view u = owner->view(std::string(writingTitle), 4);
    {
      std::lock_guard lock(owner->mu);
      if (!j->finished)
        followStatus(*j, owner->now());
      u.Finished = j->finished;
      if (!u.Finished)
        u.Progress = progressOf(*j, owner->now());
    }
    if (u.Progress) {
      u.NewPhase = u.Progress->PhaseName != shownPhase;
      shownPhase = u.Progress->PhaseName;
    }
    auto html = renderNamed(owner->pages, "progress-update", u);
    return {.html = html.value_or(""), .last = u.Finished || !html};
  };
  sendLive(w, *page, next, live, ctx);
}

void app::cancelWrite(httplib::Response& w, const request&) {
  {
    std::lock_guard lock(mu);
    if (job && !job->finished) {
      job->cancelling = true;
      job->ej->requestCancel();
      job->cancel();
    }
  }
  redirect(w, "/progress");
}

}  // namespace kelvane::app
