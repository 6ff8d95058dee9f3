// The data of one rendered page and the functions that turn the system's records into it. Field
// names are capitalised because the templates read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "disk/device.h"
#include "writer/write.h"

namespace kelvane::app {

// One entry of the step bar.
struct stepView {
  int N = 0;  // position from 1
  std::string Name;
  std::string Class;  // "done", "current" or empty
};

// One disk as shown.
struct cardView {
  std::string Path;
  std::string Model;
  std::string Bus;
  std::string Human;    // the size for people
  std::string Mounted;  // drive letters, joined
  std::string Confirm;  // the text to type; empty when the card has no model
  std::string BootNote;
  std::int64_t Size = 0;  // exact, in bytes
  bool Selected = false;
};

// The chosen image as shown.
struct imageView {
  std::string Name;
  std::string Path;
  bool Uploaded = false;
  bool Verified = false;
  std::int64_t Size = 0;
  std::string Human;
  std::string SHA256;
  std::string Format;    // of the signature
  std::string KeyID;     // of the signature
  std::string Trusted;   // the signature's trusted comment
  std::string Manifest;  // the manifest hash
};

// The figures and texts of the progress page.
struct progressInfo {
  bool Verify = false;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t DoneMiB = 0;
  std::int64_t TotMiB = 0;
  int Percent = 0;
  bool Cancelling = false;
  int PhaseN = 0;  // 0 before writing, 1 writing, 2 reading back
  std::string PhaseName;
  std::string Note;
};

// A verified write as shown.
struct resultView {
  std::int64_t Bytes = 0;
  int Chunks = 0;
  std::string SHA256;    // of what was read back
  std::string Expected;  // the image's verified SHA-256
  std::string Manifest;
  std::string Human;
};

struct view {
  std::string Title;
  std::string Base;             // the session prefix every address in the page starts with
  std::vector<stepView> Steps;  // empty: no step bar
  bool Refresh = false;         // reload the page every second
  std::string KeyWarning;
  std::string Refusal;  // the refusal banner's message; empty for none
  std::string RefusalTitle;
  bool Refused = false;
  std::string Command;
  std::string ElevationNote;
  std::string EnumErr;
  std::vector<cardView> Cards;
  std::optional<cardView> Dev;
  std::optional<imageView> Image;
  std::string PathDefault;
  std::string SHADefault;
  std::optional<progressInfo> Progress;
  std::optional<resultView> Result;
};

// The step bar's names, in order.
inline const std::vector<std::string> stepNames = {"Card", "Image", "Confirm", "Write", "Done"};

// The start of a page's view: title, prefix, the step bar with `step` current (0: none) and the
// key warning when the program has no usable release key.
view startView(std::string title, int step, const std::string& base, const support::Error& keyErr);

cardView devView(const disk::Device& device);
std::optional<imageView> imgView(const imageState* state);
progressInfo progressView(const std::string& stage, const writer::Progress& progress,
                          bool cancelling);

// A byte count for people, in decimal units with one digit after the point: "999999 bytes",
// "1.0 MB", "31.9 GB", "1.0 TB". The same text on every platform.
std::string humanSize(std::int64_t n);

}  // namespace kelvane::app
