/*
 * Keeps a row of state per card and turns it into text for people or JSON events. The caller feeds
 * byte counts in through update, calls show on each tick, finish when a card ends, and summary
 * last. Speed and time left come from the timed samples that update leaves in the row. On a live
 * terminal without JSON the whole block of rows is redrawn in place; otherwise show limits how
 * often a row is reported. JSON goes to c_.out and text for people to c_.err, so the two do not
 * mix.
 */
#include "app/cli/report.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/front/views.h"

namespace kelvane::app::cli {
namespace {

using json = nlohmann::ordered_json;

// The speed is measured over this much of the recent progress.
constexpr auto speedWindow = std::chrono::seconds(5);
// At most one plain line or progress event a second per card; the loop ticks four times a
// second, so an event goes out every second.
constexpr auto lineGap = std::chrono::milliseconds(900);

// Indent -1 keeps the event on one line. The replace handler substitutes invalid UTF-8, say in a
// path, where the default one would throw.
void emit(std::ostream& out, const json& event) {
  out << event.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

std::string phaseName(const std::string& stage) {
  if (stage == "write")
    return "writing";
  if (stage == "verify")
    return "reading back";
  if (stage == "check")
    return "checking";
  // Covers "permission" and any stage without wording here; JSON progress events carry the raw
  // stage instead.
  return "starting";
}

// The result for people: its heading, then what happened, unless that says the same.
std::string sentence(const cardResult& result) {
  // A verified card's message begins with its title, so joining the two would say it twice.
  if (result.message.starts_with(result.title))
    return result.message;
  return fmt::format("{}. {}", result.title, result.message);
}

}  // namespace

std::string_view endingName(ending e) {
  switch (e) {
    case ending::verified:
      return "verified";
    case ending::unchanged:
      return "unchanged";
    case ending::mustNotBeUsed:
      return "mustNotBeUsed";
  }
  // Reached only by a value outside the enumerators, which is then reported as the worst ending.
  return "mustNotBeUsed";
}

// A card's position in `cards` is its index in update, finish and paceOf, which do not check its
// range. The console is held by reference and must outlive the reporter.
reporter::reporter(const console& c, bool json, std::vector<std::string> cards)
    : c_(c), json_(json) {
  for (auto& path : cards)
    rows_.push_back(row{.path = std::move(path)});
}

void reporter::update(std::size_t card, const std::string& stage, std::int64_t done,
                      std::int64_t total, clock::time_point now) {
  row& r = rows_[card];
  if (stage != r.stage)
    r.recent.clear();  // a new phase has a speed of its own
  r.stage = stage;
  r.done = done;
  r.total = total;
  r.recent.push_back({now, done});
  // The sample just added has age zero and stays, so `recent` is not empty after an update.
  std::erase_if(r.recent, [&](const sample& s) { return now - s.at > speedWindow; });
}

pace reporter::paceOf(std::size_t card) const {
  const row& r = rows_[card];
  if ((r.stage != "write" && r.stage != "verify") || r.recent.size() < 2)
    return {};
  const sample& first = r.recent.front();
  const sample& last = r.recent.back();
  double seconds = std::chrono::duration<double>(last.at - first.at).count();
  // Too short a span gives a jumpy figure. With the empty pace, line leaves the speed out and show
  // sends null for the time left.
  if (seconds < 0.5 || last.done <= first.done)
    return {};
  // Samples of 100 bytes at 0 s and 400 at 3 s give 100 bytes a second. Of a total of 1000, a
  // write then has 600 + 1000 bytes to go, 16 seconds; a read-back has 600, so 6. A part of a
  // second rounds up.
  auto speed = static_cast<std::int64_t>(static_cast<double>(last.done - first.done) / seconds);
  // The read-back follows the write; both count for the time left.
  std::int64_t remaining = r.total - r.done + (r.stage == "write" ? r.total : 0);
  return {.bytesPerSecond = speed, .secondsLeft = (remaining + speed - 1) / speed};
}

std::string reporter::line(const row& r, const pace& p) const {
  std::string text = fmt::format("{}: {}", r.path, phaseName(r.stage));
  // The total is a divisor, so it must be above zero. The percentage rounds down: 999 of 1000
  // bytes shows 99%.
  if ((r.stage == "write" || r.stage == "verify") && r.total > 0) {
    text += fmt::format(" {:3d}%", static_cast<int>(r.done * 100 / r.total));
    if (p.bytesPerSecond > 0) {
      text += fmt::format(", {}/s, {} left", humanSize(p.bytesPerSecond),
                          durationText(std::chrono::seconds(*p.secondsLeft)));
    }
  }
  return text;
}

// Moves the cursor up over the previous drawing, then clears and rewrites each row. Every row ends
// in a newline, which leaves the cursor below the block, where the next drawing counts from.
void reporter::drawLive() {
  if (drawn_ > 0)
    c_.err << fmt::format("\x1b[{}A", drawn_);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const row& r = rows_[i];
    std::string text =
        r.result ? fmt::format("{}: {}", r.path, sentence(*r.result)) : line(r, paceOf(i));
    c_.err << "\x1b[2K" << text << "\n";
  }
  drawn_ = static_cast<int>(rows_.size());
  c_.err << std::flush;
}

void reporter::show(clock::time_point now) {
  if (c_.live && !json_)
    return drawLive();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    row& r = rows_[i];
    // finish has already reported a card with a result. A row not shown yet goes out on the first
    // call, and as the time is kept per row, one card does not hold back another.
    if (r.result || (r.shown && now - *r.shown < lineGap))
      continue;
    r.shown = now;
    pace p = paceOf(i);
    if (!json_) {
      c_.err << line(r, p) << "\n" << std::flush;
      continue;
    }
    emit(c_.out, json{{"event", "progress"},
                      {"card", r.path},
                      {"phase", r.stage},
                      {"bytes", r.done},
                      {"total", r.total},
                      {"bytesPerSecond", p.bytesPerSecond},
                      {"secondsLeft", p.secondsLeft ? json(*p.secondsLeft) : json(nullptr)}});
  }
}

