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

// Copies of the selected card and the chosen image, taken under the app's lock: later changes to
// the app do not reach them.
struct selected {
  std::optional<disk::Device> dev;
  std::optional<imageState> img;
};
selected selection(const app& a);

// The app has a write job that has not finished.
bool running(const app& a);

// Card step: the card page with a fresh list of the eligible cards, answered with `status`; an
// empty refusal shows no banner.
void renderCards(const app& a, httplib::Response& w, int status, const std::string& refusal);

// Image step.

// The largest multipart body of the image form, and of each of its text fields.
inline constexpr std::int64_t uploadBodyLimit = std::int64_t{256} << 30;
inline constexpr std::size_t uploadFieldLimit = 8192;

// What the image form asked for. `uploadDir` is set whenever an upload directory was made, even
// together with `err`, so that the caller can remove it.
struct imageForm {
  std::string path{};     // the image to verify: the cleaned typed path or the stored upload
  std::string name{};     // shown to the user
  std::string sigPath{};  // empty: beside the image
  std::string sha256{};   // as sent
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

// Checks the typed checksum, the file and its fit on the card, then verifies the image's
// checksum and signature (which reads the whole image).
support::Result<image::VerifiedPtr> verifyImage(const app& a, const imageState& state,
                                                const disk::Device& card);

// The image page; without a card only its frame.
void renderImage(const app& a, httplib::Response& w, int status,
                 const std::optional<disk::Device>& card, const imageState* state,
                 const support::Error& err);

// Confirm step.

// A write that passed every guard: built only by writeGuards.
struct writeSpec {
  writer::Job job;   // the image as verified, on the card as enumerated just now
  disk::Device dev;  // the card as enumerated just now
  image::VerifiedPtr v;
  std::string confirm;  // exactly as typed
};

// The typed confirmation, then the card against a fresh enumeration: still there, the same
// card, writable now, and the image still fits.
support::Result<writeSpec> writeGuards(const app& a, const imageState& state,
                                       const std::string& typed, const disk::Device& card);

void renderConfirm(const app& a, httplib::Response& w, int status, const imageState& state,
                   const support::Error& err, const disk::Device& card);

// Job runner.

// The plan for the elevated writer, with absolute paths: it may start in another directory.
support::Result<plan> newPlan(const writeSpec& toWrite);

// Under the app's lock: refuses while a write runs, writes the plan into a new job directory,
// stores the job and starts its background task.
support::Error start(app& a, const writeSpec& toWrite, const imageState& state);

}  // namespace kelvane::app
