#include "app/elevated/status.h"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/elevated/elevate.h"
#include "app/elevated/json_fields.h"

namespace kelvane::app {
namespace {

constexpr auto progressInterval = std::chrono::milliseconds(250);

constexpr std::array<jsonField<statusRecord>, 8> statusFields = {
    {{"kind", &statusRecord::Kind},
     {"phase", &statusRecord::Phase},
     {"done", &statusRecord::Done},
     {"total", &statusRecord::Total},
     {"bytes", &statusRecord::Bytes},
     {"chunks", &statusRecord::Chunks},
     {"sha256", &statusRecord::SHA256},
     {"message", &statusRecord::Message}}};

}  // namespace

std::string encodeStatus(const statusRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& field : statusFields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if (field.key == "kind" || value != std::remove_cvref_t<decltype(value)>{}) {
            object[std::string(field.key)] = value;
          }
        },
        field.member);
  }
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<statusRecord> decodeStatus(std::string_view line) {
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

void statusWriter::progress(const writer::Progress& report) {
  auto time = now_();
  bool samePhase = phase_ == report.Phase;
  bool phaseDone = report.Done == report.Total;
  if (samePhase && !phaseDone && last_ && time - *last_ < progressInterval)
    return;
  last_ = time;
  phase_ = report.Phase;
  emit({.Kind = "progress",
        .Phase = std::string(writer::phaseName(report.Phase)),
        .Done = report.Done,
        .Total = report.Total});
}

}  // namespace kelvane::app
