/*
 * Drives the wizard over real HTTP against a server started inside the test, with only disk
 * enumeration and the elevated writer replaced by fakes; image verification stays real. The
 * fixture builds the app, serves it on a thread of its own and keeps a browser that carries the
 * session cookie and strips the session's base path from redirects. Checks and writes run in the
 * background, so helpers poll the live pages until a redirect marks the end. The scripted writer
 * shares counters with the test thread, which lets a test hold a write half way, look at the pages
 * and then let it continue.
 */
#include "app/wizard/wizard_test.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "image/key/test_key.h"
#include "support/files.h"
#include "support/secure.h"

namespace kelvane::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

}  // namespace

// Also clears an error left by failWith, so the next enumeration succeeds again.
void fakeDisks::set(std::vector<disk::Device> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  err_ = nullptr;
}

// The device list stays in place behind the error; a null `err` brings it back.
void fakeDisks::failWith(support::Error err) {
  std::lock_guard lock(mutex_);
  err_ = std::move(err);
}

support::Result<std::vector<disk::Device>> fakeDisks::All() {
  std::lock_guard lock(mutex_);
  if (err_)
    return support::fail(err_);
  return devices_;
}

bool contains(const std::string& page, std::string_view text) {
  return page.find(text) != std::string::npos;
}

disk::Device systemDisk() {
  disk::Device d;
  d.Path = "\\\\.\\PhysicalDrive0";
  d.Size = 512'110'190'592;
  d.Model = "Internal NVMe";
  d.Bus = "nvme";
  d.System = true;
  d.SystemBecause = "holds C:";
  d.MountPoints = {"C:"};
  return d;
}

// `n` becomes the drive number: 1 gives \\.\PhysicalDrive1. Zero would give the card the same path
// as systemDisk.
disk::Device card(int n, std::string model, std::int64_t size) {
  disk::Device d;
  d.Path = "\\\\.\\PhysicalDrive" + std::to_string(n);
  d.Size = size;
  d.Model = std::move(model);
  d.Bus = "usb";
  d.Removable = true;
  return d;
}

// Call this before the write is confirmed and never during a run: a paused run has released the
// mutex but is still iterating over steps_. Resetting both counters lets the new script start at
// its first stop; the run count and the last plan are kept.
void fakeElevator::script(std::vector<writerStep> steps, writerExit exit) {
  std::lock_guard lock(mutex_);
  steps_ = std::move(steps);
  exit_ = std::move(exit);
  allowed_ = reached_ = 0;
}

// Runs on the app's side of the write, while the test thread steers it. reached_ counts the stops
// the writer has come to and allowed_ those it may leave, so the writer is held exactly while
// reached_ > allowed_. The mutex is held throughout, except while waiting at a pause.
elevation fakeElevator::run(const std::string& planPath, const plan& p) {
  std::unique_lock lock(mutex_);
  ++runs_;
  last_ = p;
  lastPath_ = planPath;
  // The status file lies beside the plan in the job's directory, which is how the fake's lines get
  // back to the app.
  auto status = fs::path(support::toPath(planPath)).parent_path() / "status.jsonl";
  for (const auto& step : steps_) {
    {
      // Appending keeps the lines of earlier steps, and the inner scope closes the stream before a
      // pause, so everything the step reported is on disk while the writer is held.
      std::ofstream out(status, std::ios::binary | std::ios::app);
      for (const auto& line : step.lines)
        out << encodeStatus(line) << '\n';
    }
    if (step.pauseAfter) {
      ++reached_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return allowed_ >= reached_; });
    }
  }
  // Without this, an advance past the last pause would wait for ever. With one pause, reached_ is
  // 1 there; advance raises allowed_ to 1, the remaining steps run, and reached_ becomes 2, which
  // ends the wait.
  ++reached_;  // the end counts as the last stop
  changed_.notify_all();
  return {.code = exit_.code, .err = exit_.err};
}

// Releases one pause and returns once the writer is at its next stop or at its end. Call it once
// for each pause: after the end nothing raises reached_ again, and the wait would not return.
void fakeElevator::advance() {
  std::unique_lock lock(mutex_);
  ++allowed_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return reached_ > allowed_; });
}

void fakeElevator::awaitPause() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return reached_ > allowed_; });
}

