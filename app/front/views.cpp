/*
 * Turns device, image and progress records into the texts and figures that a page shows. For a
 * running write, samplePart collects timed byte counts, addSample trims them to a short window,
 * rateOf derives a speed from them, and jobPace combines that with the percentage of the whole
 * job. Throughout, a rate of 0 means that no speed is known, and the texts that depend on it stay
 * empty or use another part's rate. Apart from the constant lookup tables no state is kept here:
 * the samples belong to the caller, who must add them in order of time.
 */
#include "app/front/views.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::app {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
// A speed measured over less than this jumps about too much to show.
constexpr std::int64_t shortestSpan = nanosPerSecond;

// A speed in the units of the sizes, but in MB/s below a MB/s too: "518471 bytes/s" reads badly.
std::string speedText(double perSecond) {
  if (perSecond >= 1e9)
    return humanSize(static_cast<std::int64_t>(perSecond)) + "/s";
  // Anything lower would be rounded to "0.0 MB/s", which looks like a standstill.
  if (perSecond < 0.05e6)
    return "under 0.1 MB/s";
  return fmt::format("{:.1f} MB/s", perSecond / 1e6);
}

}  // namespace

view startView(std::string title, int step, const std::string& base, const support::Error& keyErr) {
  view v;
  v.Title = std::move(title);
  v.Base = base;
  if (step != 0) {
    // Steps count from 1 while stepNames is indexed from 0. With step 3, entries 1 and 2 are
    // "done", 3 is "current", and 4 and 5 get an empty class.
    for (int i = 1; i <= static_cast<int>(stepNames.size()); ++i) {
      std::string state = i < step ? "done" : i == step ? "current" : "";
      v.Steps.push_back({i, stepNames[i - 1], std::move(state)});
    }
  }
  if (keyErr)
    v.KeyWarning = keyErr->message();
  return v;
}

// Relies on startView having set a current step; with an empty bar, or on a second call, it
// changes nothing.
void markFailed(view& v) {
  for (auto& step : v.Steps) {
    if (step.Class == "current")
      step.Class = "failed";
  }
}

// Overwrites all five refusal fields, so nothing of an earlier refusal remains in the view.
void showRefusal(view& v, const refusal& r, std::string title) {
  v.RefusalTitle = std::move(title);
  v.Refusal = r.text;
  v.Lead = r.lead;
  v.Field = r.field;
  v.Fields = r.more;
}

std::string fieldLabel(const std::string& field) {
  static const std::map<std::string, std::string> labels = {
      {"device", "the list of cards"},     {"image", "the image file"},
      {"signature", "the signature file"}, {"path", "the image path"},
      {"sigpath", "the signature path"},   {"sha256", "the SHA-256 checksum"},
      {"confirm", "the confirmation"},
  };
  auto found = labels.find(field);
  return found == labels.end() ? "the field" : found->second;
}

