// The wizard state the app keeps between requests: the chosen image, the image check in progress
// and the current or last write job. All are guarded by the app's `mu`; the wizard steps create
// and change them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/device.h"
#include "image/verify.h"
#include "support/error.h"
#include "writer/write.h"

namespace kelvane::app {

class elevatedJob;

// A refusal as the pages show it: what happened and what to do, in a plain sentence; the form
// field it is about; and the program's own message, which the pages fold away for support.
struct refusal {
  std::string lead{};
  std::string field{};  // the id of the field; empty when the refusal is about no one field
  std::string text{};   // the error's message, without the program's own temporary paths
  // Further fields that need the user, each with its own sentence: the form asks for all at once.
  std::vector<std::pair<std::string, std::string>> more{};
};

// One look at a running task: when (Unix time in nanoseconds) and how many bytes were done.
struct progressSample {
  std::int64_t at = 0;
  std::int64_t done = 0;
};

// Where a job's current part (the writer's check, the write or the read-back) stands: its
// samples for the speed, and the write's average speed once the write has ended.
struct partSamples {
  std::string part;  // the stage the samples are of
  std::vector<progressSample> recent;
  progressSample first{};  // the part's first sample
  double writeRate = 0;    // bytes a second over the whole write; 0 until it ended
};

// The chosen image and its verification. A stored state is never changed: a new choice builds a
// new record and replaces the app's reference.
struct imageState {
  std::string Path{};       // the image that is verified and written: the typed path or the upload
  std::string Name{};       // the file name shown to the user
  std::string SigPath{};    // empty: the verifier looks beside the image
  std::string UploadDir{};  // the directory of this state's uploads; empty when none was uploaded
  std::string SHAInput{};   // the checksum exactly as typed
  std::string SigName{};    // the uploaded signature's file name; empty when none was uploaded
  bool ByPath = false;      // the user chose to type the image's path rather than upload it
  image::VerifiedPtr V{};   // null when verification failed
  std::optional<refusal> Refused{};  // why verification failed
};

// The check of a chosen image, which reads the whole image on a task of its own.
struct verification {
  imageState img;                // the image being checked; replaces the app's image at the end
  std::function<void()> cancel;  // ends the check's context
  std::int64_t started = 0;      // Unix time in nanoseconds
  std::int64_t done = 0;         // bytes read so far
  std::int64_t total = 0;        // the image's size
  std::vector<progressSample> recent;  // the last few seconds, for the speed
  bool cancelling = false;             // the user pressed "Cancel"
};

// The current or last write.
struct job {
  disk::Device dev;  // the card being written, as the write guards saw it last
  imageState img;    // the image state at the time of confirmation
  image::VerifiedPtr v;
  std::function<void()> cancel;      // ends the job's context
  std::shared_ptr<elevatedJob> ej;   // the job directory and its status tail
  std::int64_t started = 0;          // Unix time in nanoseconds
  std::int64_t writing = 0;          // when the writer was first seen at work; 0: not seen
  std::int64_t ended = 0;            // when the outcome was recorded
  std::string stage = "permission";  // "permission", "check", then the writer's phase
  writer::Progress progress;         // the latest report of the write or read-back with a total
  writer::Progress check;            // the latest report of the writer's check of the image
  std::int64_t furthest = 0;  // the most bytes done over the write and the read-back together
  partSamples pace;           // the current part's samples, for its speed
  bool cancelling = false;    // the user pressed "Cancel"
  bool finished = false;      // the writer has returned and the outcome is recorded
  std::optional<writer::Result> res;  // the verified result
  support::Error err;                 // why the job ended without a verified result
  bool refused = false;               // the job ended before the card was touched
  bool ejected = false;               // the written card was let go from the done page
  support::Error ejectErr;            // why the last try to let it go failed
};

}  // namespace kelvane::app
