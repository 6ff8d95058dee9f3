// The last step: what happened to the card, then the same write once more, a fresh start or the
// end of the program.
#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/elevated/outcome.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {

namespace {

// What became of a card that the writer touched.
std::string cardState(const statusRecord& r) {
  // "wiped" and "unchanged" are matched exactly. Any other value, the empty default included,
  // falls through to the last answer, which warns of an incomplete card instead of promising
  // something about it.
  if (r.Card == "wiped")
    return "The card was wiped at its start and can't be used until it is written again.";
  if (r.Card == "unchanged")
    return "The card is unchanged.";
  return "What is on the card is incomplete; write it again before using it.";
}

// The failure in people's words, with its own advice.
std::string failureLead(const statusRecord& r, std::int64_t cardSize) {
  std::string at = roughSize(r.Offset);
  // A record without a total leaves this empty, so the sentence reads "at 105 MB." and not "at 105
  // MB of" nothing.
  std::string of = r.Total > 0 ? " of " + roughSize(r.Total) : "";
  // Tested before the general mismatch, which would otherwise hide it. It needs a measured
  // capacity below what the card claims: a 64000000000-byte card with Holds 8589934592 is told as
  // 64 GB holding about 8.6 GB. With Holds at 0, or not below the card's size, the next branch
  // answers.
  if (r.Failure == "mismatch" && r.Holds > 0 && cardSize > r.Holds) {
    return fmt::format(
        "This card reports {} but seems to hold only about {}: it is probably "
        "counterfeit. Do not use it for the box; use a card from a seller you "
        "trust.",
        roughSize(cardSize), roughSize(r.Holds));
  }
  if (r.Failure == "mismatch") {
    return fmt::format(
        "The card gave back different bytes at {}. The card may be failing, or "
        "the card reader may be unreliable: write it again, and if it fails "
        "again, use another card.",
        at);
  }
  if (r.Failure == "write") {
    return fmt::format(
        "The card reported a write error at {}{}. The card may be worn out or "
        "locked: try another card, and if cards keep failing, another card "
        "reader.",
        at, of);
  }
  if (r.Failure == "read") {
    return fmt::format(
        "The card could not be read back at {}{}. Take it out, put it back and "
        "write it again; if it fails again, try another card or card reader.",
        at, of);
  }
  if (r.Failure == "removed") {
    return "The card was removed during the write, or its reader was unplugged. Put it back, "
           "then write it again.";
  }
  if (r.Failure == "stopped") {
    return "The writer stopped before it reported a result, so what is on the card is unknown. "
           "Write the card again.";
  }
  // Reached for an unknown failure and for an empty one, such as the default record that failureOf
  // passes when the error is no writeFailure.
  return "The write did not finish or did not verify. Write the card again; if it fails again, "
         "try another card or card reader.";
}

// Builds the whole text from the record, so the page shows these details in place of the writer's
// message. With a total, offset 96468992 of 268435456 becomes "Stopped at 96 MB of 268 MB. ";
// without one the general sentence stays. Both end in a space because cardState is joined on.
failureText cancelText(const statusRecord& r) {
  std::string lead = "You cancelled the write.";
  std::string details = "Stopped during the write. ";
  if (r.Total > 0) {
    std::string where = r.Phase == "verify" ? "while reading back, " : "";
    details =
        fmt::format("Stopped {}at {} of {}. ", where, roughSize(r.Offset), roughSize(r.Total));
  }
  return {"Write cancelled", lead + " " + cardState(r), "Cancelled by you", details + cardState(r)};
}

// Null when `card` is still the card in its reader; else why it is not let go.
support::Error stillInReader(const app& a, const disk::Device& card) {
  auto fresh = disk::Resolve(a.d.enumerate.get(), card.Path);
  if (!fresh)
    return support::errorf("The card was not ejected: it is no longer in its reader.");
  // The path alone proves little: another card put into the same reader can answer to it, so the
  // device found there is compared with the one written.
  if (!disk::Same(card, *fresh)) {
    return support::errorf(
        "The card was not ejected: the card in the reader is not the one that was written.");
  }
  return nullptr;
}

}  // namespace

// Picks heading, lead and title of the details. A refusal is tested first because the card was
// then never touched. Outside cancelText the details stay empty, which makes resultPage show the
// error's own message.
failureText failureOf(const support::Error& err, bool refused, bool cancelled,
                      std::int64_t cardSize) {
  if (refused) {
    std::string lead =
        support::as<declinedError>(err)
            ? "You declined the permission prompt, so nothing was written. Press Write again "
              "and allow the write when you are asked."
        : support::as<manualError>(err)
            ? "Kelvane can't ask for administrator rights here. Run the command below, or press "
              "Write again."
        : cancelled ? "You cancelled the write before it began. The card is unchanged."
                    : "The writer checked the card and the image once more and stopped before "
                      "it touched the card. The card is unchanged; the details say why.";
    return {"Nothing was written", lead,
            cancelled ? "Cancelled by you" : "Refused. Nothing was written"};
  }
  // Stays at its defaults when the error is null or of another type, so the code below can read it
  // without a further test.
  statusRecord record;
  if (auto failure = support::as<writeFailure>(err))
    record = failure->Record;
  // A cancel request doesn't hide a real fault: if the record names another failure, such as
  // "write", the page tells that one although the user had also pressed cancel.
  if (cancelled && (record.Failure == "cancel" || record.Failure.empty()))
    return cancelText(record);
  return {"The card is not usable", failureLead(record, cardSize), "Write failed"};
}