void reporter::finish(std::size_t card, const cardResult& result) {
  row& r = rows_[card];
  // Stored before any output, because drawLive reads the result from the row; show and summary
  // depend on it later.
  r.result = result;
  if (json_) {
    emit(c_.out, json{{"event", "result"},
                      {"card", r.path},
                      {"outcome", endingName(result.how)},
                      {"title", result.title},
                      {"message", result.message},
                      {"sha256", result.sha256.empty() ? json(nullptr) : json(result.sha256)}});
  }
  if (c_.live && !json_)
    return drawLive();
  c_.err << fmt::format("{}: {}\n", r.path, sentence(result)) << std::flush;
}

void reporter::summary(int exitCode, bool stopped) {
  // Indexed by the value of `ending`, so the enumerators must keep their order. A card without a
  // result counts as mustNotBeUsed, as in the table below.
  int counts[3] = {0, 0, 0};
  for (const row& r : rows_)
    ++counts[static_cast<int>(r.result ? r.result->how : ending::mustNotBeUsed)];
  if (json_) {
    emit(c_.out, json{{"event", "summary"},
                      {"cards", rows_.size()},
                      {"verified", counts[0]},
                      {"unchanged", counts[1]},
                      {"mustNotBeUsed", counts[2]},
                      {"stopped", stopped},
                      {"exitCode", exitCode}});
  }
  // The length of "CARD"; the 13 below is that of "mustNotBeUsed". The table is written to c_.err
  // in JSON mode too.
  std::size_t width = 4;
  for (const row& r : rows_)
    width = std::max(width, r.path.size());
  c_.err << "\n" << fmt::format("{:<{}}  {:<13}  {}\n", "CARD", width, "OUTCOME", "MESSAGE");
  for (const row& r : rows_) {
    c_.err << fmt::format("{:<{}}  {:<13}  {}\n", r.path, width,
                          r.result ? endingName(r.result->how) : "mustNotBeUsed",
                          r.result ? r.result->message : "no result");
  }
  c_.err << fmt::format("{} verified, {} unchanged, {} must not be used{}\n", counts[0], counts[1],
                        counts[2], stopped ? " (stopped by a signal)" : "")
         << std::flush;
}

}  // namespace kelvane::app::cli
