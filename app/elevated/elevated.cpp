#include "app/elevated/elevated.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/elevated/job_folder.h"
#include "app/elevated/status.h"
#include "disk/device.h"
#include "support/context.h"
#include "support/files.h"
#include "support/source_file.h"
#include "support/text.h"
#include "writer/device_claim.h"

namespace kelvane::app {
namespace {

using support::Error;
using support::errorf;
using support::quote;

constexpr auto cancelPollInterval = std::chrono::milliseconds(100);

std::string_view exitName(int code) {
  switch (code) {
    case exitOK:
      return "OK";
    case exitUsage:
      return "USAGE";
    case exitRefused:
      return "REFUSED";
    case exitVerificationFailed:
      return "VERIFICATION FAILED";
    default:
      return "WRITE FAILED";
  }
}

void consoleLine(std::ostream& console, int code, std::string_view message) {
  console << fmt::format("tarrowind-kelvane: {}: {}\n", exitName(code),
                         support::printableLine(message))
          << std::flush;
}

// The run's cancellation: its context, cancelled at the latest when the run ends, and what asks
// for it (the cancel file, or an interrupt of this process), looked at every 100 ms by a watcher
// and whenever the run asks. The
// watcher sleeps on a condition variable of its own: a wait on the context's stop token can hang
// in the MinGW runtime.
class cancelWatch {
 public:
  cancelWatch(const jobFolder& folder, const support::Context& interrupted)
      : folder_(folder), interrupted_(interrupted), watcher_([this] { watch(); }) {}
  ~cancelWatch() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    ctx_.cancel();
  }
  cancelWatch(const cancelWatch&) = delete;
  cancelWatch& operator=(const cancelWatch&) = delete;

  // Cancels the context when the process was interrupted or the cancel file exists (a link counts
  // as itself); whether the context is cancelled.
  bool check() const {
    if (interrupted_.cancelled() || folder_.has(cancelFile))
      ctx_.cancel();
    return ctx_.cancelled();
  }
  const support::Context& context() const { return ctx_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, cancelPollInterval, [this] { return ending_; })) {
      if (check())
        return;
    }
  }

  const jobFolder& folder_;
  const support::Context& interrupted_;
  support::Context ctx_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread watcher_;  // last, so that it starts when the rest is ready
};

std::unexpected<childError> refuse(int code, Error err) {
  return std::unexpected(childError{code, std::move(err)});
}

// The image, opened once: verification and the write read this one open file, so that a file
// put in its place later is never read.
struct openImage {
  support::SourceFilePtr file;
  std::int64_t size = 0;
};

// The image when it is a regular file that can be read, and its size now.
std::expected<openImage, childError> openImageFile(const std::string& path,
                                                   const support::FileOpener& open) {
  auto cannotRead = [&](const Error& err) {
    return refuse(exitRefused, errorf(fmt::format("cannot read image: {}", err->message())));
  };
  auto file = open(path);
  if (!file && support::as<notRegularError>(file.error()))
    return refuse(exitRefused, errorf(fmt::format("image {} is not a regular file", path)));
  if (!file)
    return cannotRead(file.error());
  auto status = file->status();
  if (!status)
    return cannotRead(status.error());
  if (!status->regular) {
    return refuse(exitRefused, errorf(fmt::format("image {} is not a regular file", path)));
  }
  return openImage{std::make_shared<const support::SourceFile>(std::move(*file)), status->size};
}

bool absolutePath(const std::string& path) {
  return support::toPath(path).is_absolute();
}

// The folder of the plan, opened for the user who asked for the write.
support::Result<jobFolder> openJobFolder(const std::string& planPath) {
  std::string dir = support::fromPath(support::toPath(planPath).parent_path());
  auto user = thisInvokingUser();
  if (!user)
    return support::fail(folderRefusal(dir, "cannot be checked: " + user.error()->message()));
  return jobFolder::open(dir, *user);
}

// The card for this writer alone, or why not; every refusal leaves the card unopened.
std::expected<writer::deviceClaim, Error> claimCard(const deps& d, const std::string& device) {
  auto refusal = [&](std::string why) {
    return std::unexpected(errorf(fmt::format("{}; nothing was written", why)));
  };
  if (!d.claim)
    return refusal(fmt::format("no way to claim {} for this write on this system", device));
  auto claim = d.claim(device);
  if (claim)
    return std::move(*claim);
  if (auto held = support::as<writer::ClaimedError>(claim.error())) {
    return refusal(held->ByThisProgram
                       ? fmt::format("another write to {} is running", device)
                       : fmt::format("{} is busy: another program is using it", device));
  }
  return refusal(
      fmt::format("cannot claim {} for this write: {}", device, claim.error()->message()));
}

