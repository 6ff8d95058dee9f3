// The card step: the list of cards that may be written, and the choice of one of them.
#include <utility>

#include "app/front/form.h"
#include "app/wizard/wizard.h"

namespace kelvane::app {

selected selection(const app& a) {
  std::lock_guard lock(a.mu);
  selected s;
  s.dev = a.dev;
  if (a.img)
    s.img = *a.img;
  return s;
}

bool running(const app& a) {
  std::lock_guard lock(a.mu);
  return a.job && !a.job->finished;
}

support::Error busyError() {
  return advise(support::errorf(std::string(busyText)), "",
                "A card is being written. Wait for it to finish, or cancel it.");
}

void renderCards(const app& a, httplib::Response& w, int status, const support::Error& err) {
  struct view v = a.view("Choose the SD card", 1);
  auto cards = disk::List(a.d.enumerate.get());
  if (!cards)
    v.EnumErr = cards.error()->message();
  std::optional<disk::Device> chosen = selection(a).dev;
  for (const auto& device : cards.value_or(std::vector<disk::Device>{})) {
    cardView row = devView(device);
    row.Selected = chosen && disk::Same(*chosen, device);
    v.Cards.push_back(std::move(row));
  }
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
  redirect(w, "/image");
}

}  // namespace kelvane::app