std::string busName(const std::string& bus) {
  std::string lower = support::toLowerAscii(bus);
  if (lower == "sd" || lower == "mmc")
    return "SD card slot";
  if (lower == "usb")
    return "USB";
  // Only the letters a to z are changed, so the result does not depend on the locale.
  std::string upper = bus;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

cardView devView(const disk::Device& device) {
  cardView card;
  card.Path = device.Path;
  card.Model = device.Model;
  card.Bus = busName(device.Bus);
  card.Size = device.Size;
  card.Human = humanSize(device.Size);
  card.Mounted = fmt::format("{}", fmt::join(device.MountPoints, ", "));
  // A mounted card gets either the note or the reason it is unavailable, never both; an unmounted
  // one gets neither. Selected and New keep their defaults here and are left to the caller.
  if (!card.Mounted.empty() && device.UnmountedByWriter) {
    card.MountNote = fmt::format("mounted at {}; it will be unmounted for the write", card.Mounted);
  } else if (!card.Mounted.empty()) {
    card.Unavailable =
        fmt::format("In use: open at {}. Eject it first, then press Look again.", card.Mounted);
  }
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
  // Until the image is verified, only its name, path and upload flag are filled in, and the sizes
  // and hashes keep their defaults.
  if (const auto& v = state->V) {
    image.Verified = true;
    image.Size = v->Size;
    image.Human = humanSize(v->Size);
    image.SHA256 = v->SHA256;
    image.Format = v->SignatureFormat;
    image.KeyID = v->KeyID;
    image.Trusted = v->TrustedComment;
    image.Manifest = v->ManifestHash();
    image.Compressed = v->compressed();
    if (image.Compressed) {
      image.Packed = fmt::format("{}-compressed, {}; {} when written", v->Format, image.Human,
                                 humanSize(v->WrittenSize));
      image.WrittenSize = v->WrittenSize;
      image.WrittenSHA256 = v->WrittenSHA256;
    }
  }
  return image;
}

progressInfo progressView(const std::string& stage, const writer::Progress& progress,
                          bool cancelling, paceView pace) {
  progressInfo info;
  info.Verify = progress.Phase == writer::Phase::verify;
  info.Cancelling = cancelling;
  info.DoneHuman = humanSize(progress.Done);
  info.TotalHuman = humanSize(progress.Total);
  // A total of 0 leaves the percentage at 0 instead of dividing by it. The clamp holds the result
  // within 0 to 100 even when the count runs past the total.
  if (progress.Total > 0) {
    info.PartPercent = static_cast<int>(std::clamp<std::int64_t>(progress.Done, 0, progress.Total) *
                                        100 / progress.Total);
  }
  info.Pace = std::move(pace);
  // The stage decides first and the phase only afterwards: during permission and check PhaseN
  // stays 0, whatever phase the progress carries.
  if (stage == "permission") {
    info.PhaseName = "Waiting for permission";
    info.Note =
        "Answer the permission prompt to start writing. If you decline it, nothing is written.";
  } else if (stage == "check") {
    info.PhaseName = "Checking the card and image again";
    info.CheckFigures = progress.Done > 0;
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
  return info;
}

std::int64_t overallDone(const std::string& stage, const writer::Progress& progress) {
  if (stage == "permission" || stage == "check")
    return 0;
  // With an image of 100 bytes and 30 of them read back this gives 130, to be measured against
  // twice the image size.
  return progress.Phase == writer::Phase::verify ? progress.Total + progress.Done : progress.Done;
}

void addSample(std::vector<progressSample>& recent, std::int64_t at, std::int64_t done) {
  recent.push_back({at, done});
  const std::int64_t window = std::chrono::nanoseconds(speedWindow).count();
  // The newest sample older than the window stays: the speed is measured from there.
  auto first = std::find_if(recent.begin(), recent.end(),
                            [&](const progressSample& s) { return s.at >= at - window; });
  if (first != recent.begin())
    recent.erase(recent.begin(), std::prev(first));
}

double rateOf(const std::vector<progressSample>& recent) {
  if (recent.empty())
    return 0;
  const progressSample& from = recent.front();
  std::int64_t span = recent.back().at - from.at;
  std::int64_t moved = recent.back().done - from.done;
  if (span < shortestSpan || moved <= 0)
    return 0;
  // The conversion to double comes before the multiplication, which in 64-bit integers would
  // overflow from about 9.2 GB moved.
  return static_cast<double>(moved) * nanosPerSecond / static_cast<double>(span);
}

namespace {

// Rounds up, so that a remaining 0.2 s reads "1 s" and "0 s" appears only when nothing is left.
std::string secondsText(double seconds) {
  return durationText(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(seconds))));
}

}  // namespace

paceView paceOf(std::int64_t done, std::int64_t total, std::int64_t started, std::int64_t now,
                const std::vector<progressSample>& recent) {
  paceView pace;
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined.
  pace.Done = std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0));
  pace.Total = total;
  if (total > 0)
    pace.Percent = static_cast<int>(pace.Done * 100 / total);
  pace.Elapsed = durationText(std::chrono::seconds((now - started) / nanosPerSecond));
  double perSecond = rateOf(recent);
  if (perSecond <= 0)
    return pace;
  pace.Speed = speedText(perSecond);
  pace.Left = secondsText(static_cast<double>(total - pace.Done) / perSecond);
  return pace;
}

