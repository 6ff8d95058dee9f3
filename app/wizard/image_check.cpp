// The image check: reading a whole image for its checksum and signature takes a while, so it
// runs on a task of its own, and a page that stays open shows how far it has come. The app
// keeps at most one check; it ends with the image stored as the app's image, or, when it was
// cancelled, with nothing changed.
#include <system_error>
#include <thread>

#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

constexpr std::string_view checkingTitle = "Checking the image";

// Holds the app, which a failed server may drop while the check still runs.
void runCheck(const std::shared_ptr<app>& owner, const support::Context& ctx,
              const std::shared_ptr<verification>& check, const disk::Device& card) {
  app& a = *owner;
  imageState chosen = check->img;  // set before the task began and never changed
  image::ReadWatch watch{.ctx = ctx, .report = [&a, check](std::int64_t done, std::int64_t total) {
                           std::lock_guard lock(a.mu);
                           check->done = done;
                           check->total = total;
                         }};
  auto verified = verifyImage(a, chosen, card, watch);
  if (verified) {
    chosen.V = *verified;
  } else {
    chosen.Refused = refusalOf(verified.error(), std::string(imageFallback), &chosen, a.uploadRoot);
  }

  std::string unused = chosen.UploadDir;
  {
    std::lock_guard lock(a.mu);
    if (a.verifying == check)
      a.verifying.reset();
    // A cancelled check (by the user, a fresh start or the app stopping) changes nothing.
    bool stored = false;
    if (!ctx.cancelled())
      unused = swapImageLocked(a, chosen, stored);
  }
  if (!unused.empty())
    (void)support::removeAll(unused);
  ctx.cancel();
  a.jobs.done();
}

// The figures of a check, with a sample taken now.
verifyInfo checkInfo(verification& check, std::int64_t now) {
  addSample(check.recent, now, check.done);
  return {.Name = check.img.Name,
          .Cancelling = check.cancelling,
          .DoneHuman = humanSize(check.done),
          .TotalHuman = humanSize(check.total),
          .Pace = paceOf(check.done, check.total, check.started, now, check.recent)};
}

}  // namespace

bool checking(const app& a) {
  std::lock_guard lock(a.mu);
  return a.verifying != nullptr;
}

bool startCheck(app& a, const imageState& chosen, std::int64_t size, const disk::Device& card) {
  std::lock_guard lock(a.mu);
  if (a.verifying)
    return false;
  support::Context ctx = a.ctx.child();
  auto check = std::make_shared<verification>();
  check->img = chosen;
  check->cancel = [ctx] { ctx.cancel(); };
  check->started = a.now();
  check->total = size;
  // Counted before the test, so that a shutdown either refuses this check or waits for it.
  a.jobs.add();
  if (a.quit.cancelled() || a.ctx.cancelled()) {
    a.jobs.done();
    return false;
  }
  try {
    std::thread(runCheck, a.shared_from_this(), ctx, check, card).detach();
  } catch (const std::system_error&) {
    a.jobs.done();
    return false;
  }
  a.verifying = check;
  return true;
}

void app::verifyPage(httplib::Response& w, const request&) {
  std::unique_lock lock(mu);
  auto check = verifying;
  if (!check) {
    lock.unlock();
    return redirect(w, "/image");
  }
  struct view v = view(std::string(checkingTitle), 2);
  v.Check = checkInfo(*check, now());
  lock.unlock();

  auto page = renderNamed(pages, "verify", v);
  if (!page)
    return plainError(w, 500, "internal error");
  auto next = [owner = shared_from_this(), check]() -> liveUpdate {
    struct view u = owner->view(std::string(checkingTitle), 2);
    {
      std::lock_guard lock(owner->mu);
      if (owner->verifying == check)
        u.Check = checkInfo(*check, owner->now());
      else
        u.Finished = true;
    }
    auto html = renderNamed(owner->pages, "verify-update", u);
    return {.html = html.value_or(""), .last = u.Finished || !html};
  };
  sendLive(w, *page, next, live, ctx);
}

void app::cancelVerify(httplib::Response& w, const request&) {
  {
    std::lock_guard lock(mu);
    if (verifying) {
      verifying->cancelling = true;
      verifying->cancel();
    }
  }
  redirect(w, "/verify");
}

}  // namespace kelvane::app
