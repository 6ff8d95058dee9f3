// The data of one rendered page and the functions that turn the system's records into it. Field
// names are capitalised because the templates read them.
#pragma once

#include <chrono>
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
  std::string Class;  // "done", "current", "failed" or empty
};

// One disk as shown.
struct cardView {
  std::string Path{};
  std::string Model{};
  std::string Bus{};        // as people know it: "SD card slot", "USB"
  std::string Human{};      // the size for people
  std::string Mounted{};    // drive letters, joined
  std::string MountNote{};  // mounts that the writer takes away itself, and that it will
  std::string
      Unavailable{};      // why the card cannot be chosen now, and what to do; empty when it can
  std::string Confirm{};  // the text to type; empty when the card has no model
  std::string BootNote{};
  std::int64_t Size = 0;  // exact, in bytes
  bool Selected = false;
  bool New = false;  // not in the list the card page showed before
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
  // A compressed image: Size, Human and SHA256 are of the file as shipped; Packed says both
  // sizes, as in "xz-compressed, 412 MB; 3.9 GB when written".
  bool Compressed = false;
  std::string Packed{};
  std::int64_t WrittenSize = 0;
  std::string WrittenSHA256{};
};

// How far a task that goes through bytes has come, how fast it goes and how long it takes.
struct paceView {
  int Percent = 0;  // whole per cent, rounded down
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Speed{};    // "12.3 MB/s" over the last seconds; empty until it can be measured
  std::string Elapsed{};  // since the task started: "12 s", "1 min 05 s", "1 h 02 min"
  std::string Left{};     // the time still needed at that speed; empty when unknown
  bool Estimate = false;  // Left prices a part at another part's speed
};

// The figures and texts of the progress page. The percentage runs over the write and the
// read-back together.
struct progressInfo {
  bool Verify = false;
  bool Cancelling = false;
  int PhaseN = 0;  // 0 before writing, 1 writing, 2 reading back
  std::string PhaseName{};
  std::string Note{};
  std::string DoneHuman{};    // of this part: written, or read back and compared
  std::string TotalHuman{};   // the image's size
  int PartPercent = 0;        // of this part, or of the writer's check of the image
  bool CheckFigures = false;  // the writer's check of the image reports how far it is
  paceView Pace{};            // Percent: of the whole job; Speed: of this part
};

// The figures and texts of the page that follows an image check.
struct verifyInfo {
  std::string Name{};  // the image's file name
  bool Cancelling = false;
  std::string DoneHuman{};
  std::string TotalHuman{};
  paceView Pace{};
};

// A verified write as shown.
struct resultView {
  std::int64_t Bytes = 0;
  int Chunks = 0;
  std::string SHA256;     // of what was read back
  std::string Expected;   // the image's verified SHA-256 as written
  std::string Shipped{};  // of a compressed image: the SHA-256 of the file as shipped
  std::string Manifest;
  std::string Human;
  std::string Took{};      // how long the writer worked: "44 s"
  std::string Speed{};     // the image's size over that time: "6.1 MB/s"; empty when too quick
  int Session = 0;         // cards written and verified in this session
  bool Ejectable = false;  // the program can let the card go itself: an Eject button
  bool Ejected = false;    // and it has
};