// Lets every present and later pause pass, without waiting for the run to end. No awaitPause or
// advance may follow, because reached_ can no longer exceed allowed_.
void fakeElevator::finish() {
  std::lock_guard lock(mutex_);
  allowed_ = std::numeric_limits<int>::max();
  changed_.notify_all();
}

int fakeElevator::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

plan fakeElevator::lastPlan() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::string fakeElevator::lastPlanPath() const {
  std::lock_guard lock(mutex_);
  return lastPath_;
}

browser::browser(int port, std::string base)
    : client_("127.0.0.1", port),
      base_(std::move(base)),
      origin_("http://127.0.0.1:" + std::to_string(port)) {
  client_.set_read_timeout(60, 0);
}

// Must come before the other requests, which send the cookie obtained here. This one goes out
// without the common headers.
void browser::open() {
  auto result = client_.Get(base_ + "/");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  ASSERT_EQ(result->status, 303);
  std::string set = result->get_header_value("Set-Cookie");
  // Only the name=value part before the first semicolon is sent back; the attributes after it are
  // meant for the browser.
  cookie_ = set.substr(0, set.find(';'));
}

httplib::Headers browser::headers() const {
  return {{"Cookie", cookie_}, {"Origin", origin_}};
}

// A failed transfer becomes status -1 with the error as its body, so a test's status assertion
// fails and prints the reason. A redirect outside the base path leaves `location` empty.
answer browser::done(const httplib::Result& result) {
  if (!result)
    return {.status = -1, .body = httplib::to_string(result.error()), .location = ""};
  answer a{.status = result->status, .body = result->body, .location = ""};
  std::string location = result->get_header_value("Location");
  if (location.starts_with(base_))
    a.location = location.substr(base_.size());
  return a;
}

answer browser::get(const std::string& path) {
  return done(client_.Get(base_ + path, headers()));
}

// Reads a page that keeps streaming and hangs up after `updates` complete updates, or earlier if
// the server ends the response. The status and location are taken in the header callback because a
// cancelled request returns no response to read them from.
answer browser::getLive(const std::string& path, int updates) {
  constexpr std::string_view updateEnd = "<!--end of update-->";
  answer a;
  auto result = client_.Get(
      base_ + path, headers(),
      [&](const httplib::Response& response) {
        a.status = response.status;
        std::string location = response.get_header_value("Location");
        if (location.starts_with(base_))
          a.location = location.substr(base_.size());
        return true;
      },
      [&](const char* data, std::size_t size) {
        a.body.append(data, size);
        // The count starts over on the whole body for each chunk, since a marker may be split
        // between two chunks.
        int seen = 0;
        for (auto at = a.body.find(updateEnd); at != std::string::npos;
             at = a.body.find(updateEnd, at + 1))
          ++seen;
        return seen < updates;
      });
  // Returning false above makes the client report Canceled, which is the normal way out here and
  // not a failure.
  if (!result && result.error() != httplib::Error::Canceled)
    return {.status = -1, .body = httplib::to_string(result.error()), .location = ""};
  return a;
}

answer browser::post(const std::string& path, const httplib::Params& fields) {
  return done(client_.Post(base_ + path, headers(), fields));
}

answer browser::upload(const std::string& path, const httplib::MultipartFormDataItems& parts) {
  return done(client_.Post(base_ + path, headers(), parts));
}

answer browser::send(const std::string& path, const std::string& body,
                     const std::string& contentType) {
  return done(client_.Post(base_ + path, headers(), body, contentType));
}

// Tests escape a value this way before searching a page for it. Text that is already escaped is
// escaped again: &lt; becomes &amp;lt;.
std::string html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One key pair serves the whole suite, so it is generated once; its public half is installed
// process-wide, which lets the real verification accept images signed by makeImage.
void wizardTest::SetUpTestSuite() {
  keys_ = std::make_unique<image::fixture::TempDir>();
  releaseKey_ = std::make_unique<image::fixture::MinisignKey>(*keys_, "release");
  image::setTestReleaseKey(releaseKey_->publicKeyText());
}

void wizardTest::TearDownTestSuite() {
  image::setTestReleaseKey("");
  // The key goes before the directory it was made in.
  releaseKey_.reset();
  keys_.reset();
}

