/*
 * Builds, shortens, writes and reads the lines of the status file. One table of keys serves both
 * encoding and decoding, and a field left out on writing comes back as its default on reading. The
 * writer's events pass through emit, which encodes and appends them; progress and checking first
 * go through report, which drops those that come too soon. The time and phase of the last progress
 * line are kept in the statusWriter for that decision.
 */
#include "app/elevated/status.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/elevated/elevate.h"
#include "app/elevated/json_fields.h"

namespace kelvane::app {
namespace {

constexpr auto progressInterval = std::chrono::milliseconds(250);

constexpr std::array<jsonField<statusRecord>, 12> statusFields = {
    {{"kind", &statusRecord::Kind},
     {"phase", &statusRecord::Phase},
     {"done", &statusRecord::Done},
     {"total", &statusRecord::Total},
     {"bytes", &statusRecord::Bytes},
     {"chunks", &statusRecord::Chunks},
     {"sha256", &statusRecord::SHA256},
     {"message", &statusRecord::Message},
     {"failure", &statusRecord::Failure},
     {"offset", &statusRecord::Offset},
     {"holds", &statusRecord::Holds},
     {"card", &statusRecord::Card}}};

// The order matters: a mismatch that also carries a writer::Error with Op "verify" would be named
// "read" if Op were looked at first. `failure` may be null, and then only the first two kinds can
// be told.
std::string failureKind(const support::Error& err, const writer::Error* failure) {
  if (support::isDeviceGone(err))
    return "removed";
  if (support::as<writer::MismatchError>(err))
    return "mismatch";
  if (!failure)
    return "";
  if (failure->Op == "cancel" || failure->Op == "write")
    return failure->Op;
  return failure->Op == "verify" ? "read" : "";
}

std::string encodeFields(const statusRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& field : statusFields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          // Compares with the default of the member's own type, so 0 and "" are both left out. An
          // Offset of 0 therefore looks the same as no offset.
          if (field.key == "kind" || value != std::remove_cvref_t<decltype(value)>{}) {
            object[std::string(field.key)] = value;
          }
        },
        field.member);
  }
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What ends a message cut to fit a line.
constexpr std::string_view cutMark = "\u2026";

}  // namespace

statusRecord failedRecord(const support::Error& err, std::int64_t total, std::string_view phase) {
  auto failure = support::as<writer::Error>(err);
  statusRecord record{.Kind = "failed", .Phase = std::string(phase), .Total = total};
  record.Message = err->message();
  record.Failure = failureKind(err, failure.get());
  if (auto mismatch = support::as<writer::MismatchError>(err)) {
    record.Offset = mismatch->Offset;
    record.Holds = mismatch->Holds;
  } else if (failure && failure->Offset > 0) {
    record.Offset = failure->Offset;
  }
  // Without a writer::Error nothing is known about the card, and Card stays empty. An untouched
  // card is "unchanged" whatever Invalidated says.
  if (failure) {
    record.Card = !failure->Touched ? "unchanged" : failure->Invalidated ? "wiped" : "incomplete";
  }
  return record;
}

std::string encodeStatus(const statusRecord& record) {
  std::string line = encodeFields(record);
  if (line.size() <= maxStatusLine)
    return line;
  statusRecord shortened = record;
  auto cutAt = [&](std::size_t kept) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. In "aé" (61 C3 A9) a cut at 2 would
    // split the é, so it moves back to 1 and keeps "a".
    while (kept > 0 && (static_cast<unsigned char>(record.Message[kept]) & 0xC0) == 0x80)
      --kept;  // not inside a character
    shortened.Message = record.Message.substr(0, kept) + std::string(cutMark);
    return encodeFields(shortened);
  };
  // The longest start of the message whose line fits: escapes make a byte of the message take up
  // to six of the line.
  std::size_t fits = 0;
  std::size_t tooLong = record.Message.size();
  line = cutAt(0);
  // Halves the range between a length that fits and one that does not; the full length is already
  // known not to. With 100000 plain letters and no other long field it tries 50000 (fits), 75000
  // (too long), 62500 (fits), and so on until the two are neighbours.
  while (tooLong - fits > 1) {
    std::size_t middle = fits + (tooLong - fits) / 2;
    std::string tried = cutAt(middle);
    if (tried.size() <= maxStatusLine) {
      fits = middle;
      line = std::move(tried);
    } else {
      tooLong = middle;
    }
  }
  return line;
}

support::Result<statusRecord> decodeStatus(std::string_view line) {
  // With exceptions off, broken text gives a discarded value. Unlike readPlan, this also refuses
  // text after the value.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded())
    return support::fail(support::errorf("not a JSON value"));
  statusRecord record;
  if (auto err = decodeFields(value, statusFields, unknownKeys::ignore, record)) {
    return support::fail(err);
  }
  return record;
}

support::Result<statusWriter> createStatus(const jobFolder& folder, statusWriter::clock now) {
  auto file = folder.create(statusFile, 0644);
  if (!file)
    return support::fail(file.error());
  return statusWriter(std::move(*file), std::move(now));
}

void statusWriter::emit(const statusRecord& record) {
  (void)file_.write(encodeStatus(record) + "\n");
}

void statusWriter::progress(const writer::Progress& p) {
  report(std::string(writer::phaseName(p.Phase)), p.Done, p.Total);
}

void statusWriter::checking(std::int64_t done, std::int64_t total) {
  report(std::string(checkPhase), done, total);
}

void statusWriter::report(const std::string& phase, std::int64_t done, std::int64_t total) {
  auto time = now_();
  bool samePhase = phase_ == phase;
  bool phaseDone = done == total;
  // The first report finds phase_ empty and so counts as a phase change. Within a phase, after a
  // line at 0 ms, a report at 100 ms is dropped and one at 250 ms is written.
  if (samePhase && !phaseDone && last_ && time - *last_ < progressInterval)
    return;
  // Set only when a line is written. If dropped reports moved it too, calls every 100 ms would
  // hold back the lines until the phase ended.
  last_ = time;
  phase_ = phase;
  emit({.Kind = "progress", .Phase = phase, .Done = done, .Total = total});
}

}  // namespace kelvane::app
