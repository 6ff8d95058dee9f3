// The confirm step: the last gate before the card is erased. The user types the card's model
// and exact size; the guards then check the card once more against a fresh enumeration.
#include <fmt/format.h>

#include "app/front/form.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

writer::Job jobFor(const image::Verified& v, const disk::Device& card) {
  return writer::jobOf(v, card.Path, card.Size, card.Identity);
}

}  // namespace

support::Result<confirmedWrite> writeGuards(const deps& d, const imageState& state,
                                            const std::string& typed, const disk::Device& card) {
  if (auto err = disk::Confirm(typed, card))
    return support::fail(err);
  auto fresh = disk::Resolve(d.enumerate.get(), card.Path);
  if (!fresh)
    return support::fail(fresh.error());
  if (!disk::Same(card, *fresh)) {
    return support::fail(advise(
        support::errorf(fmt::format("device {} changed since it was confirmed (now {}, {} bytes)",
                                    card.Path, fresh->Model, fresh->Size)),
        "",
        "The card in the reader is not the one you chose: it now reports another model or size, or "
        "it was taken out and put back. Choose the card again."));
  }
  if (auto err = disk::Writable(*fresh))
    return support::fail(err);
  writer::Job job = jobFor(*state.V, *fresh);
  if (auto err = writer::Check(job))
    return support::fail(err);
  return confirmedWrite{
      .job = std::move(job), .dev = std::move(*fresh), .v = state.V, .confirm = typed};
}

void renderConfirm(const app& a, httplib::Response& w, int status, const imageState& state,
                   const support::Error& err, const disk::Device& card, const std::string& typed) {
  struct view v = a.view("Confirm the card", 3);
  v.ElevationNote = a.notice;
  v.Dev = devView(card);
  v.Image = imgView(&state);
  v.Typed = typed;
  if (err) {
    showRefusal(v,
                refusalOf(err,
                          "The write could not be started; nothing was written. The details say "
                          "why.",
                          &state, a.uploadRoot),
                "Refused. Nothing was written");
  }
  a.render(w, status, "confirm", v);
}

void app::confirmPage(httplib::Response& w, const request&) {
  if (running(*this))
    return redirect(w, "/progress");
  if (checking(*this))
    return redirect(w, "/verify");
  auto [card, state] = selection(*this);
  if (!card)
    return redirect(w, "/card");
  if (!state || !state->V)
    return redirect(w, "/image");
  // A refusal here still shows the form: the guards decide when the button is pressed.
  auto refused = writer::Check(jobFor(*state->V, *card));
  renderConfirm(*this, w, 200, *state, refused, *card);
}

void app::confirmWrite(httplib::Response& w, const request& r) {
  auto [card, state] = selection(*this);
  if (!card)
    return redirect(w, "/card");
  if (!state || !state->V)
    return redirect(w, "/image");
  auto values = parseForm(r);
  if (!values)
    return renderConfirm(*this, w, 400, *state, values.error(), *card);
  std::string typed = values->postValue("confirm");
  // The form names the card its page showed. Another card chosen since, in another tab, must be
  // confirmed on its own page even when its model and size read the same.
  if (auto shown = values->postValue("device"); !shown.empty() && shown != card->Path) {
    auto err = advise(support::errorf(fmt::format("the chosen card is now {}, not {} as this page "
                                                  "showed; check it and confirm again",
                                                  card->Path, shown)),
                      "",
                      "Another card was chosen since this page was shown. Check the card below "
                      "and confirm again.");
    return renderConfirm(*this, w, 422, *state, err, *card);
  }
  // Likewise the image: another one verified since, in another tab, is confirmed on its own page.
  if (auto shown = values->postValue("image"); !shown.empty() && shown != state->V->SHA256) {
    auto err = advise(support::errorf(fmt::format("the verified image is now {} (sha256 {}), not "
                                                  "the one this page showed; check it and "
                                                  "confirm again",
                                                  state->Name, state->V->SHA256)),
                      "",
                      "Another image was checked since this page was shown. Check the image "
                      "below and confirm again.");
    return renderConfirm(*this, w, 422, *state, err, *card);
  }
  auto toWrite = writeGuards(d, *state, typed, *card);
  if (!toWrite)
    return renderConfirm(*this, w, 422, *state, toWrite.error(), *card, typed);
  // start refuses a second write under the lock, so that two presses cannot start two.
  if (auto err = start(*this, *toWrite, *state))
    return renderConfirm(*this, w, 409, *state, err, *card, typed);
  redirect(w, "/progress");
}

}  // namespace kelvane::app
