// The card step: the list of cards that may be written, and the choice of one of them.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/front/form.h"
#include "app/wizard/wizard.h"
#include "support/text.h"

namespace kelvane::app {

selected selection(const app& a) {
  std::lock_guard lock(a.mu);
  selected s;
  s.dev = a.dev;
  if (a.img)
    s.img = *a.img;
  return s;
}

bool imageFits(const selected& s) {
  if (!s.dev || !s.img || !s.img->V)
    return false;
  return !writer::Check({.ImageSize = s.img->V->Size,
                         .ImageSHA256 = s.img->V->SHA256,
                         .DevicePath = s.dev->Path,
                         .DeviceSize = s.dev->Size});
}

bool running(const app& a) {
  std::lock_guard lock(a.mu);
  return a.job && !a.job->finished;
}

support::Error busyError() {
  return advise(support::errorf(std::string(busyText)), "",
                "A card is being written. Wait for it to finish, or cancel it.");
}

namespace {

// A card as the list remembers it: another card in the same reader, or the same card taken out
// and put back, is another key.
std::string cardKey(const disk::Device& device) {
  return fmt::format("{}\n{}\n{}\n{}", support::toLowerAscii(device.Path), device.Size,
                     device.Model, device.Identity);
}

// The row to pick for the user when nothing is picked: the only usable card that is new since
// the last list, else the only usable card.
void preselect(std::vector<cardView>& rows) {
  if (std::ranges::any_of(rows, [](const cardView& r) { return r.Selected; }))
    return;
  for (bool onlyNew : {true, false}) {
    std::vector<cardView*> usable;
    for (auto& row : rows) {
      if (row.Unavailable.empty() && (row.New || !onlyNew))
        usable.push_back(&row);
    }
    if (usable.size() == 1) {
      usable.front()->Selected = true;
      return;
    }
  }
}

}  // namespace

void renderCards(app& a, httplib::Response& w, int status, const support::Error& err) {
  struct view v = a.view("Choose the SD card", 1);
  auto cards = disk::List(a.d.enumerate.get());
  if (!cards)
    v.EnumErr = cards.error()->message();
  std::optional<disk::Device> chosen;
  std::optional<std::set<std::string>> before;
  std::set<std::string> now;
  for (const auto& device : cards.value_or(std::vector<disk::Device>{}))
    now.insert(cardKey(device));
  {
    std::lock_guard lock(a.mu);
    chosen = a.dev;
    before = a.listed;
    if (cards)
      a.listed = now;
  }
  for (const auto& device : cards.value_or(std::vector<disk::Device>{})) {
    cardView row = devView(device);
    row.Selected = chosen && disk::Same(*chosen, device) && row.Unavailable.empty();
    row.New = before && !before->contains(cardKey(device));
    v.Cards.push_back(std::move(row));
  }
  preselect(v.Cards);
  if (err) {
    refusal shown = refusalOf(err, "That card can't be used. The details say why; choose again.",
                              nullptr, a.uploadRoot);
    // The refusal is about the choice among the cards, when there are any to choose from.
    shown.field = v.Cards.empty() ? "" : "device";
    showRefusal(v, shown, "This disk can't be used");
  }
  a.render(w, status, "card", v);
}

void app::cardPage(httplib::Response& w, const request&) {
  if (running(*this))
    return redirect(w, "/progress");
  renderCards(*this, w, 200, nullptr);
}

void app::selectCard(httplib::Response& w, const request& r) {
  if (running(*this))
    return renderCards(*this, w, 409, busyError());
  auto values = parseForm(r);
  if (!values)
    return renderCards(*this, w, 400, values.error());
  auto card = disk::Resolve(d.enumerate.get(), values->postValue("device"));
  if (!card)
    return renderCards(*this, w, 422, card.error());
  if (auto refused = disk::Writable(*card))
    return renderCards(*this, w, 422, refused);
  bool writeStarted = false;
  {
    std::lock_guard lock(mu);
    // A write may have started while the disks were listed: its card stays chosen.
    writeStarted = job && !job->finished;
    if (!writeStarted) {
      dev = std::move(*card);
      job.reset();
    }
  }
  if (writeStarted)
    return renderCards(*this, w, 409, busyError());
  // An image verified before, that fits this card, is kept: the card is confirmed next.
  redirect(w, imageFits(selection(*this)) ? "/confirm" : "/image");
}

}  // namespace kelvane::app
