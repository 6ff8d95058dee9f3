// The write wizard's steps share their state through the app; these are the parts that one step
// uses of another, and the pieces each step is built from. The steps' request handlers are
// methods of `app`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/app.h"
#include "app/elevated/plan.h"
#include "app/front/server.h"
#include "app/state.h"
#include "disk/device.h"
#include "image/verify.h"
#include "support/context.h"
#include "support/error.h"
#include "support/files.h"
#include "writer/write.h"

namespace kelvane::app {

// Every step refuses to change anything with this while a card is being written.
inline constexpr std::string_view busyText =
    "a card is being written; wait for it to finish or cancel it first";
// The confirm step refuses with this while an image is being checked.
inline constexpr std::string_view checkingText =
    "an image is being checked; wait for it to finish or cancel it first";

// What the pages tell people about a refusal: a plain sentence that says what to do, and the
// form field it is about. The message is the cause's, unchanged.
class adviceError : public support::ErrorValue {
 public:
  adviceError(support::Error cause, std::string field, std::string lead)
      : Field(std::move(field)), Lead(std::move(lead)), cause_(std::move(cause)) {}
  std::string message() const override { return cause_->message(); }
  std::vector<support::Error> causes() const override { return {cause_}; }

  std::string Field;  // the id of the form field; empty when it is about none
  std::string Lead;

 private:
  support::Error cause_;
};
support::Error advise(support::Error cause, std::string field, std::string lead);

// The refusal that the pages show for `err`: the advice it carries, or the advice for its kind
// (a wrong checksum, a signature problem, a refused disk or image, a wrong confirmation), or
// `fallback`. The program's own temporary paths are taken out of its text: the image of `state`
// shows as its file name, anything else below `uploadRoot` as a temporary file.
refusal refusalOf(const support::Error& err, const std::string& fallback, const imageState* state,
                  const std::string& uploadRoot);

// `text` without the program's temporary paths, as refusalOf shows it.
std::string shownText(std::string text, const imageState* state, const std::string& uploadRoot);

// Copies of the selected card and the chosen image, taken under the app's lock: later changes to
// the app do not reach them.
struct selected {
  std::optional<disk::Device> dev;
  std::optional<imageState> img;
};
selected selection(const app& a);
// A card is chosen and a verified image that fits it.
bool imageFits(const selected& s);

// The app has a write job that has not finished.
bool running(const app& a);
// The app is checking an image.
bool checking(const app& a);

// The refusal of every step while a card is being written.
support::Error busyError();

// Card step: the card page with a fresh list of the eligible cards, answered with `status`,
// with the refusal of `err` (none: no banner).
void renderCards(app& a, httplib::Response& w, int status, const support::Error& err);

// Image step.

// What the image page says of a refusal that has no advice of its own.
inline constexpr std::string_view imageFallback =
    "The image could not be verified. The details say why; choose the image again.";

// The largest multipart body of the image form, and of each of its text fields.
inline constexpr std::int64_t uploadBodyLimit = std::int64_t{256} << 30;
inline constexpr std::size_t uploadFieldLimit = 8192;

// What the image form asked for. `uploadDir` is set whenever an upload directory was made, even
// together with `err`, so that the caller can remove it.
struct imageForm {
  std::string path{};     // the image to verify: the cleaned typed path or the stored upload
  std::string name{};     // shown to the user
  std::string sigPath{};  // empty: beside the image
  std::string sigName{};  // the uploaded signature's file name
  std::string sha256{};   // as sent
  bool byPath = false;    // the form's choice of source was the typed path
  std::string uploadDir{};
  support::Error err{};
};
imageForm readImageForm(const app& a, const request& r);

// Writes one uploaded file through a buffer into a file that saveFile created.
class uploadSink {
 public:
  uploadSink(uploadSink&&) = default;
  uploadSink& operator=(uploadSink&&) = default;
  support::Error write(std::string_view data);
  // Writes what is buffered and closes the file.
  support::Error close();