// The plan's image as written: its format, and for a compressed image the size and SHA-256 it
// decompresses to. Nothing here is trusted: the write proves them as it decompresses.
struct plannedImage {
  image::Format format = image::Format::raw;
  std::int64_t writtenSize = 0;
  std::string writtenSHA256{};
};

std::expected<plannedImage, childError> plannedFormat(const plan& p) {
  auto format = image::parseFormat(p.Format.empty() ? "raw" : p.Format);
  if (!format) {
    return refuse(exitUsage,
                  errorf(fmt::format("the plan's image format {} is not one this program writes",
                                     quote(p.Format))));
  }
  if (*format == image::Format::raw)
    return plannedImage{};
  auto written = image::ParseSHA256(p.WrittenSHA256);
  if (!written)
    return refuse(exitUsage, written.error());
  return plannedImage{*format, p.WrittenSize, *written};
}

}  // namespace

std::expected<checkedJob, childError> recheckPlan(const deps& d, const plan& p,
                                                  const support::FileOpener& open,
                                                  const image::ReadWatch& watch) {
  auto sha = image::ParseSHA256(p.SHA256);
  if (!sha)
    return refuse(exitUsage, sha.error());
  auto planned = plannedFormat(p);
  if (!planned)
    return std::unexpected(planned.error());
  if (!userFilePath(p.Image) || (!p.Signature.empty() && !userFilePath(p.Signature))) {
    return refuse(exitUsage, errorf("the plan's image and signature paths must be absolute"));
  }

  auto card = disk::Resolve(d.enumerate.get(), p.Device);
  if (!card)
    return refuse(exitRefused, card.error());
  if (card->Model != p.Model || card->Size != p.Size) {
    return refuse(
        exitRefused,
        errorf(fmt::format("device {} is now {}, {} bytes, but the plan is for {}, {} "
                           "bytes; was the card swapped?",
                           card->Path, quote(card->Model), card->Size, quote(p.Model), p.Size)));
  }
  if (!p.Identity.empty() && card->Identity != p.Identity)
    return refuse(exitRefused, errorf(std::string(writer::otherCardText)));
  if (auto err = disk::Confirm(p.Confirm, *card))
    return refuse(exitRefused, err);
  if (auto err = disk::Writable(*card))
    return refuse(exitRefused, err);

  auto image = openImageFile(p.Image, open);
  if (!image)
    return std::unexpected(image.error());
  if (image->size != p.ImageSize) {
    return refuse(exitVerificationFailed,
                  errorf(fmt::format("image {} is {} bytes, not the {} bytes that were verified",
                                     p.Image, image->size, p.ImageSize)));
  }
  bool compressed = planned->format != image::Format::raw;
  writer::Job job{image->file, image->size, *sha, card->Path, card->Size, card->Identity};
  if (compressed) {
    job.ImageSize = planned->writtenSize;
    job.ImageSHA256 = planned->writtenSHA256;
    job.Format = planned->format;
    job.ShippedSize = image->size;
    job.ShippedSHA256 = *sha;
  }
  if (auto err = writer::Check(job))
    return refuse(exitRefused, err);

  // The file as shipped is verified here; a compressed one is decompressed once, while it is
  // written, which proves its size and SHA-256 as written.
  auto verified = d.verify({.image = *image->file,
                            .signature = p.Signature,
                            .open = open,
                            .content = {.decompress = false}},
                           *sha, watch);
  if (!verified)
    return refuse(exitVerificationFailed, verified.error());
  if ((*verified)->Format != image::formatName(planned->format)) {
    return refuse(exitVerificationFailed,
                  errorf(fmt::format("image {} is {}, not {} as the plan says", p.Image,
                                     (*verified)->Format, image::formatName(planned->format))));
  }
  if (compressed) {
    job.ShippedSize = (*verified)->Size;
    job.ShippedSHA256 = (*verified)->SHA256;
  } else {
    job.ImageSize = (*verified)->Size;
    job.ImageSHA256 = (*verified)->SHA256;
  }
  // The user can still write the file: the write proves each chunk with this before using it.
  job.Proof = (*verified)->Proof;
  if (auto err = writer::Check(job))
    return refuse(exitRefused, err);

  // Verification reads the whole image, which takes minutes: time enough to swap the card.
  auto again = disk::Resolve(d.enumerate.get(), card->Path);
  if (!again)
    return refuse(exitRefused, again.error());
  if (!disk::Same(*card, *again)) {
    return refuse(exitRefused,
                  errorf(fmt::format("device {} changed during verification (now {}, {} bytes)",
                                     card->Path, quote(again->Model), again->Size)));
  }
  if (auto err = disk::Writable(*again))
    return refuse(exitRefused, err);
  return checkedJob{std::move(job), std::move(*verified)};
}