// Copies what it needs from the job under the lock and renders afterwards without it. No job leads
// to the card step, an unfinished one to the progress page, so the fields read here are those of a
// finished job.
void app::resultPage(httplib::Response& w, const request&) {
  disk::Device card;
  image::VerifiedPtr verified;
  imageState written;
  bool refused = false;
  bool cancelled = false;
  std::optional<writer::Result> res;
  support::Error err;
  std::int64_t took = 0;
  int session = 0;
  bool ejected = false;
  support::Error ejectErr;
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
    // Counted in nanoseconds from the start of writing, or from the start of the job if writing
    // never began. The division by 1'000'000'000 further down turns it into seconds.
    took = job->ended - (job->writing != 0 ? job->writing : job->started);
    // The member, a count for the session; the local of the same name holds the job's image state
    // and shadows it.
    session = this->written;
    ejected = job->ejected;
    ejectErr = job->ejectErr;
  }

  // A job counts as written only with a result and no error. One with neither lands here too, with
  // "no verified result" as its reason.
  if (err || !res) {
    failureText text = failureOf(err, refused, cancelled, card.Size);
    // The page reports the failure of the write step itself, with the reason in its content.
    struct view v = view(text.heading, 4);
    markFailed(v);
    v.Outcome = true;
    v.Refused = refused;
    v.Lead = text.lead;
    v.Refusal = !text.details.empty()
                    ? text.details
                    : shownText(err ? err->message() : "no verified result", &written, uploadRoot);
    v.RefusalTitle = text.detailsTitle;
    if (auto manual = support::as<manualError>(err))
      v.Command = manual->Command;
    return render(w, 200, "failed", v);
  }
  // From here on `verified` is dereferenced, which the failure branch avoids because a failed job
  // may carry no verified image.
  struct view v = view(std::string(writtenTitle), 5);
  v.Dev = devView(card);
  v.Result = resultView{.Bytes = res->Bytes,
                        .Chunks = res->Chunks,
                        .SHA256 = res->SHA256,
                        .Expected = verified->WrittenSHA256,
                        .Shipped = verified->compressed() ? verified->SHA256 : "",
                        .Manifest = verified->ManifestHash(),
                        .Human = humanSize(res->Bytes),
                        .Took = durationText(std::chrono::seconds(took / 1'000'000'000)),
                        .Speed = speedOf(res->Bytes, took),
                        .Session = session,
                        .Ejectable = bool(d.eject),
                        .Ejected = ejected};
  // A failed eject leaves the write a success: the page stays "done" and only gains the refusal.
  if (ejectErr) {
    std::string text = ejectErr->message();
    showRefusal(v, refusal{.lead = text, .text = text}, "Not ejected");
  }
  render(w, 200, "done", v);
}

void app::ejectCard(httplib::Response& w, const request&) {
  disk::Device card;
  {
    std::lock_guard lock(mu);
    // Repeated here because a request can come without the button: a card without a verified
    // result, or one already ejected, is never passed to the ejector.
    if (!d.eject || !job || !job->finished || !job->res || job->ejected)
      return redirect(w, "/result");
    card = job->dev;
  }
  // Looking up the device and ejecting it run without the lock, so other requests needn't wait for
  // the hardware.
  support::Error err = stillInReader(*this, card);
  if (!err)
    err = d.eject(card.Path);
  {
    std::lock_guard lock(mu);
    // The job may have been replaced or dropped meanwhile, so the outcome is noted only on a job
    // for the same card. Success also clears the error of an earlier try.
    if (job && disk::Same(job->dev, card)) {
      job->ejected = !err;
      job->ejectErr = err;
    }
  }
  redirect(w, "/result");
}

void app::writeAgain(httplib::Response& w, const request&) {
  // An early way out only; the test is made again under the lock below, because a write can start
  // while the card is looked up.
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
  // Skipped when an earlier check refused, which also keeps an absent `fresh` from being
  // dereferenced.
  if (!refused)
    refused = disk::Writable(*fresh);
  // The old job is left in place here, so after a refusal its result page can still be opened and
  // another try made.
  if (refused)
    return renderCards(*this, w, 422, refused);
  {
    std::lock_guard lock(mu);
    if (job && !job->finished)
      return redirect(w, "/progress");
    // The fresh description replaces the chosen one, and dropping the job makes /result lead back
    // to the card step.
    dev = std::move(*fresh);
    job.reset();
  }
  redirect(w, "/confirm");
}

void app::nextCard(httplib::Response& w, const request&) {
  {
    std::lock_guard lock(mu);
    if (job && !job->finished)
      return redirect(w, "/progress");
    // The image stays: the next card is confirmed without checking it again here (the writer
    // still does). The card written last is not chosen again by itself.
    dev.reset();
    job.reset();
  }
  redirect(w, "/card");
}

void app::reset(httplib::Response& w, const request&) {
  // Keeps the image state alive past the lock, so the upload directory is deleted without holding
  // up other requests.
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
  // Step 0 belongs to no step of the wizard. The callback below holds a shared pointer to the app,
  // so the app still exists when the page has gone out and stop() runs.
  render(w, 200, "quit", view("Tarrowind Kelvane has stopped", 0));
  // Stopping ends the server, so it waits until the page is out.
  afterSending(w, [self = shared_from_this()] { self->stop(); });
}

}  // namespace kelvane::app
