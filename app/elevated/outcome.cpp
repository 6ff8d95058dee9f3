/*
 * Follows the writer's status file in bounded steps and, when the run is over, turns its lines,
 * the exit code and the elevator's error into one verdict on the card. Each poll reads the new
 * bytes, split cuts them into lines and take decodes them into records. outcome judges what the
 * tail has already read, so the file has to be polled to its end first. Where the evidence is
 * incomplete or contradictory, the card's state counts as unknown.
 */
#include "app/elevated/outcome.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/elevated/elevated.h"
#include "app/elevated/job_folder.h"

namespace kelvane::app {
namespace {

using support::errorf;

// Bounds the memory of one poll; what lies beyond it waits for the next, as offset_ advances just
// by what was read.
constexpr std::int64_t maxPollBytes = 16 << 20;

// Undecodable and unfinished lines count as well: they show that the writer had started, even if
// not how far it came.
bool wroteAnything(const statusTail& tail) {
  return !tail.records().empty() || tail.bad() != 0 || !tail.partial().empty();
}

// A write whose result is not known: `what` says why.
writeOutcome unverified(const std::string& devicePath, std::string_view what) {
  return {
      .err = std::make_shared<writeFailure>(
          statusRecord{.Kind = "failed", .Failure = "stopped"},
          fmt::format("{}: {}; treat the card as unusable and write it again", devicePath, what))};
}

writeOutcome stoppedUnverified(int exitCode, const support::Error& elevatorErr,
                               const std::string& devicePath) {
  std::string why = elevatorErr ? elevatorErr->message() : fmt::format("exit code {}", exitCode);
  return unverified(devicePath,
                    fmt::format("the writer stopped without a verified result ({})", why));
}

writeOutcome notStarted(int exitCode, const support::Error& elevatorErr,
                        const std::string& devicePath) {
  // Handed on as it is, so that the caller can still tell a declined prompt or a manual start by
  // its type, even inside a wrapping error.
  if (support::as<declinedError>(elevatorErr) || support::as<manualError>(elevatorErr)) {
    return {.refused = true, .err = elevatorErr};
  }
  if (elevatorErr) {
    return {.refused = true,
            .err = errorf(fmt::format("could not start the writer with administrator rights: {}. "
                                      "Nothing was written; the card is unchanged",
                                      elevatorErr->message()))};
  }
  // Only the writer's own refusals prove that it never opened the card. Any other code, a crash
  // or a killed writer among them, leaves the card's state unknown.
  bool refusedBeforeTheCard =
      exitCode == exitUsage || exitCode == exitRefused || exitCode == exitVerificationFailed;
  // Exit code 0 ends here too: success claimed without a single status line proves nothing.
  if (!refusedBeforeTheCard)
    return stoppedUnverified(exitCode, elevatorErr, devicePath);
  return {.refused = true,
          .err = errorf(fmt::format("the writer exited (code {}) before it started. Nothing was "
                                    "written; the card is unchanged",
                                    exitCode))};
}

// What the status file at `path` holds from `offset` on, at most maxPollBytes of it.
support::Result<std::string> readStatus(const std::string& path, std::int64_t offset) {
  auto file = openRegularFile(path);
  if (!file)
    return support::fail(file.error());
  auto status = file->status();
  if (!status)
    return support::fail(status.error());
  // A file of 20 MiB read from offset 0 gives 16 MiB now and 4 MiB next time. One that shrank
  // below the offset gives a negative difference, clamped to an empty chunk.
  std::string chunk(
      static_cast<std::size_t>(std::clamp<std::int64_t>(status->size - offset, 0, maxPollBytes)),
      '\0');
  auto got = file->readAt(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(), offset);
  if (!got)
    return support::fail(got.error());
  // A short read must not leave zero bytes at the end, which would be parsed as text and counted
  // into offset_.
  chunk.resize(*got);
  return chunk;
}

}  // namespace

bool statusTail::poll() {
  if (refusal_)
    return false;
  auto chunk = readStatus(path_, offset_);
  if (!chunk) {
    if (!support::isNotFound(chunk.error()))
      refusal_ = chunk.error();
    return false;
  }
  // Bytes of an unfinished line count as read, since partial_ keeps them.
  offset_ += static_cast<std::int64_t>(chunk->size());
  split(*chunk);
  return !chunk->empty();
}

// Also ends on a missing file or a refusal, for which poll returns false.
void statusTail::drain() {
  while (poll()) {
  }
}

void statusTail::split(std::string_view bytes) {
  for (;;) {
    std::size_t end = bytes.find('\n');
    if (!overlong_) {
      // Room for one byte over the limit is what tells a line that is too long from the longest
      // allowed one. The subtraction cannot wrap: while overlong_ is false, partial_ holds at most
      // maxStatusLine bytes.
      partial_.append(bytes.substr(0, std::min(end, maxStatusLine + 1 - partial_.size())));
      if (partial_.size() > maxStatusLine) {
        ++bad_;
        overlong_ = true;
        partial_.clear();
      }
    }
    if (end == std::string_view::npos)
      return;
    // An overlong line was counted in bad_ when it crossed the limit, so its end just stops the
    // skipping.
    if (!overlong_)
      take(partial_);
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void statusTail::take(std::string_view line) {
  auto record = decodeStatus(line);
  if (!record || record->Kind.empty()) {
    ++bad_;
    return;
  }
  records_.push_back(std::move(*record));
}

writeOutcome outcome(const statusTail& tail, int exitCode, const support::Error& elevatorErr,
                     const image::Verified& verified, const std::string& devicePath) {
  // Whatever the lines read so far say, the rest of them is unknown.
  if (tail.refusal()) {
    return unverified(devicePath, fmt::format("the writer's status file cannot be followed ({})",
                                              tail.refusal()->message()));
  }
  if (!wroteAnything(tail))
    return notStarted(exitCode, elevatorErr, devicePath);

  const auto& records = tail.records();
  statusRecord last = records.empty() ? statusRecord{} : records.back();
  bool clean = tail.bad() == 0 && tail.partial().empty();

  // With a bad or unfinished line about, a progress line may have been lost, so such a refusal
  // falls through to the unverified result.
  if (last.Kind == "refused" && clean) {
    // The writer's progress on its check of the image is no sign that it reached the card.
    bool reachedCard = std::ranges::any_of(records, [](const statusRecord& r) {
      return r.Kind == "progress" && r.Phase != checkPhase;
    });
    if (reachedCard) {
      return {.err = errorf(last.Message + "; the card is incomplete and must not be used")};
    }
    return {.refused = true, .err = errorf(last.Message)};
  }
  // Needs neither a clean file nor a matching exit code, as it claims nothing good about the card.
  if (last.Kind == "failed")
    return {.err = std::make_shared<writeFailure>(last, last.Message)};
  if (last.Kind != "ok" || exitCode != exitOK || elevatorErr || !clean) {
    return stoppedUnverified(exitCode, elevatorErr, devicePath);
  }
  if (last.SHA256 != verified.WrittenSHA256 || last.Bytes != verified.WrittenSize) {
    return {.err = errorf(fmt::format("{}: the writer's result ({} bytes, sha256 {}) is not the "
                                      "verified image; the card must not be used",
                                      devicePath, last.Bytes, last.SHA256))};
  }
  return {.result =
              writer::Result{.Bytes = last.Bytes, .Chunks = last.Chunks, .SHA256 = last.SHA256}};
}

}  // namespace kelvane::app