struct view {
  std::string Title;
  std::string Base;             // the session prefix every address in the page starts with
  std::vector<stepView> Steps;  // empty: no step bar
  std::string KeyWarning;
  std::string Refusal;  // the refusal's own message, shown folded; empty for no refusal
  std::string RefusalTitle;
  std::string Lead;   // the refusal in a plain sentence that says what to do
  std::string Field;  // the id of the form field the refusal is about; empty for none
  // Every field that needs the user, with its own sentence, when the refusal is about several.
  std::vector<std::pair<std::string, std::string>> Fields;
  bool Outcome = false;  // the page is itself the report of a failure: no banner above it
  bool Refused = false;
  std::string Command;
  std::string ElevationNote;
  std::string EnumErr;
  std::vector<cardView> Cards;
  std::optional<cardView> Dev;
  std::optional<imageView> Image;
  std::string PathDefault;
  std::string SHADefault;
  bool ByPath = false;       // image page: the typed path is the chosen source, not an upload
  bool ImageChosen = false;  // image page: a verified image that fits the card is chosen
  std::string Typed;         // confirm page: the text typed before a refusal, kept in its field
  bool Finished = false;     // live page update: the task has ended, the browser moves on
  bool NewPhase = false;     // live page update: the phase changed since the last update
  std::optional<progressInfo> Progress;
  std::optional<verifyInfo> Check;
  std::optional<resultView> Result;
};

// The step bar's names, in order.
inline const std::vector<std::string> stepNames = {"Card", "Image", "Confirm", "Write", "Done"};

// The start of a page's view: title, prefix, the step bar with `step` current (0: none) and the
// key warning when the program has no usable release key.
view startView(std::string title, int step, const std::string& base, const support::Error& keyErr);
// Marks the current step of the bar as failed: the page reports that this step did not succeed.
void markFailed(view& v);

// A refusal's lead, the field it is about and its own message in the page's view.
void showRefusal(view& v, const refusal& r, std::string title);
// The name of a form field, for the link from a refusal to it.
std::string fieldLabel(const std::string& field);

// The bus as people know it: "SD card slot", "USB"; others in capitals; empty stays empty.
std::string busName(const std::string& bus);

cardView devView(const disk::Device& device);
std::optional<imageView> imgView(const imageState* state);
progressInfo progressView(const std::string& stage, const writer::Progress& progress,
                          bool cancelling, paceView pace);

// Adds the sample of `done` bytes of `part` at `at`; a new part starts its samples afresh.
void samplePart(partSamples& p, const std::string& part, std::int64_t at, std::int64_t done);

// The figures of a write job: the percentage over the whole job (`furthest` of twice the image's
// `total` bytes), the current part's speed, and the time left with each part priced at its own
// speed; until the read-back has a speed of its own, at the write's, as an estimate.
paceView jobPace(const std::string& stage, const writer::Progress& progress, std::int64_t furthest,
                 std::int64_t started, std::int64_t now, const partSamples& pace);

// How many bytes of a write's two parts (write, then read back) are done: the written bytes, then
// the image size and the bytes read back. The permission and check stages count as none.
std::int64_t overallDone(const std::string& stage, const writer::Progress& progress);

// Bytes a second over the samples; 0 when that cannot be measured yet.
double rateOf(const std::vector<progressSample>& recent);

// The samples kept for the speed: the last `speedWindow` before the newest.
inline constexpr std::chrono::seconds speedWindow{5};
// Adds a sample taken at `at` and drops those the speed no longer needs.
void addSample(std::vector<progressSample>& recent, std::int64_t at, std::int64_t done);
// The figures of `done` of `total` bytes at `now`, for a task that began at `started`; the speed
// as the samples show it.
paceView paceOf(std::int64_t done, std::int64_t total, std::int64_t started, std::int64_t now,
                const std::vector<progressSample>& recent);

// The speed of `bytes` in `nanos` nanoseconds: "6.1 MB/s"; empty under a tenth of a second.
std::string speedOf(std::int64_t bytes, std::int64_t nanos);

// A duration for people: "12 s", "1 min 05 s", "1 h 02 min".
std::string durationText(std::chrono::seconds d);

// A byte count for people, in decimal units with one digit after the point: "999999 bytes",
// "1.0 MB", "31.9 GB", "1.0 TB". The same text on every platform.
std::string humanSize(std::int64_t n);

// A byte count in round figures, for sentences: "105 MB", "1.2 GB", "64 GB"; one digit after the
// point below 10 units, none above; "512 bytes" below a MB.
std::string roughSize(std::int64_t n);

}  // namespace kelvane::app
