// What the write command tells while the cards are written and when they are done: live lines on
// a terminal, plain lines otherwise (at most one a second per card), or JSON Lines on standard
// output with the text for people on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"

namespace kelvane::app::cli {

// How a card ended.
enum class ending { verified, unchanged, mustNotBeUsed };
std::string_view endingName(ending e);  // "verified", "unchanged", "mustNotBeUsed"

struct cardResult {
  ending how = ending::unchanged;
  std::string
      title;  // the wizard's heading: "Card written and verified", "Nothing was written", ...
  std::string message;   // what happened, for people
  std::string sha256{};  // read back from the card; empty unless verified
};

// The speed and time left of one card, from its recent progress.
struct pace {
  std::int64_t bytesPerSecond = 0;          // 0 until it can be measured
  std::optional<std::int64_t> secondsLeft;  // unknown until there is a speed
};

class reporter {
 public:
  using clock = std::chrono::steady_clock;

  reporter(const console& c, bool json, std::vector<std::string> cards);

  // The card's latest stage ("permission", "check", "write" or "verify") and its bytes.
  void update(std::size_t card, const std::string& stage, std::int64_t done, std::int64_t total,
              clock::time_point now = clock::now());
  // Shows what the updates say, as often as the output allows.
  void show(clock::time_point now = clock::now());
  // A card has ended; its result is shown at once.
  void finish(std::size_t card, const cardResult& result);
  // The table (or the summary event) at the end, with the exit code.
  void summary(int exitCode, bool stopped);

  pace paceOf(std::size_t card) const;

 private:
  struct sample {
    clock::time_point at;
    std::int64_t done = 0;
  };
  struct row {
    std::string path;
    std::string stage = "permission";
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::vector<sample> recent{};
    std::optional<clock::time_point> shown{};  // when its last plain line or event went out
    std::optional<cardResult> result{};
  };

  std::string line(const row& r, const pace& p) const;
  void drawLive();

  const console& c_;
  bool json_;
  std::vector<row> rows_;
  int drawn_ = 0;  // live lines on the terminal that the next drawing replaces
};

}  // namespace kelvane::app::cli
