// The job runner: a confirmed write becomes a job directory with its plan and a background task
// that starts the elevated writer, waits for it and judges from its status file what happened to
// the card. The progress page follows the status file while the writer runs.
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/elevated/elevate.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

// Used when the app was given no elevator: it starts nothing.
elevation noElevator(const std::string&, const plan&) {
  return {.code = 0, .err = support::errorf("no way to start the writer")};
}

support::Result<std::string> absolute(const std::string& path) {
  std::error_code code;
  auto full = std::filesystem::absolute(support::toPath(path), code);
  if (code)
    return support::fail(support::fromErrorCode(code));
  return support::fromPath(full);
}

// Holds the app, which a failed server may drop while the writer still runs.
void runJob(const std::shared_ptr<app>& owner, const support::Context& ctx,
            const std::shared_ptr<struct job>& j, const std::string& planPath,
            const writeSpec& toWrite, const plan& p) {
  app& a = *owner;
  {
    // The user's cancel, or the app stopping, asks the writer to stop, until the job ends.
    auto cancelWriter = ctx.onCancel([ej = j->ej] { ej->requestCancel(); });
    const elevator& elevate = a.d.elevate ? a.d.elevate : elevator(noElevator);
    elevation run = elevate(planPath, p);

    std::lock_guard lock(a.mu);
    j->ej->tail().drain();
    auto result = outcome(j->ej->tail(), run.code, run.err, *toWrite.v, toWrite.dev.Path);
    j->finished = true;
    j->err = result.err;
    j->refused = result.refused;
    if (!result.err)
      j->res = result.result;
    // After a manual-command outcome the plan stays for the command that names it.
    if (!support::as<manualError>(result.err))
      (void)support::removeAll(j->ej->dir());
  }
  ctx.cancel();
  a.jobs.done();
}

// The stage and the progress that the status records so far say, from the first record on.
void followStatus(struct job& j) {
  j.ej->tail().poll();
  std::string stage = "permission";
  std::optional<writer::Progress> latest;
  for (const auto& record : j.ej->tail().records()) {
    if (record.Kind == "started") {
      stage = "check";
    } else if (record.Kind == "checked") {
      stage = "check";
      latest = writer::Progress{.Total = record.Total};
    } else if (record.Kind == "progress") {
      stage = record.Phase;
      latest = writer::Progress{
          .Phase = record.Phase == "verify" ? writer::Phase::verify : writer::Phase::write,
          .Done = record.Done,
          .Total = record.Total};
    }
  }
  j.stage = stage;
  if (latest && latest->Total > 0)
    j.progress = *latest;
}

}  // namespace

support::Result<plan> newPlan(const writeSpec& toWrite) {
  auto imagePath = absolute(toWrite.job.ImagePath);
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
              .Confirm = toWrite.confirm};
}

support::Error start(app& a, const writeSpec& toWrite, const imageState& state) {
  std::lock_guard lock(a.mu);
  if (a.job && !a.job->finished)
    return support::errorf(std::string(busyText));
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
  if (!job) {
    lock.unlock();
    return redirect(w, "/card");
  }
  if (!job->finished)
    followStatus(*job);
  bool finished = job->finished;
  std::string stage = job->stage;
  writer::Progress progress = job->progress;
  bool cancelling = job->cancelling;
  disk::Device card = job->dev;
  lock.unlock();

  if (finished)
    return redirect(w, "/result");
  struct view v = view("Writing", 4);
  v.Refresh = true;
  v.Dev = devView(card);
  v.Progress = progressView(stage, progress, cancelling);
  render(w, 200, "progress", v);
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
