// The last step: what happened to the card, then the same write once more, a fresh start or the
// end of the program.
#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {

failureText failureOf(const support::Error& err, bool refused, bool cancelled) {
  if (refused) {
    std::string lead =
        support::as<declinedError>(err)
            ? "You declined the permission prompt, so nothing was written. Press Write again "
              "and choose Yes when you are asked."
        : support::as<manualError>(err)
            ? "Kelvane can't ask for administrator rights here. Run the command below, or press "
              "Write again."
        : cancelled ? "You cancelled the write before it began. The card is unchanged."
                    : "The writer checked the card and the image once more and stopped before "
                      "it touched the card. The card is unchanged; the details say why.";
    return {"Nothing was written", lead};
  }
  if (cancelled) {
    return {"Write cancelled",
            "You cancelled the write. The card was wiped at its start; write it again before "
            "using it."};
  }
  return {"The card is not usable",
          "The write did not finish or did not verify. Write the card again; if it fails again, "
          "try another card or card reader."};
}

void app::resultPage(httplib::Response& w, const request&) {
  disk::Device card;
  image::VerifiedPtr verified;
  imageState written;
  bool refused = false;
  bool cancelled = false;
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
    written = job->img;
    refused = job->refused;
    cancelled = job->cancelling;
    res = job->res;
    err = job->err;
  }

  if (err || !res) {
    failureText text = failureOf(err, refused, cancelled);
    // The page reports the failure of the write step itself, with the reason in its content.
    struct view v = view(text.heading, 4);
    markFailed(v);
    v.Outcome = true;
    v.Refused = refused;
    v.Lead = text.lead;
    v.Refusal = shownText(err ? err->message() : "no verified result", &written, uploadRoot);
    v.RefusalTitle = refused ? "Refused. Nothing was written" : "Write failed";
    if (auto manual = support::as<manualError>(err))
      v.Command = manual->Command;
    return render(w, 200, "failed", v);
  }
  struct view v = view(std::string(writtenTitle), 5);
  v.Dev = devView(card);
  v.Result = resultView{.Bytes = res->Bytes,
                        .Chunks = res->Chunks,
                        .SHA256 = res->SHA256,
                        .Expected = verified->WrittenSHA256,
                        .Shipped = verified->compressed() ? verified->SHA256 : "",
                        .Manifest = verified->ManifestHash(),
                        .Human = humanSize(res->Bytes)};
  render(w, 200, "done", v);
}

void app::writeAgain(httplib::Response& w, const request&) {
  if (running(*this))
    return redirect(w, "/progress");
  auto [card, state] = selection(*this);
  if (!card)
    return redirect(w, "/card");
  if (!state || !state->V)
    return redirect(w, "/image");
  // The card is looked at afresh: the same card, still there, and free to be written.
  auto fresh = disk::Resolve(d.enumerate.get(), card->Path);
  support::Error refused = !fresh ? fresh.error() : nullptr;
  if (fresh && !disk::Same(*card, *fresh)) {
    refused = advise(support::errorf(fmt::format("device {} changed since it was chosen (now {}, "
                                                 "{} bytes)",
                                                 card->Path, fresh->Model, fresh->Size)),
                     "",
                     "The card in the reader is not the one you wrote: it now reports another "
                     "model or size, or it was taken out and put back. Choose the card again.");
  }
  if (!refused)
    refused = disk::Writable(*fresh);
  if (refused)
    return renderCards(*this, w, 422, refused);
  {
    std::lock_guard lock(mu);
    if (job && !job->finished)
      return redirect(w, "/progress");
    dev = std::move(*fresh);
    job.reset();
  }
  redirect(w, "/confirm");
}

void app::reset(httplib::Response& w, const request&) {
  std::shared_ptr<const imageState> forgotten;
  {
    std::lock_guard lock(mu);
    if (job && !job->finished)
      return redirect(w, "/progress");
    // A check that runs is stopped; it then changes nothing.
    if (verifying)
      verifying->cancel();
    verifying.reset();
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
  render(w, 200, "quit", view("The Kelvane has stopped", 0));
  // Stopping ends the server, so it waits until the page is out.
  afterSending(w, [self = shared_from_this()] { self->stop(); });
}

}  // namespace kelvane::app
