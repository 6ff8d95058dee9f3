/*
 * Connects the device tests to the Linux half and to the real drive. Settings come from the
 * environment, and checkOwnDisk must succeed first because it stores what diskSize, jobFor and
 * askLinux use. Questions and answers travel as files in a shared folder. heldSized builds an
 * opener whose drive is a sizedDrive; apart from size queries, its calls go through pass, where
 * the test's hook may fail them and each is recorded.
 */
#include "tests/wine_device/probe.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "image/testing/proof_of_file.h"
#include "writer/windows_device.h"

namespace kelvane::writer::wineprobe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What tests/wine_device/run put into the environment.
struct surroundings {
  fs::path dir;  // the images and the folder of questions
  std::int64_t diskSize = 0;
  std::string marker;
  std::int64_t markerOffset = 0;
};

// An empty variable counts as unset, so a setting returned from here has at least one character.
support::Result<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return support::fail(
        support::errorf(fmt::format("{} is not set: run it through tests/wine_device/run", name)));
  }
  return std::string(value);
}

support::Result<std::int64_t> number(const char* name) {
  auto text = setting(name);
  if (!text)
    return support::fail(text.error());
  std::int64_t value = 0;
  auto [end, code] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a positive number: "512k" stops at the k and is refused, and so is "0".
  // The marker therefore cannot lie at offset 0.
  if (code != std::errc() || end != text->data() + text->size() || value <= 0) {
    return support::fail(support::errorf(fmt::format("{} is not a size: {}", name, *text)));
  }
  return value;
}

support::Result<surroundings> readSurroundings() {
  auto dir = setting("KELVANE_WINE_DIR");
  if (!dir)
    return support::fail(dir.error());
  auto size = number("KELVANE_WINE_DISK_SIZE");
  if (!size)
    return support::fail(size.error());
  auto marker = setting("KELVANE_WINE_MARKER");
  if (!marker)
    return support::fail(marker.error());
  auto offset = number("KELVANE_WINE_MARKER_OFFSET");
  if (!offset)
    return support::fail(offset.error());
  return surroundings{*dir, *size, *marker, *offset};
}