 private:
  friend support::Result<uploadSink> saveFile(const std::string& path);
  explicit uploadSink(support::File file);
  support::File file_;
  std::string buffer_;
};

// Creates `path` new, for writing only and readable by its owner alone; the upload's bytes then
// go through the sink.
support::Result<uploadSink> saveFile(const std::string& path);

// The text without white space around it and without one pair of matching quotes around that
// (a path copied from the Windows Explorer comes in double quotes).
std::string cleanPath(std::string_view text);

// The checksum out of what was pasted: the text itself, or the checksum of a line as sha256sum
// prints it ("HASH  NAME", "HASH *NAME") or as BSD tools do ("SHA256 (NAME) = HASH").
std::string checksumText(std::string_view pasted);

// What needs no reading of the image: the typed checksum, the file, its fit on the card and a
// usable release key. The normalised checksum and the file's size, or the refusal.
struct imageFacts {
  std::string sha256;
  std::int64_t size = 0;
};
support::Result<imageFacts> precheckImage(const app& a, const imageState& state,
                                          const disk::Device& card);

// precheckImage, then the image's checksum and signature (which reads the whole image, as
// `watch` follows), then its fit once more.
support::Result<image::VerifiedPtr> verifyImage(const app& a, const imageState& state,
                                                const disk::Device& card,
                                                const image::ReadWatch& watch = {});

// With the app's lock held: makes `chosen` the app's image (`stored`), unless a write has
// started meanwhile. Returns the upload directory that is no longer needed, to be removed once
// the lock is released: the replaced image's, or `chosen`'s own when it was not stored.
std::string swapImageLocked(app& a, const imageState& chosen, bool& stored);

// Unless an image is being checked already, starts checking `chosen` (of `size` bytes) for the
// card on a task of its own, which makes it the app's image when it ends. False when a check
// was running or the app is stopping: nothing was started.
bool startCheck(app& a, const imageState& chosen, std::int64_t size, const disk::Device& card);

// The image page; without a card only its frame. A refusal shows in a banner and at its field.
void renderImage(const app& a, httplib::Response& w, int status,
                 const std::optional<disk::Device>& card, const imageState* state,
                 const std::optional<refusal>& refused);

// Confirm step.

// A write that passed every guard: built only by writeGuards.
struct confirmedWrite {
  writer::Job job;   // the image as verified, on the card as enumerated just now
  disk::Device dev;  // the card as enumerated just now
  image::VerifiedPtr v;
  std::string confirm;  // exactly as typed
};

// The typed confirmation, then the card against a fresh enumeration: still there, the same
// card, writable now, and the image still fits.
support::Result<confirmedWrite> writeGuards(const deps& d, const imageState& state,
                                            const std::string& typed, const disk::Device& card);

// The confirm page; `typed` stays in the confirmation field.
void renderConfirm(const app& a, httplib::Response& w, int status, const imageState& state,
                   const support::Error& err, const disk::Device& card,
                   const std::string& typed = "");

// Job runner.

// The plan for the elevated writer, with absolute paths: it may start in another directory.
support::Result<plan> newPlan(const confirmedWrite& toWrite);

// Under the app's lock: refuses while a write or an image check runs, writes the plan into a new
// job directory, stores the job and starts its background task.
support::Error start(app& a, const confirmedWrite& toWrite, const imageState& state);

// Result step.

// The heading of a card that was written and read back.
inline constexpr std::string_view writtenTitle = "Card written and verified";

// What a write that ended without a verified result says: its heading, its plain sentence (which
// failure it was and what to do), and the title and text of its folded details; an empty
// details text leaves the error's own message there.
struct failureText {
  std::string heading;
  std::string lead;
  std::string detailsTitle;
  std::string details{};
};
// `cardSize` is the size the card reports.
failureText failureOf(const support::Error& err, bool refused, bool cancelled,
                      std::int64_t cardSize = 0);

}  // namespace kelvane::app
