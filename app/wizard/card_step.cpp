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

void renderCards(const app& a, httplib::Response& w, int status, const std::string& refusal) {
  struct view v = a.view("Choose the SD card", 1);
  v.Refusal = refusal;
  v.RefusalTitle = "This disk can't be used";
  auto cards = disk::List(a.d.enumerate.get());
  if (!cards)
    v.EnumErr = cards.error()->message();
  std::optional<disk::Device> chosen = selection(a).dev;
  for (const auto& device : cards.value_or(std::vector<disk::Device>{})) {
    cardView row = devView(device);
    row.Selected = chosen && disk::Same(*chosen, device);
    v.Cards.push_back(std::move(row));
  }
  a.render(w, status, "card", v);
}

void app::cardPage(httplib::Response& w, const request&) {
  if (running(*this))
    return redirect(w, "/progress");
  renderCards(*this, w, 200, "");
}

void app::selectCard(httplib::Response& w, const request& r) {
  if (running(*this))
    return renderCards(*this, w, 409, std::string(busyText));
  auto values = parseForm(r);
  if (!values)
    return renderCards(*this, w, 400, values.error()->message());
  auto card = disk::Resolve(d.enumerate.get(), values->postValue("device"));
  if (!card)
    return renderCards(*this, w, 422, card.error()->message());
  if (auto refused = disk::Writable(*card))
    return renderCards(*this, w, 422, refused->message());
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
    return renderCards(*this, w, 409, std::string(busyText));
  redirect(w, "/image");
}

}  // namespace kelvane::app
