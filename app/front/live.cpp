#include "app/front/live.h"

#include <memory>
#include <utility>

namespace kelvane::app {
namespace {

// A page that has grown too long asks for a fresh copy of itself.
constexpr std::string_view reloadNow = "<meta http-equiv=\"refresh\" content=\"0\">\n";

class livePage {
 public:
  livePage(const std::string& page, liveSource next, liveTiming timing, support::Context stop)
      : next_(std::move(next)), timing_(timing), stop_(std::move(stop)) {
    auto cut = page.find(liveMarker);
    head_ = page.substr(0, cut);
    if (cut != std::string::npos)
      tail_ = page.substr(cut + liveMarker.size());
  }

  // One step of the answer: the head with the first update, or after a wait the next update.
  // False when the browser has gone.
  bool step(httplib::DataSink& sink) {
    if (sent_ == 0)
      return send(sink, head_, next_());
    if (stop_.waitFor(timing_.every))
      return finish(sink, "");
    if (sent_ >= timing_.most)
      return finish(sink, std::string(reloadNow));
    return send(sink, "", next_());
  }

 private:
  bool send(httplib::DataSink& sink, const std::string& before, const liveUpdate& update) {
    ++sent_;
    if (update.last)
      return finish(sink, before + update.html);
    std::string text = before + update.html;
    return text.empty() || sink.write(text.data(), text.size());
  }

  bool finish(httplib::DataSink& sink, const std::string& before) {
    std::string text = before + tail_;
    if (!text.empty() && !sink.write(text.data(), text.size()))
      return false;
    sink.done();
    return true;
  }

  liveSource next_;
  liveTiming timing_;
  support::Context stop_;
  std::string head_;
  std::string tail_;
  int sent_ = 0;
};

}  // namespace

void sendLive(httplib::Response& w, const std::string& page, liveSource next, liveTiming timing,
              support::Context stop) {
  auto live = std::make_shared<livePage>(page, std::move(next), timing, std::move(stop));
  w.status = 200;
  w.set_chunked_content_provider(
      "text/html; charset=utf-8",
      [live](std::size_t, httplib::DataSink& sink) { return live->step(sink); });
}

}  // namespace kelvane::app