// The fakes must exist before start, which copies their pointers into the app's dependencies.
void wizardTest::SetUp() {
  files_ = std::make_unique<image::fixture::TempDir>();
  uploadRoot_ = files_->path("tarrowind-kelvane-run");
  fs::create_directory(support::toPath(uploadRoot_));
  disks_ = std::make_shared<fakeDisks>();
  disks_->set({systemDisk(), card_});
  elevator_ = std::make_shared<fakeElevator>();
  start();
}

void wizardTest::start() {
  deps d;
  d.elevationNotice = std::string(windowsNotice);
  d.enumerate = disks_;
  d.verify = [this](const image::ImageFiles& files, const std::string& sha256,
                    const image::ReadWatch& watch) {
    // Counts each verification and gives a test the chance to hold or change things just before
    // the real one.
    ++verifications_;
    if (beforeVerify_)
      beforeVerify_(watch);
    return image::VerifyFiles(files, sha256, watch);
  };
  d.elevate = [elevator = elevator_](const std::string& planPath, const plan& p) {
    return elevator->run(planPath, p);
  };
  auto created = app::create(ctx_, uploadRoot_, d);
  ASSERT_TRUE(created) << support::messageOf(created.error());
  app_ = *created;
  // A short refresh interval keeps the polling helpers quick.
  app_->live.every = 5ms;

  auto l = listener::open(0);
  ASSERT_TRUE(l) << support::messageOf(l.error());
  app_->allowHost(l->address());
  // The port is read back from the address actually bound: an address ending in :50123 gives
  // 50123.
  int port = std::stoi(l->address().substr(l->address().rfind(':') + 1));
  server_ = std::make_unique<httpServer>(
      [a = app_](httplib::Response& w, const request& r) { a->ServeHTTP(w, r); }, 10s);
  serving_ =
      std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  browser_ = std::make_unique<browser>(port, app_->base);
  browser_->open();
}

// The order matters: cancelling asks jobs to stop, finish releases a writer held at a pause, and
// only then can waiting for the jobs end. The server thread is joined last, once shutdown has made
// it return.
void wizardTest::TearDown() {
  if (!app_)
    return;
  ctx_.cancel();  // a job still running is asked to stop
  elevator_->finish();
  app_->jobs.wait();
  (void)server_->shutdown(5s);
  serving_.join();
}

// The signature is written beside the image under the same name plus .minisig, so the form can
// leave the signature's path out.
wizardTest::signedImage wizardTest::makeImage(const std::string& name, std::int64_t size) {
  std::string content = support::randomBytes(static_cast<std::size_t>(size));
  signedImage image{.path = files_->write(name, content),
                    .sha256 = image::fixture::sha256Hex(content),
                    .signature = files_->path(name + ".minisig")};
  releaseKey_->sign(image.path, image.signature, "tarrowind image " + name);
  return image;
}

// The expected redirect is worked out from the app's state after the post, read under its lock: an
// image exactly as large as the card still counts as fitting.
void wizardTest::chooseCard(const std::string& path) {
  auto chosen = browser_->post("/card", {{"device", path}});
  ASSERT_EQ(chosen.status, 303) << chosen.body;
  // A verified image that fits the card is kept, and the card is confirmed next.
  bool kept = false;
  {
    std::lock_guard lock(app_->mu);
    kept = app_->img && app_->img->V && app_->dev && app_->img->V->Size <= app_->dev->Size;
  }
  ASSERT_EQ(chosen.location, kept ? "/confirm" : "/image");
}

// Sends the typed path as a multipart form, without uploading a file, and requires the check to
// succeed.
void wizardTest::chooseImage(const signedImage& image) {
  auto page = settle(
      browser_->upload("/image", {{"path", image.path, "", ""}, {"sha256", image.sha256, "", ""}}));
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_NE(page.body.find("Image verified"), std::string::npos) << page.body;
}

// Follows a post that started a check through to the image page; any other answer, such as a
// refusal, is returned untouched.
answer wizardTest::settle(const answer& posted) {
  if (posted.status != 303 || posted.location != "/verify")
    return posted;
  awaitCheck();
  return browser_->get("/image");
}

void wizardTest::awaitCheck() {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    // Status 200 means the check is still running. The deadline is looked at between requests
    // only.
    auto page = browser_->getLive("/verify");
    if (page.status == 303 && page.location == "/image")
      return;
    ASSERT_EQ(page.status, 200) << page.body;
  }
  FAIL() << "the image check did not end";
}

