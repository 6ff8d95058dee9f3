// The last step: what happened to the card, then a fresh start or the end of the program.
#include "app/elevated/elevate.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {

void app::resultPage(httplib::Response& w, const request&) {
  disk::Device card;
  image::VerifiedPtr verified;
  bool refused = false;
  std::optional<writer::Result> res;
  support::Error err;
  {
    std::lock_guard lock(mu);
    if (!job)
      return redirect(w, "/card");
    if (!job->finished)
      return redirect(w, "/progress");
    card = job->dev;
    verified = job->v;
    refused = job->refused;
    res = job->res;
    err = job->err;
  }

  if (err || !res) {
    struct view v = view("Write failed", 5);
    v.Refused = refused;
    v.Refusal = err ? err->message() : "no verified result";
    v.RefusalTitle = refused ? "Refused. Nothing was written" : "Write failed";
    if (auto manual = support::as<manualError>(err))
      v.Command = manual->Command;
    return render(w, 200, "failed", v);
  }
  struct view v = view("Card written and verified", 5);
  v.Dev = devView(card);
  v.Result = resultView{.Bytes = res->Bytes,
                        .Chunks = res->Chunks,
                        .SHA256 = res->SHA256,
                        .Expected = verified->SHA256,
                        .Manifest = verified->ManifestHash(),
                        .Human = humanSize(res->Bytes)};
  render(w, 200, "done", v);
}

void app::reset(httplib::Response& w, const request&) {
  std::shared_ptr<const imageState> forgotten;
  {
    std::lock_guard lock(mu);
    if (job && !job->finished)
      return redirect(w, "/progress");
    forgotten = std::move(img);
    img.reset();
    dev.reset();
    job.reset();
  }
  // A job directory left for a manual command stays until the program ends.
  if (forgotten && !forgotten->UploadDir.empty())
    (void)support::removeAll(forgotten->UploadDir);
  redirect(w, "/card");
}

void app::quitApp(httplib::Response& w, const request&) {
  {
    // Under the lock, so that no write can start between the test and the quit.
    std::lock_guard lock(mu);
    if (!(job && !job->finished))
      quitting = true;
    if (!quitting)
      return redirect(w, "/progress");
  }
  render(w, 200, "quit", view("Stopped", 0));
  // Stopping ends the server, so it waits until the page is out.
  afterSending(w, [self = shared_from_this()] { self->stop(); });
}

}  // namespace kelvane::app
