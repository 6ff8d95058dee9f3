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
// "refused" or "failed" (Message).
struct statusRecord {
  std::string Kind{};
  std::string Phase{};  // "write" or "verify"
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Bytes = 0;
  int Chunks = 0;
  std::string SHA256{};
  std::string Message{};

  bool operator==(const statusRecord&) const = default;
};

// Compact JSON without the empty fields (but always "kind"), no line end. Text that is not
// valid UTF-8 is written with replacement characters, so that no line is ever lost.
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

 private:
  friend support::Result<statusWriter> createStatus(const jobFolder& folder, clock now);
  statusWriter(support::File file, clock now) : file_(std::move(file)), now_(std::move(now)) {}

  support::File file_;
  clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<writer::Phase> phase_;
};

// Creates the status file in the job folder, failing when it exists already (as a link too).
support::Result<statusWriter> createStatus(
    const jobFolder& folder, statusWriter::clock now = std::chrono::steady_clock::now);

}  // namespace kelvane::app