// Filled by checkOwnDisk, which main runs before any test.
surroundings& here() {
  static surroundings found;
  return found;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Line ends are dropped so that an answer of "ok" and a newline compares equal to "ok". A file
  // that cannot be opened reads as empty text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace

support::Error checkOwnDisk() {
  auto found = readSurroundings();
  if (!found)
    return found.error();
  std::vector<std::uint8_t> sector(512);
  // The marker has to fit in the one sector read below, and the lower limit makes a match by
  // chance unlikely.
  if (found->marker.size() < 16 || found->marker.size() > sector.size())
    return support::errorf("KELVANE_WINE_MARKER is not a marker: 16 to 512 characters");
  // Stored before the marker is compared, so filled settings alone do not prove that the disk is
  // the right one; only a null result does.
  here() = *found;
  auto drive = openPhysical(disk);
  if (!drive)
    return drive.error();
  // A whole sector is read because raw drives transfer in sectors, so the marker must start on a
  // sector boundary.
  IoResult got = (*drive)->ReadAt(sector, found->markerOffset);
  (*drive)->Close();
  if (got.err)
    return support::wrap(got.err, "reading the marker");
  if (std::string_view(reinterpret_cast<const char*>(sector.data()), found->marker.size()) !=
      found->marker) {
    return support::errorf(fmt::format(
        "{} does not carry the marker at byte {}: not the test's disk", disk, found->markerOffset));
  }
  return nullptr;
}

std::int64_t diskSize() {
  return here().diskSize;
}

Job jobFor(char image) {
  const std::string name = fmt::format("image-{}", image);
  const fs::path path = here().dir / (name + ".bin");
  // Without its image the job is refused, which the test then reports.
  auto opened = support::openShared(path.string());
  // The job gets the disk size that Linux measured, the same value that sizedDrive::Size returns.
  Job job{opened ? *opened : nullptr, static_cast<std::int64_t>(fs::file_size(path)),
          readText(here().dir / (name + ".sha256")), disk, diskSize()};
  if (opened)
    job.Proof = image::testing::proofOf(**opened);
  return job;
}

std::string askLinux(const std::vector<std::string>& checks) {
  static int asked = 0;
  const fs::path folder = here().dir / "ask";
  // Questions are numbered from 1 within the process, so each answer file belongs to one question.
  const std::string id = std::to_string(++asked);
  {
    // The inner block closes the stream before the rename, so the text is written out and the file
    // is no longer open.
    std::ofstream out(folder / (id + ".asking"), std::ios::binary);
    for (const auto& check : checks)
      out << check << '\n';
  }
  // The rename shows the question in one step: a reader waiting for ".ready" never sees a
  // half-written list of checks.
  fs::rename(folder / (id + ".asking"), folder / (id + ".ready"));
  const fs::path done = folder / (id + ".done");
  // Counts the sleeps, not the clock: 6000 rounds of 50 ms make 300 s, plus the time the file
  // checks take.
  for (auto waited = 0ms; waited < 300s; waited += 50ms) {
    if (fs::exists(done)) {
      std::string answer = readText(done);
      fs::remove(done);
      return answer;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "Linux did not answer within 300 s";
}

std::string describe(const std::vector<driveCall>& calls) {
  std::string text;
  for (const auto& call : calls) {
    text += text.empty() ? "" : ", ";
    text += call.name;
    // Calls without a range keep the offset -1 and show only their name, as in "WriteAt 0+512,
    // Sync".
    if (call.offset >= 0)
      text += fmt::format(" {}+{}", call.offset, call.length);
    if (call.failedByTest)
      text += " (failed by the test)";
  }
  return text;
}

// Asks the hook first and records the call afterwards, so the hook sees the list without the
// current call. With no hook, nothing is failed. A non-null result tells the caller to return it
// and leave the drive alone.
support::Error sizedDrive::pass(driveCall call) {
  support::Error injected = before_ ? before_(call) : nullptr;
  call.failedByTest = injected != nullptr;
  calls_.push_back(std::move(call));
  return injected;
}

support::Error sizedDrive::Close() {
  if (auto err = pass({"Close"}))
    return err;
  return drive_->Close();
}

support::Error sizedDrive::DropCache() {
  if (auto err = pass({"DropCache"}))
    return err;
  return drive_->DropCache();
}

IoResult sizedDrive::ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) {
  if (auto err = pass({"ReadAt", offset, buffer.size()}))
    return {0, err};
  return drive_->ReadAt(buffer, offset);
}

support::Error sizedDrive::Sync() {
  if (auto err = pass({"Sync"}))
    return err;
  return drive_->Sync();
}

IoResult sizedDrive::WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) {
  if (auto err = pass({"WriteAt", offset, buffer.size()}))
    return {0, err};
  return drive_->WriteAt(buffer, offset);
}

support::Error sizedDrive::rescan() {
  if (auto err = pass({"rescan"}))
    return err;
  // The wrapped drive must also be a rescanner; the cast to a reference throws std::bad_cast if it
  // is not.
  return dynamic_cast<rescanner&>(*drive_).rescan();
}

Opener heldSized(sizedDrive::hook before, std::vector<driveCall>& calls,
                 std::vector<support::Error>& notes) {
  // `calls` and `notes` are held by reference and must outlive the opener and the drives it makes;
  // the hook is copied.
  return [before, &calls, &notes](const std::string& path) {
    // A path without a disk number is refused before any drive is opened.
    auto number = diskNumberOf(path);
    if (!number)
      return support::Result<std::unique_ptr<Target>>(support::fail(number.error()));
    // Passed on as a function, so openHeld does the opening itself and gets the wrapped drive
    // instead of the bare one.
    auto open = [&]() -> support::Result<std::unique_ptr<Target>> {
      auto drive = openPhysical(path);
      if (!drive)
        return drive;
      return std::make_unique<sizedDrive>(std::move(*drive), before, calls);
    };
    return openHeld(open, std::make_shared<winVolumes>(), *number, lockTiming{},
                    [&notes](const support::Error& note) { notes.push_back(note); });
  };
}

}  // namespace kelvane::writer::wineprobe