void samplePart(partSamples& p, const std::string& part, std::int64_t at, std::int64_t done) {
  if (part != p.part) {
    // Runs before the samples are cleared, because it needs the last one of the write. The rate is
    // the average over the whole write, measured from `first`, which the trimming of `recent` does
    // not touch: 600 MB in 60 s gives 10 MB/s. The comparison of times rules out a division by
    // zero.
    if (p.part == "write" && !p.recent.empty() && p.recent.back().at > p.first.at) {
      p.writeRate = static_cast<double>(p.recent.back().done - p.first.done) * nanosPerSecond /
                    static_cast<double>(p.recent.back().at - p.first.at);
    }
    p.part = part;
    p.recent.clear();
    p.first = {at, done};
  }
  addSample(p.recent, at, done);
}

paceView jobPace(const std::string& stage, const writer::Progress& progress, std::int64_t furthest,
                 std::int64_t started, std::int64_t now, const partSamples& pace) {
  const std::int64_t total = progress.Total;
  // The total is doubled because the job goes through the image twice. The empty sample list makes
  // paceOf leave Speed and Left empty, to be filled in below.
  paceView whole = paceOf(furthest, 2 * total, started, now, {});
  if (stage != "write" && stage != "verify")
    return whole;
  // Samples of another part say nothing about this one, so the part name given to samplePart must
  // be the same string as the stage.
  double rate = pace.part == stage ? rateOf(pace.recent) : 0;
  if (rate > 0)
    whole.Speed = speedText(rate);
  double left = static_cast<double>(std::max<std::int64_t>(total - progress.Done, 0));
  // With 400 of 1000 MB written at 10 MB/s, 60 s remain for the write and 100 s for the read-back,
  // shown as "2 min 40 s".
  if (stage == "write" && rate > 0) {
    // The read-back has no speed of its own yet: it is priced at the write's.
    whole.Left = secondsText(left / rate + static_cast<double>(total) / rate);
    whole.Estimate = true;
  } else if (stage == "verify" && rate > 0) {
    whole.Left = secondsText(left / rate);
  } else if (stage == "verify" && pace.writeRate > 0) {
    whole.Left = secondsText(left / pace.writeRate);
    whole.Estimate = true;
  }
  return whole;
}

std::string speedOf(std::int64_t bytes, std::int64_t nanos) {
  // This also keeps a span of zero out of the division.
  if (nanos < nanosPerSecond / 10)
    return "";
  return speedText(static_cast<double>(bytes) * nanosPerSecond / static_cast<double>(nanos));
}

std::string durationText(std::chrono::seconds d) {
  std::int64_t s = std::max<std::int64_t>(d.count(), 0);
  if (s < 60)
    return fmt::format("{} s", s);
  if (s < 3600)
    return fmt::format("{} min {:02} s", s / 60, s % 60);
  // From an hour up the seconds are cut off, not rounded: 3725 s leaves 125 s after the hour,
  // which gives "1 h 02 min".
  return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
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

std::string roughSize(std::int64_t n) {
  if (n < 1000000)
    return fmt::format("{} bytes", n);
  // Ordered from the largest down, because the first unit that yields at least 1 is taken.
  static const std::pair<double, const char*> units[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}};
  for (auto [unit, name] : units) {
    double value = static_cast<double>(n) / unit;
    if (value < 1)
      continue;
    // From 9.95 one digit would round to "10.0", so the whole-number form takes over there. A
    // trailing ".0" is cut below, which turns "2.0" into "2".
    std::string text = value < 9.95 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
    if (text.ends_with(".0"))
      text.resize(text.size() - 2);
    return text + " " + name;
  }
  return fmt::format("{} bytes", n);
}

}  // namespace kelvane::app
