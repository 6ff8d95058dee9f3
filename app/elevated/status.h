// The status file: one JSON line per event of the elevated writer, appended by the writer and
// followed by the app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/elevated/job_folder.h"
#include "support/error.h"
#include "support/files.h"
#include "writer/write.h"

namespace kelvane::app {

// One line of the status file. Kinds, in the order a run writes them: "started", "checked"
// (Total), "progress" (Phase, Done, Total), then at most one of "ok" (Bytes, Chunks, SHA256),
// "refused" (Message) or "failed" (Message, and what the pages tell people: Failure, Phase,
// Offset, Total, Holds, Card).
struct statusRecord {
  std::string Kind{};
  std::string Phase{};  // "write" or "verify"; "check" while the writer checks the image
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Bytes = 0;
  int Chunks = 0;
  std::string SHA256{};
  std::string Message{};
  // "write" (the card refused a write), "read" (or a read), "mismatch" (gave back other bytes),
  // "removed" (went away), "cancel" (stopped as asked); empty for any other failure.
  std::string Failure{};
  std::int64_t Offset = 0;  // where on the card it failed, or how far it came
  std::int64_t Holds = 0;   // what a card that wraps around seems to hold
  std::string Card{};       // "unchanged", "wiped" (its first MiB) or "incomplete"

  bool operator==(const statusRecord&) const = default;
};

// The "failed" line of a write that ended with `err`, in `phase` (the last one reported).
statusRecord failedRecord(const support::Error& err, std::int64_t total, std::string_view phase);

// The phase of the progress lines of the writer's check of the image, before the card is opened.
inline constexpr std::string_view checkPhase = "check";

// The longest line of the status file, its line end not counted. The writer shortens a message
// that would make a longer line; the app takes a longer line as one it cannot decode, without
// keeping more of it than this.
inline constexpr std::size_t maxStatusLine = 65536;

// Compact JSON without the empty fields (but always "kind"), no line end, at most maxStatusLine
// bytes: a message that would not fit is cut and ends in "…". Text that is not valid UTF-8 is
// written with replacement characters, so that no line is ever lost.
std::string encodeStatus(const statusRecord& record);

// One line as written by encodeStatus; keys it does not know are ignored.
support::Result<statusRecord> decodeStatus(std::string_view line);

// The elevated writer's side of the status file. Not for use from several threads at once.
class statusWriter {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  // Appends one line with a single write; a failure is ignored (the app then never sees a
  // verified result and treats the card as unusable).
  void emit(const statusRecord& record);

  // Appends a "progress" line for a phase change, for the report that completes a phase, and
  // otherwise at most one every 250 ms.
  void progress(const writer::Progress& report);
  // The same for the writer's own check of the image, in the phase "check".
  void checking(std::int64_t done, std::int64_t total);

 private:
  friend support::Result<statusWriter> createStatus(const jobFolder& folder, clock now);
  statusWriter(support::File file, clock now) : file_(std::move(file)), now_(std::move(now)) {}

  support::File file_;
  clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  void report(const std::string& phase, std::int64_t done, std::int64_t total);

  std::optional<std::string> phase_;
};

// Creates the status file in the job folder, failing when it exists already (as a link too).
support::Result<statusWriter> createStatus(
    const jobFolder& folder, statusWriter::clock now = std::chrono::steady_clock::now);

}  // namespace kelvane::app
