#include "app/front/views.h"

#include <fmt/format.h>

namespace kelvane::app {

view startView(std::string title, int step, const std::string& base, const support::Error& keyErr) {
  view v;
  v.Title = std::move(title);
  v.Base = base;
  if (step != 0) {
    for (int i = 1; i <= static_cast<int>(stepNames.size()); ++i) {
      std::string state = i < step ? "done" : i == step ? "current" : "";
      v.Steps.push_back({i, stepNames[i - 1], std::move(state)});
    }
  }
  if (keyErr)
    v.KeyWarning = keyErr->message();
  return v;
}

cardView devView(const disk::Device& device) {
  cardView card;
  card.Path = device.Path;
  card.Model = device.Model;
  card.Bus = device.Bus;
  card.Size = device.Size;
  card.Human = humanSize(device.Size);
  card.Mounted = fmt::format("{}", fmt::join(device.MountPoints, ", "));
  if (!device.Model.empty())
    card.Confirm = device.ConfirmString();
  if (device.HasBootPartition) {
    card.BootNote = "This card already has a boot partition from an earlier image.";
  }
  return card;
}

std::optional<imageView> imgView(const imageState* state) {
  if (!state)
    return std::nullopt;
  imageView image;
  image.Name = state->Name;
  image.Path = state->Path;
  image.Uploaded = !state->UploadDir.empty();
  if (const auto& v = state->V) {
    image.Verified = true;
    image.Size = v->Size;
    image.Human = humanSize(v->Size);
    image.SHA256 = v->SHA256;
    image.Format = v->SignatureFormat;
    image.KeyID = v->KeyID;
    image.Trusted = v->TrustedComment;
    image.Manifest = v->ManifestHash();
  }
  return image;
}

progressInfo progressView(const std::string& stage, const writer::Progress& progress,
                          bool cancelling) {
  progressInfo info;
  info.Verify = progress.Phase == writer::Phase::verify;
  info.Done = progress.Done;
  info.Total = progress.Total;
  info.DoneMiB = progress.Done >> 20;
  info.TotMiB = progress.Total >> 20;
  info.Cancelling = cancelling;
  if (stage == "permission") {
    info.PhaseName = "Waiting for permission";
    info.Note =
        "Answer the permission prompt to start writing. If you decline it, nothing is written.";
  } else if (stage == "check") {
    info.PhaseName = "Checking the card and image again";
    info.Note =
        "The writer checks the card, the checksum and the signature once more before it erases "
        "anything.";
  } else if (info.Verify) {
    info.PhaseN = 2;
    info.PhaseName = "Reading back and comparing";
  } else {
    info.PhaseN = 1;
    info.PhaseName = "Writing the card";
  }
  if (progress.Total > 0)
    info.Percent = static_cast<int>(progress.Done * 100 / progress.Total);
  return info;
}

std::string humanSize(std::int64_t n) {
  // fmt rounds the exact binary value, ties to even, the same on every platform (unlike the
  // C libraries' printf).
  auto inUnit = [n](double unit, const char* name) {
    return fmt::format("{:.1f} {}", static_cast<double>(n) / unit, name);
  };
  if (n >= 1000000000000)
    return inUnit(1e12, "TB");
  if (n >= 1000000000)
    return inUnit(1e9, "GB");
  if (n < 1000000)
    return fmt::format("{} bytes", n);
  return inUnit(1e6, "MB");
}

}  // namespace kelvane::app
