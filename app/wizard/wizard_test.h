// The wizard under test: the real app and HTTP server on the loopback, with a disk list the test
// changes between requests, the real image verification against a key made for the test run,
// and an elevator that plays a scripted run of the elevated writer into the job directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app/elevated/elevate.h"
#include "app/elevated/plan.h"
#include "app/elevated/status.h"
#include "app/front/server.h"
#include "disk/device.h"
#include "image/signing_test.h"
#include "image/verify.h"
#include "support/error.h"

namespace kelvane::app::testing {

// A disk list that the test changes between requests.
class fakeDisks : public disk::Enumerator {
 public:
  void set(std::vector<disk::Device> devices);
  void failWith(support::Error err);
  support::Result<std::vector<disk::Device>> All() override;

 private:
  std::mutex mutex_;
  std::vector<disk::Device> devices_;
  support::Error err_;
};

// The computer's own disk, which every trustworthy list holds.
disk::Device systemDisk();
// Whether a page holds a text.
bool contains(const std::string& page, std::string_view text);

// A card reader's card: "\\.\PhysicalDrive<n>", model "<model>", `size` bytes.
disk::Device card(int n, std::string model, std::int64_t size);

// One step of a scripted elevated run.
struct writerStep {
  std::vector<statusRecord> lines{};  // appended to the status file
  bool pauseAfter = false;            // then wait for the test's advance()
};

// What the elevator returns at the end of a script.
struct writerExit {
  int code = 0;
  support::Error err{};
};

// Plays the script of the next run into the job directory of the plan it is given.
class fakeElevator {
 public:
  void script(std::vector<writerStep> steps, writerExit exit);
  elevation run(const std::string& planPath, const plan& p);
  // Lets a paused run go on to its next pause (or its end) and waits until it is there.
  void advance();
  // Waits until the run is at its next pause (or its end).
  void awaitPause();
  // Lets the run go to its end.
  void finish();

  int runs() const;
  plan lastPlan() const;
  std::string lastPlanPath() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<writerStep> steps_;
  writerExit exit_;
  int allowed_ = 0;  // pauses the test has let go
  int reached_ = 0;  // pauses the run has come to
  int runs_ = 0;
  plan last_;
  std::string lastPath_;
};

struct answer {
  int status = 0;
  std::string body;
  std::string location;  // the redirect target after the session prefix
};

// A browser of the app's pages: keeps the session cookie and sends the app's origin.
class browser {
 public:
  browser(int port, std::string base);
  // Opens the start address, which hands out the session cookie.
  void open();
  answer get(const std::string& path);
  // A page that stays open: what came until it had `updates` updates (then the browser leaves)
  // or until it ended.
  answer getLive(const std::string& path, int updates = 1);
  answer post(const std::string& path, const httplib::Params& fields);
  answer upload(const std::string& path, const httplib::MultipartFormDataItems& parts);
  answer send(const std::string& path, const std::string& body, const std::string& contentType);

 private:
  answer done(const httplib::Result& result);
  httplib::Headers headers() const;

  httplib::Client client_;
  std::string base_;
  std::string origin_;
  std::string cookie_;
};

// Text as the pages show it, escaped for HTML.
std::string html(std::string_view text);

class wizardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A new image of `size` random bytes, signed with the release key as NAME.minisig beside it.
  struct signedImage {
    std::string path;
    std::string sha256;
    std::string signature;
  };
  signedImage makeImage(const std::string& name, std::int64_t size);

  // The card step's choice; expects the redirect to the image step.
  void chooseCard(const std::string& path);
  // The image step with a typed path; expects the verified panel.
  void chooseImage(const signedImage& image);
  // The image page once the check that the answer to POST "/image" started has ended; any other
  // answer unchanged.
  answer settle(const answer& posted);
  // Waits until no image is being checked and the check's page sends on to the image page.
  void awaitCheck();
  // The default card chosen and a new "tarrowind.img" of `size` bytes verified for it: where the
  // later steps start.
  signedImage chooseCardAndImage(std::int64_t size);
  // Confirms the card; expects the redirect to the progress page.
  void confirmCard(const disk::Device& device);
  // Waits until the job has finished and the progress page sends on to the result.
  void awaitResult();

  // Directories in the upload root whose names begin with `prefix`.
  std::vector<std::string> dirsIn(const std::string& prefix) const;

  static inline std::unique_ptr<image::fixture::TempDir> keys_;
  static inline std::unique_ptr<image::fixture::MinisignKey> releaseKey_;

  std::unique_ptr<image::fixture::TempDir> files_;
  std::string uploadRoot_;
  std::shared_ptr<fakeDisks> disks_;
  std::shared_ptr<fakeElevator> elevator_;
  std::atomic<int> verifications_ = 0;
  // Runs before each verification reads the image, on the check's own task.
  std::function<void(const image::ReadWatch&)> beforeVerify_;
  support::Context ctx_;
  std::shared_ptr<app> app_;
  std::unique_ptr<httpServer> server_;
  std::thread serving_;
  std::unique_ptr<browser> browser_;

  // The default card and the app, ready after SetUp.
  disk::Device card_ = card(2, "SD Reader", 64 << 20);
  void start();
};

}  // namespace kelvane::app::testing
