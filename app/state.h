// The wizard state the app keeps between requests: the chosen image and the current or last write
// job. Both are guarded by the app's `mu`; the wizard steps create and change them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "disk/device.h"
#include "image/verify.h"
#include "support/error.h"
#include "writer/write.h"

namespace kelvane::app {

class elevatedJob;

// The chosen image and its verification. A stored state is never changed: a new choice builds a
// new record and replaces the app's reference.
struct imageState {
  std::string Path;  // the image that is verified and written: the cleaned typed path or the upload
  std::string Name;  // the file name shown to the user
  std::string SigPath;    // empty: the verifier looks beside the image
  std::string UploadDir;  // the directory of this state's uploads; empty when nothing was uploaded
  std::string SHAInput;   // the checksum exactly as typed
  image::VerifiedPtr V;   // null when verification failed
};

// The current or last write.
struct job {
  disk::Device dev;  // the card being written, as the write guards saw it last
  imageState img;    // the image state at the time of confirmation
  image::VerifiedPtr v;
  std::function<void()> cancel;       // ends the job's context
  std::shared_ptr<elevatedJob> ej;    // the job directory and its status tail
  std::string stage = "permission";   // "permission", "check", then the writer's phase
  writer::Progress progress;          // the latest report with a total
  bool cancelling = false;            // the user pressed "Cancel"
  bool finished = false;              // the writer has returned and the outcome is recorded
  std::optional<writer::Result> res;  // the verified result
  support::Error err;                 // why the job ended without a verified result
  bool refused = false;               // the job ended before the card was touched
};

}  // namespace kelvane::app