// The card comes first because the image is checked against the selected card.
wizardTest::signedImage wizardTest::chooseCardAndImage(std::int64_t size) {
  signedImage image = makeImage("tarrowind.img", size);
  chooseCard(card_.Path);
  chooseImage(image);
  return image;
}

void wizardTest::confirmCard(const disk::Device& device) {
  auto confirmed = browser_->post("/confirm", {{"confirm", device.ConfirmString()}});
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  ASSERT_EQ(confirmed.location, "/progress");
}

void wizardTest::awaitResult() {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    auto page = browser_->getLive("/progress");
    if (page.status == 303 && page.location == "/result")
      return;
    ASSERT_EQ(page.status, 200) << page.body;
  }
  FAIL() << "the job did not finish";
}

// Looks at direct entries only, matches on the file name and returns full paths, in no particular
// order.
std::vector<std::string> wizardTest::dirsIn(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(support::toPath(uploadRoot_))) {
    std::string name = support::fromPath(entry.path().filename());
    if (name.starts_with(prefix))
      found.push_back(support::fromPath(entry.path()));
  }
  return found;
}

namespace {

// The whole road through the pages: card, image, confirm, a write with its progress, the
// result, and a fresh start.
TEST_F(wizardTest, DrivesAWriteFromTheCardToTheResult) {
  auto image = makeImage("tarrowind.img", 1 << 20);
  EXPECT_EQ(browser_->get("/").location, "/card");
  auto cards = browser_->get("/card");
  ASSERT_EQ(cards.status, 200);
  EXPECT_NE(cards.body.find("SD Reader"), std::string::npos);
  EXPECT_EQ(cards.body.find("Internal NVMe"), std::string::npos);

  chooseCard(card_.Path);
  chooseImage(image);
  auto confirm = browser_->get("/confirm");
  ASSERT_EQ(confirm.status, 200);
  EXPECT_NE(confirm.body.find(html(card_.ConfirmString())), std::string::npos);
  EXPECT_NE(confirm.body.find(html(app_->notice)), std::string::npos);

  // The script has to be in place before the confirmation, which starts the run. The pause after
  // "checked" holds the write open while the other pages are requested.
  elevator_->script(
      {{.lines = {{.Kind = "started"}, {.Kind = "checked", .Total = 1 << 20}}, .pauseAfter = true},
       {.lines = {{.Kind = "progress", .Phase = "write", .Done = 1 << 20, .Total = 1 << 20},
                  {.Kind = "progress", .Phase = "verify", .Done = 1 << 20, .Total = 1 << 20},
                  {.Kind = "ok", .Bytes = 1 << 20, .Chunks = 1, .SHA256 = image.sha256}}}},
      {.code = 0, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();
  // While the writer runs, every step sends the user back to the progress page.
  for (const auto& path : {"/card", "/image", "/confirm", "/result"}) {
    EXPECT_EQ(browser_->get(path).location, "/progress") << path;
  }
  elevator_->advance();
  // advance returns when the fake writer ends, but the app still has to take in its last status
  // lines, so the result is awaited separately.
  awaitResult();

  auto result = browser_->get("/result");
  ASSERT_EQ(result.status, 200);
  EXPECT_NE(result.body.find("Card written and verified"), std::string::npos);
  plan p = elevator_->lastPlan();
  EXPECT_EQ(p.Image, image.path);
  // The form sent no signature path; the plan must name the one found beside the image.
  EXPECT_EQ(p.Signature, image.signature);
  EXPECT_EQ(p.SHA256, image.sha256);
  EXPECT_EQ(p.ImageSize, 1 << 20);
  EXPECT_EQ(p.Device, card_.Path);
  EXPECT_EQ(p.Confirm, card_.ConfirmString());
  // The job's directory must be gone once the result shows.
  EXPECT_TRUE(dirsIn("write-").empty());

  auto reset = browser_->post("/reset", {});
  EXPECT_EQ(reset.location, "/card");
  // With the selection cleared, later steps lead back to the card page.
  EXPECT_EQ(browser_->get("/result").location, "/card");
  EXPECT_EQ(browser_->get("/image").location, "/card");
}

}  // namespace
}  // namespace kelvane::app::testing
