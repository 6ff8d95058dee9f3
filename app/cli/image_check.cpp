/*
 * Holds both ends of the exchange between the process that checks an image and the one that
 * started it. imageCheckArgs lays out the arguments that runImageCheck reads back by position; the
 * check then writes progress as JSON lines, followed by one verdict. On the other side
 * verdictReader::take joins the bytes into lines, line judges them and keeps the verdict, and
 * verdict is asked once the output has ended. The key names in factsOf and verifiedOf form one
 * protocol and must change together.
 */
#include "app/cli/image_check.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "image/archive.h"

namespace kelvane::app::cli {
namespace {

using json = nlohmann::json;

// The longest line the checking process writes: a verdict with a trusted comment and paths.
constexpr std::size_t lineLimit = 64 << 10;
// Shorter than the 250 ms between redraws in verifyImage, so the terminal's pace is set there and
// not by this process.
constexpr auto reportInterval = std::chrono::milliseconds(100);

// The compact form escapes line breaks inside strings, so a raw newline can only end a message,
// which is what the reader splits on. The flush lets progress arrive while the check still runs.
void emit(std::ostream& out, const json& line) {
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

json factsOf(const image::Verified& v) {
  return {{"path", v.Path},
          {"size", v.Size},
          {"sha256", v.SHA256},
          {"signatureFile", v.SignatureFile},
          {"signatureFormat", v.SignatureFormat},
          {"keyID", v.KeyID},
          {"trustedComment", v.TrustedComment},
          {"format", v.Format},
          {"writtenSize", v.WrittenSize},
          {"writtenSHA256", v.WrittenSHA256}};
}

// Takes the facts only when all ten keys are there with the right type; extra keys are ignored. A
// size of -1 or 10.0 is refused, and so is one above the signed 64-bit range, which turns negative
// in the conversion.
std::optional<image::Verified> verifiedOf(const json& facts) {
  if (!facts.is_object())
    return std::nullopt;
  image::Verified v;
  auto text = [&](const char* key, std::string& into) {
    auto at = facts.find(key);
    return at != facts.end() && at->is_string() && (into = at->get<std::string>(), true);
  };
  auto number = [&](const char* key, std::int64_t& into) {
    auto at = facts.find(key);
    return at != facts.end() && at->is_number_integer() &&
           (into = at->get<std::int64_t>(), into >= 0);
  };
  bool complete = text("path", v.Path) && number("size", v.Size) && text("sha256", v.SHA256) &&
                  text("signatureFile", v.SignatureFile) &&
                  text("signatureFormat", v.SignatureFormat) && text("keyID", v.KeyID) &&
                  text("trustedComment", v.TrustedComment) && text("format", v.Format) &&
                  number("writtenSize", v.WrittenSize) && text("writtenSHA256", v.WrittenSHA256);
  if (!complete || !image::parseFormat(v.Format))
    return std::nullopt;
  return v;
}

// The whole text must be a number of at least 1: "12x", "", "0" and a value too large for 64 bits
// all give nullopt.
std::optional<std::int64_t> sizeArg(std::string_view text) {
  std::int64_t value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size() || value < 1)
    return std::nullopt;
  return value;
}

}  // namespace

// An empty signature still takes its place as an empty string, which keeps the count at the six
// that runImageCheck demands.
std::vector<std::string> imageCheckArgs(const imageCheck& check) {
  return {std::string(imageCheckArg),        check.image, check.sha256, check.signature, check.name,
          std::to_string(check.writtenLimit)};
}

int runImageCheck(const support::Context& signals, std::span<const std::string> args,
                  std::ostream& out, const image::Verifier& verify) {
  auto limit = args.size() == 6 ? sizeArg(args[5]) : std::nullopt;
  if (!limit) {
    emit(out, {{"refused", "the image check was started with arguments it does not take"}});
    return 2;
  }
  using clock = std::chrono::steady_clock;
  clock::time_point shown{};
  image::ReadWatch watch{.ctx = signals, .report = [&](std::int64_t done, std::int64_t total) {
                           if (clock::now() - shown < reportInterval && done < total)
                             return;
                           shown = clock::now();
                           emit(out, {{"done", done}, {"total", total}});
                         }};
  auto verified = image::VerifyPath(verify, args[1], args[2], args[3], watch,
                                    {.name = args[4], .writtenLimit = *limit});
  // The verdict must be the last line, since the reader rejects whatever follows it. A refused
  // image is a verdict too, so the exit code is 0 either way.
  if (verified) {
    emit(out, {{"verified", factsOf(**verified)}});
  } else {
    emit(out, {{"refused", verified.error()->message()}});
  }
  return 0;
}

// Chunks may cut a line anywhere: after {"done":5,"to the text waits in pending_ until the rest
// and its newline arrive. Once broken_ is set it stays set, and later calls return false.
bool verdictReader::take(std::string_view bytes) {
  pending_.append(bytes);
  for (auto end = pending_.find('\n'); !broken_ && end != std::string::npos;
       end = pending_.find('\n')) {
    // The view points into pending_, so the line has to be dealt with before the erase.
    broken_ = !line(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end + 1);
  }
  // Bounds the unfinished rest as well; without this, output that never sends a newline would grow
  // pending_ without end.
  broken_ = broken_ || pending_.size() > lineLimit;
  return !broken_;
}

bool verdictReader::line(std::string_view text) {
  if (text.size() > lineLimit || verdict_)
    return false;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next test.
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object())
    return false;
  if (auto done = parsed.find("done"); done != parsed.end()) {
    auto total = parsed.find("total");
    if (!done->is_number_integer() || total == parsed.end() || !total->is_number_integer())
      return false;
    if (watch_.report)
      watch_.report(done->get<std::int64_t>(), total->get<std::int64_t>());
    return true;
  }
  if (auto refused = parsed.find("refused"); refused != parsed.end() && refused->is_string()) {
    verdict_ = support::fail(support::errorf(refused->get<std::string>()));
    return true;
  }
  auto facts = parsed.find("verified");
  auto verified = facts != parsed.end() ? verifiedOf(*facts) : std::nullopt;
  if (!verified)
    return false;
  verdict_ = std::make_shared<const image::Verified>(std::move(*verified));
  return true;
}

// A verdict counts only if nothing broken or unfinished came with it, even when it arrived first.
// A complete one is returned even if the context has been cancelled since.
support::Result<image::VerifiedPtr> verdictReader::verdict(const support::Error& ended) const {
  if (verdict_ && !broken_ && pending_.empty())
    return *verdict_;
  if (watch_.ctx.cancelled())
    return support::fail(watch_.ctx.err());
  // Bad output is named ahead of `ended`, because take's false can itself make the caller stop the
  // process, and that ending would hide the cause.
  std::string why = broken_ || !pending_.empty() ? "its answer is not one it gives"
                    : ended                      ? ended->message()
                                                 : "it gave no answer";
  return support::fail(
      support::errorf(fmt::format("the image check ended without a verdict: {}", why)));
}

}  // namespace kelvane::app::cli