bool nothingWritten(const Error& err) {
  if (support::as<writer::RefusedError>(err))
    return true;
  if (auto failure = support::as<writer::Error>(err))
    return !failure->Touched;
  return false;
}

int runElevatedWith(const std::string& planPath, std::ostream& console, const deps& d,
                    const writeFunc& write, const support::Context& interrupted) {
  if (!absolutePath(planPath)) {
    consoleLine(console, exitUsage,
                fmt::format("the plan path {} is not absolute", quote(planPath)));
    return exitUsage;
  }
  // Nothing is written before the job folder proved to be the user's own: there is no status
  // file to report to, only the console.
  auto folder = openJobFolder(planPath);
  if (!folder) {
    consoleLine(console, exitRefused, folder.error()->message());
    return exitRefused;
  }
  auto status = createStatus(*folder);
  if (!status) {
    consoleLine(console, exitUsage,
                fmt::format("cannot create the status file: {}; nothing was written",
                            status.error()->message()));
    return exitUsage;
  }
  status->emit({.Kind = "started"});
  cancelWatch cancel(*folder, interrupted);

  auto end = [&](int code, const Error& err) {
    status->emit(
        {.Kind = code == exitWriteFailed ? "failed" : "refused", .Message = err->message()});
    consoleLine(console, code, err->message());
    return code;
  };

  const std::string planName = support::fromPath(support::toPath(planPath).filename());
  auto p = readPlan(planPath, [&](const std::string&) { return folder->openFile(planName); });
  if (!p)
    return end(exitUsage, p.error());
  // How far the check of the image has come shows as progress in the phase "check".
  image::ReadWatch checking{
      .report = [&](std::int64_t done, std::int64_t total) { status->checking(done, total); }};
  auto checked = recheckPlan(
      d, *p, [&](const std::string& path) { return folder->openUserFile(path); }, checking);
  if (!checked)
    return end(checked.error().code, checked.error().err);
  // A cancellation asked for during the re-check takes effect here, before the card is opened.
  if (cancel.check()) {
    return end(exitRefused, errorf("cancelled before the card was opened; nothing was written"));
  }
  const writer::Job& job = checked->job;
  // Held until the write has closed the card: another program, or this one started again while
  // the writer of a killed one runs on, would have the card wiped under a verified page.
  auto claim = claimCard(d, job.DevicePath);
  if (!claim)
    return end(exitRefused, claim.error());
  status->emit({.Kind = "checked", .Total = job.ImageSize});

  writer::Phase phase = writer::Phase::write;
  auto progress = [&](const writer::Progress& report) {
    phase = report.Phase;
    status->progress(report);
    cancel.check();
  };
  auto result = write(cancel.context(), d.open, progress, job);
  if (!result && nothingWritten(result.error()))
    return end(exitRefused, result.error());
  if (!result) {
    status->emit(failedRecord(result.error(), job.ImageSize, writer::phaseName(phase)));
    consoleLine(console, exitWriteFailed, result.error()->message());
    return exitWriteFailed;
  }
  if (result->SHA256 != job.ImageSHA256 || result->Bytes != job.ImageSize) {
    return end(
        exitWriteFailed,
        errorf(fmt::format("{}: writer returned no verified result; the card must not be used",
                           job.DevicePath)));
  }

  status->emit(
      {.Kind = "ok", .Bytes = result->Bytes, .Chunks = result->Chunks, .SHA256 = result->SHA256});
  consoleLine(console, exitOK,
              fmt::format("wrote and verified {} bytes to {} (sha256 {})", result->Bytes,
                          job.DevicePath, result->SHA256));
  return exitOK;
}

int runElevated(const std::string& planPath, std::ostream& console, const deps& d,
                const support::Context& interrupted) {
  return runElevatedWith(planPath, console, d, writer::Write, interrupted);
}

}  // namespace kelvane::app
