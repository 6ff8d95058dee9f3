// The app's side of the status file: following it while the elevated writer runs, and deciding
// afterwards what happened to the card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/elevated/status.h"
#include "image/verify.h"
#include "support/error.h"
#include "writer/write.h"

namespace kelvane::app {

// Follows one status file. Not synchronised: the app's lock guards every use.
class statusTail {
 public:
  explicit statusTail(std::string path) : path_(std::move(path)) {}

  // Reads what was appended since the last call, at most 16 MiB, and decodes the complete
  // lines. A file that is not there yet changes nothing. A file that is not a regular file
  // reached without a link at its end, or that cannot be read, is not followed any further
  // (refusal). True when it read anything.
  bool poll();
  // Polls until the file holds nothing unread: the end of a write, however long its file.
  void drain();

  const std::string& path() const { return path_; }
  const std::vector<statusRecord>& records() const { return records_; }
  // Complete lines that could not be decoded or had no kind, and lines longer than
  // maxStatusLine, counted as soon as they are.
  int bad() const { return bad_; }
  // Bytes after the last line end seen: a line the writer has not finished (yet). Empty while
  // the rest of a line too long is skipped.
  const std::string& partial() const { return partial_; }
  // Why the file is no longer followed; null while it is.
  const support::Error& refusal() const { return refusal_; }

 private:
  // Goes on with the lines read so far: takes each one that `bytes` completes.
  void split(std::string_view bytes);
  void take(std::string_view line);

  std::string path_;
  std::int64_t offset_ = 0;
  std::string partial_;
  bool overlong_ = false;  // skipping the rest of a line longer than maxStatusLine
  std::vector<statusRecord> records_;
  int bad_ = 0;
  support::Error refusal_;
};

// A write that touched the card, or may have, and did not end verified: what the writer's
// "failed" line says, or "stopped" when it ended without a final line. Its message is the
// writer's own.
class writeFailure : public support::ErrorValue {
 public:
  writeFailure(statusRecord record, std::string message)
      : Record(std::move(record)), message_(std::move(message)) {}
  std::string message() const override { return message_; }

  // Kind "failed" with its fields (Failure, Phase, Offset, Total, Holds, Card); for a writer
  // that stopped without a final line, the failure "stopped".
  statusRecord Record;

 private:
  std::string message_;
};

struct writeOutcome {
  std::optional<writer::Result> result{};  // present exactly when err is null
  bool refused = false;                    // the card was certainly not changed
  support::Error err{};
};

// Judges a finished elevated run from its status lines, its exit code and the elevator's error.
// Only an "ok" line that matches the verified image, with exit code 0 and nothing unexplained,
// is a written card; only a run that certainly did not reach the card is refused.
writeOutcome outcome(const statusTail& tail, int exitCode, const support::Error& elevatorErr,
                     const image::Verified& verified, const std::string& devicePath);

}  // namespace kelvane::app
