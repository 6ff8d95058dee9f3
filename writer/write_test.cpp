/*
 * Drives Write and Check against cards that exist in memory or as plain files, so that each step
 * of a write can be made to fail, and compares the error, the progress reports and the card's
 * bytes with what is expected. A scenario ties together a scratch directory, an image file, a job
 * and a fakeCard; a test arranges it, often through hooks that run when the device opens, at a
 * progress report or once the head is written, and then calls write(). The targets handed to Write
 * are thin shells around shared state, which stays readable after Write has closed them. Other
 * targets imitate a counterfeit card or record the order of writes to a file. The compressed tests
 * build on the same scenario and put an archive in the image's place.
 */
#include "writer/write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "image/compress_test.h"
#include "image/testing/proof_of_file.h"
#include "support/files.h"
#include "support/sha256.h"
#include "writer/file_target.h"

namespace kelvane::writer {
namespace {

// Offsets in the tables are multiples of this: 3 * C is 12582912, the start of chunk 3, and 5 * C
// is 20971520.
constexpr std::int64_t C = chunkSize;
constexpr std::int64_t MiB = 1 << 20;
// Fills a card before a write. It is not zero, so a byte that was never written can be told from
// one that was blanked or wiped.
constexpr std::uint8_t blankCard = 0xAA;

using bytes = std::vector<std::uint8_t>;

// A xorshift generator: the same seed gives the same bytes on each run, so expected offsets and
// digests are stable. The seed must not be 0, because the shifts and xors would then leave the
// state at 0 and fill the buffer with zeros. Different seeds serve to make an image differ from a
// card's old content or from another image of the same size.
bytes randomBytes(std::int64_t size, std::uint32_t seed) {
  bytes out(static_cast<std::size_t>(size));
  std::uint32_t state = seed;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return out;
}

std::string hashOf(std::span<const std::uint8_t> content) {
  support::Sha256 hash;
  hash.update(content);
  return hash.hexDigest();
}

// The proof a verification of `content` keeps.
image::ChunkProofPtr recordedProof(const bytes& content) {
  image::ProofRecorder recorder;
  recorder.Write(content);
  return recorder.proof();
}

// Replaces whatever the file held. The stream is closed when the function returns, so a caller may
// open or measure the file right afterwards; binary mode keeps Windows from turning newline bytes
// into two.
void saveFile(const std::string& path, const bytes& content) {
  std::ofstream out(support::toPath(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

// The image at `path`, opened as the writer's callers hand it over.
support::SourceFilePtr openImage(const std::string& path) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failed open the caller goes on with a null image.
  auto file = support::openShared(path);
  EXPECT_TRUE(file) << file.error()->message();
  return file ? *file : nullptr;
}

bytes loadFile(const std::string& path) {
  bytes content(std::filesystem::file_size(support::toPath(path)));
  std::ifstream in(support::toPath(path), std::ios::binary);
  in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return content;
}

// Changes the file in place, keeping its size, or cuts it short.
void patchFile(const std::string& path, std::int64_t at, std::uint8_t value) {
  // Opening for both input and output keeps the existing content; output alone would empty the
  // file. The scenario's open handle therefore sees the same file with one byte changed.
  std::fstream file(support::toPath(path), std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.put(static_cast<char>(value));
}
void truncateFile(const std::string& path, std::int64_t size) {
  std::filesystem::resize_file(support::toPath(path), static_cast<std::uintmax_t>(size));
}

// A directory for one test, removed with all it holds at the end of the scope. It is declared
// ahead of the job in the tests, so that the job's reference to the open image is dropped before
// the directory is deleted.
struct scratchDir {
  std::string path = *support::makePrivateDir(*support::tempDir(), "writer-test-");
  ~scratchDir() { support::removeAll(path); }
  std::string file(const char* name) const {
    return support::fromPath(support::toPath(path) / name);
  }
};

// A card in memory whose operations can be made to fail one by one. It outlives the target
// that Write opens on it and closes.
struct call {
  std::string op;  // "close", "drop-cache", "read", "size", "sync", "write"
  int nth;         // 1 for the first call of that operation at that offset
  std::int64_t offset;
  std::size_t length;
};
// A fault that makes a transfer stop halfway without an error.
const support::Error halfway = support::errorf("halfway");

// The state of a card apart from the target that gives access to it: the bytes, the faults to
// inject and the counts of calls. Tests hold it by shared pointer and look into it after Write has
// destroyed its target.
struct fakeCard {
  bytes content;
  std::function<support::Error(const call&)> fault;
  std::function<void()> onHeadWritten;
  support::Result<std::string> identity = std::string();  // what the drive tells of its medium
  std::map<std::string, int> calls;
  std::map<std::pair<std::string, std::int64_t>, int> callsAt;

  // Called by the target's operations before they move any bytes. The call is counted first and
  // then shown to the fault, so an operation that fails is counted too; null means that it may go
  // ahead.
  support::Error check(const std::string& op, std::int64_t offset = -1, std::size_t length = 0) {
    ++calls[op];
    // Counts are kept per operation and offset, so the second write at offset 0 has nth 2 however
    // many chunks were written elsewhere in between. Operations without an offset share the key
    // -1, which makes nth the plain number of calls: the third flush has nth 3.
    int nth = ++callsAt[{op, offset}];
    return fault ? fault(call{op, nth, offset, length}) : nullptr;
  }
};

// Carries out a target's operations on a shared fakeCard. It lacks the head-last capability, so
// Write puts chunk 0 down first; the derived class adds it.
class fakeCardTarget : public Target, public identified {
 public:
  explicit fakeCardTarget(std::shared_ptr<fakeCard> card) : card_(std::move(card)) {}
  support::Result<std::string> identity() override { return card_->identity; }
  support::Error Close() override { return card_->check("close"); }
  support::Error DropCache() override { return card_->check("drop-cache"); }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    std::size_t count = transferable(buffer.size(), offset);
    if (auto err = card_->check("read", offset, buffer.size())) {
      // The halfway fault is told from the others by comparing with that one error object. It
      // halves the transfer and reports no error, 2097152 of 4194304 bytes for a whole chunk; any
      // other fault moves nothing and is passed on.
      if (err != halfway)
        return {0, err};
      count /= 2;
    }
    std::copy_n(card_->content.begin() + offset, count, buffer.begin());
    // A read that reaches the card's last byte returns its bytes together with endOfData. On a
    // card of the image's size the read of chunk 5 does so with its 4096 bytes, and the read-back
    // has to accept them as a complete read.
    bool atEnd = static_cast<std::size_t>(offset) + count == card_->content.size();
    return {count, atEnd ? endOfData : nullptr};
  }
  support::Result<std::int64_t> Size() override {
    if (auto err = card_->check("size"))
      return support::fail(err);
    return static_cast<std::int64_t>(card_->content.size());
  }
  support::Error Sync() override { return card_->check("sync"); }
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    std::size_t count = transferable(buffer.size(), offset);
    if (auto err = card_->check("write", offset, buffer.size())) {
      if (err != halfway)
        return {0, err};
      count /= 2;
    }
    std::copy_n(buffer.begin(), count, card_->content.begin() + offset);
    return {count, nullptr};
  }

 private:
  // The offset must not lie beyond the end of the content: the subtraction is unsigned and would
  // wrap to a huge count. Up to there a transfer is cut at the card's end.
  std::size_t transferable(std::size_t length, std::int64_t offset) const {
    return std::min(length, card_->content.size() - static_cast<std::size_t>(offset));
  }
  std::shared_ptr<fakeCard> card_;
};

// Adds the head-last capability, which makes Write blank chunk 0, write the others and put chunk 0
// down at the end. The hook in HeadWritten is the tests' chance to change card or image between
// the write pass and the read-back.
class fakeHeadLastTarget : public fakeCardTarget, public headLastTarget {
 public:
  // The base is initialised before the member, so it has taken its copy of the pointer by the time
  // the member moves from it.
  explicit fakeHeadLastTarget(std::shared_ptr<fakeCard> card)
      : fakeCardTarget(card), card_(std::move(card)) {}
  void HeadWritten() override {
    // Counted directly and not through check, so a fault function never sees this call.
    card_->calls["head-written"]++;
    if (card_->onHeadWritten)
      card_->onHeadWritten();
  }

 private:
  std::shared_ptr<fakeCard> card_;
};

support::Error injected(const std::string& op) {
  return support::errorf("injected " + op);
}

// Fails the nth call of `op` at `offset` (any offset when negative), or every one when nth is 0.
std::function<support::Error(const call&)> failOn(std::string op, int nth, std::int64_t offset = -1,
                                                  support::Error err = nullptr) {
  // Captures by value, as the function is kept in the card long after these parameters are gone.
  return [=](const call& c) -> support::Error {
    // nth counts calls at the call's own offset. failOn("write", 1, 0) hits the blanking of chunk
    // 0 and failOn("write", 2, 0) its final write, while the wipe that follows either is a later
    // call and goes through. With nth 0 the operation fails each time it reaches that offset.
    bool hit = c.op == op && (nth == 0 || c.nth == nth) && (offset < 0 || c.offset == offset);
    if (!hit)
      return nullptr;
    return err ? err : injected(op);
  };
}

// One write of an image of six chunks (the last 4096 bytes long) onto a fake card of its size.
struct scenario {
  // Members are initialised in this order and lean on it: the path needs the directory, and the
  // job needs the image for its size and digest.
  scratchDir dir;
  std::string imagePath = dir.file("image.img");
  const bytes& image = tableImage();
  std::shared_ptr<fakeCard> card = std::make_shared<fakeCard>();
  bool headLast = true;
  support::Context ctx;
  std::function<void()> onOpen;
  std::function<void(const Progress&)> onProgress;
  // Size and digest are those of the image as generated, and the confirmed device size equals the
  // card's. A test that arranges nothing else therefore has a job that succeeds.
  Job job{nullptr, static_cast<std::int64_t>(image.size()), hashOf(image), "\\\\.\\PhysicalDrive4",
          static_cast<std::int64_t>(image.size())};

  // Built once and shared by all scenarios, since it is 20975616 bytes long. It is const: tests
  // change the file or the card and use this as the reference for what was verified.
  static const bytes& tableImage() {
    static const bytes image = randomBytes(5 * C + 4096, 11);
    return image;
  }

  // The file is saved, opened and proved in that order, so whatever a test does to it later counts
  // as a change since the verification. The proof is taken from the open file itself.
  scenario() {
    saveFile(imagePath, image);
    job.Image = openImage(imagePath);
    job.Proof = image::testing::proofOf(*job.Image);
    card->content.assign(image.size(), blankCard);
  }

  // Gives a new target on the same card at each call. onOpen runs here, after the checks Write
  // makes before opening and ahead of the first write, which lets a test change the image in that
  // gap. headLast is read when the device opens, so a test may still set it after construction.
  Opener opener() {
    return [this](const std::string& path) -> support::Result<std::unique_ptr<Target>> {
      EXPECT_EQ(path, job.DevicePath);
      if (onOpen)
        onOpen();
      if (headLast)
        return std::make_unique<fakeHeadLastTarget>(card);
      return std::make_unique<fakeCardTarget>(card);
    };
  }

  support::Result<Result> write() {
    // onProgress is looked up at each report and not when the write starts, so it may be set at
    // any time before the report it waits for.
    return Write(
        ctx, opener(),
        [this](const Progress& p) {
          if (onProgress)
            onProgress(p);
        },
        job);
  }

  // Runs `action` once, at the report of `chunk` in `phase`.
  void at(Phase phase, int chunk, std::function<void()> action) {
    // Takes the place of any earlier onProgress, so a scenario can wait for one report at a time.
    // With a head-last target the write phase reports chunks 1 to 5 and then 0; an action at chunk
    // 4 runs just before chunk 5, one at chunk 5 just before the partition table.
    onProgress = [=](const Progress& p) {
      if (p.Phase == phase && p.Chunk == chunk)
        action();
    };
  }
};

// What a failed write leaves in the card's first MiB: its old content, zeros, or the image.
enum class head { untouched, zero, image };

// The table follows the steps of a head-last write. The first flush comes after the blanking of
// chunk 0, the second after the pass over the other chunks, the third after chunk 0 is written;
// then the cache is dropped, the card read back and the target closed. Faults are tied to these
// counts, so an additional flush or write at offset 0 shifts the cases that name an nth call.
TEST(Write, EveryFailureAfterTheDeviceIsOpenReportsItsStepAndWipesATouchedCard) {
  struct failureCase {
    const char* name;
    std::function<void(scenario&)> arrange;
    std::string op;
    int chunk;
    std::int64_t offset;
    bool touched;
    bool invalidated;
    std::string cause;  // the text of Err begins with this
    head first;         // what the card's first MiB holds afterwards
  };
  const failureCase cases[] = {
      {"cancelled before the first chunk", [](scenario& s) { s.ctx.cancel(); }, "cancel", 0, 0,
       false, false, "cancelled before chunk 0: context canceled", head::untouched},
      {"cancelled before chunk 5",
       [](scenario& s) { s.at(Phase::write, 4, [&] { s.ctx.cancel(); }); }, "cancel", 5, 5 * C,
       true, true, "cancelled before chunk 5: context canceled", head::zero},
      {"image emptied before chunk 0",
       [](scenario& s) { s.onOpen = [&] { truncateFile(s.imagePath, 0); }; }, "image-changed", 0, 0,
       false, false, "the image changed since it was verified (at byte 0)", head::untouched},
      {"image cut short in chunk 3",
       [](scenario& s) { s.onOpen = [&] { truncateFile(s.imagePath, 3 * C + 512); }; },
       "image-changed", 3, 3 * C, true, true,
       "the image changed since it was verified (at byte 12582912); nothing more was written",
       head::zero},
      {"writing chunk 0 of a target without head-last",
       [](scenario& s) {
         // Without head-last nothing is blanked, so the first write at offset 0 is chunk 0 itself.
         // The wipe is the second one there and succeeds.
         s.headLast = false;
         s.card->fault = failOn("write", 1, 0);
       },
       "write", 0, 0, true, true, "injected write", head::zero},
      {"writing chunk 2", [](scenario& s) { s.card->fault = failOn("write", 0, 2 * C); }, "write",
       2, 2 * C, true, true, "injected write", head::zero},
      {"short write of chunk 1",
       [](scenario& s) { s.card->fault = failOn("write", 0, C, halfway); }, "write", 1, C, true,
       true, "short write (2097152 of 4194304 bytes)", head::zero},
      {"blanking chunk 0", [](scenario& s) { s.card->fault = failOn("write", 1, 0); }, "write", 0,
       0, true, true, "blanking the partition table: injected write", head::zero},
      {"flush after blanking", [](scenario& s) { s.card->fault = failOn("sync", 1); }, "sync", 0, 0,
       true, true, "injected sync", head::zero},
      {"image changed in place after verification",
       [](scenario& s) { patchFile(s.imagePath, 3 * C + 5, s.image[3 * C + 5] ^ 1); },
       "image-changed", 3, 3 * C, true, true,
       "the image changed since it was verified (at byte 12582912)", head::zero},
      {"image grown after verification",
       [](scenario& s) {
         // The byte is added while the write is running, past the end of chunk 5. All chunks still
         // match their proof, so the growth is reported at the old size, 20975616, and belongs to
         // no chunk.
         s.at(Phase::write, 1, [&] {
           std::ofstream(support::toPath(s.imagePath), std::ios::binary | std::ios::app) << 'x';
         });
       },
       "image-changed", -1, -1, true, true,
       "the image changed since it was verified (at byte 20975616)", head::zero},
      {"flush after the write pass", [](scenario& s) { s.card->fault = failOn("sync", 2); }, "sync",
       -1, -1, true, true, "injected sync", head::zero},
      {"cancelled before chunk 0 is written last",
       [](scenario& s) { s.at(Phase::write, 5, [&] { s.ctx.cancel(); }); }, "cancel", 0, 0, true,
       true, "cancelled before the partition table (chunk 0) was written: context canceled",
       head::zero},
      {"writing chunk 0 last", [](scenario& s) { s.card->fault = failOn("write", 2, 0); }, "write",
       0, 0, true, true, "writing the partition table, last: injected write", head::zero},
      {"flush after chunk 0", [](scenario& s) { s.card->fault = failOn("sync", 3); }, "sync", 0, 0,
       true, true, "injected sync", head::zero},
      {"dropping the cache", [](scenario& s) { s.card->fault = failOn("drop-cache", 1); },
       "drop-cache", -1, -1, true, true, "injected drop-cache", head::zero},
      {"cancelled during verification",
       [](scenario& s) { s.at(Phase::verify, 0, [&] { s.ctx.cancel(); }); }, "cancel", 1, C, true,
       true, "cancelled during verification: context canceled", head::zero},
      {"image unreadable in the read-back",
       [](scenario& s) { s.at(Phase::verify, 1, [&] { truncateFile(s.imagePath, 2 * C); }); },
       "read-image", 2, 2 * C, true, true, "read ", head::zero},
      {"reading chunk 3 from the card",
       [](scenario& s) { s.card->fault = failOn("read", 0, 3 * C); }, "verify", 3, 3 * C, true,
       true, "injected read", head::zero},
      {"short read of chunk 3",
       [](scenario& s) { s.card->fault = failOn("read", 0, 3 * C, halfway); }, "verify", 3, 3 * C,
       true, true, "short read (2097152 of 4194304 bytes)", head::zero},
      {"card content hash differs although every byte compared equal",
       [](scenario& s) {
         // Image and card change alike after the write pass.
         s.card->onHeadWritten = [&] {
           // Byte 12582921 gets the same wrong value in the file and on the card. The comparison
           // of the read-back finds them equal, and what remains to reveal the change is the
           // card's digest against the job's.
           patchFile(s.imagePath, 3 * C + 9, s.image[3 * C + 9] ^ 1);
           s.card->content[3 * C + 9] ^= 1;
         };
       },
       "verify", -1, -1, true, true, "device content sha256 ", head::zero},
      {"the wipe fails as well",
       [](scenario& s) {
         // The write of chunk 2 fails and then the wipe does too. The wipe is known by its length
         // of 1 MiB: a chunk here is 4 MiB or 4096 bytes long, and the blanking of chunk 0 must
         // have another length as well, or the case would end at chunk 0.
         auto chunk2 = failOn("write", 0, 2 * C);
         s.card->fault = [chunk2](const call& c) {
           return c.op == "write" && c.length == MiB ? injected("wipe") : chunk2(c);
         };
       },
       "write", 2, 2 * C, true, false, "injected write", head::zero},
      {"closing the verified card", [](scenario& s) { s.card->fault = failOn("close", 1); },
       "close", -1, -1, true, false, "injected close", head::image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh card, image file and context for each case; a fault, a cancelled context or a
    // patched file must not reach the next one.
    scenario s;
    c.arrange(s);
    auto result = s.write();
    ASSERT_FALSE(result);
    auto err = support::as<Error>(result.error());
    ASSERT_NE(err, nullptr) << result.error()->message();
    EXPECT_EQ(err->Op, c.op);
    EXPECT_EQ(err->Chunk, c.chunk);
    EXPECT_EQ(err->Offset, c.offset);
    EXPECT_EQ(err->Touched, c.touched);
    EXPECT_EQ(err->Invalidated, c.invalidated);
    // A prefix is compared, since some causes go on with a digest, a path or the system's own
    // text.
    EXPECT_TRUE(support::messageOf(err->Err).starts_with(c.cause)) << err->message();
    // A cancelled write is recognised by errCancelled alone. The context's own error appears in
    // the text, as "context canceled", but is not among the causes that support::is finds.
    EXPECT_EQ(support::is(err, errCancelled), c.op == "cancel");
    EXPECT_FALSE(support::is(err, support::contextCanceled));
    // The target is closed exactly once on each path, also when the failure is the close itself.
    EXPECT_EQ(s.card->calls["close"], 1);

    auto first = std::span(s.card->content).first(MiB);
    switch (c.first) {
      case head::untouched:
        // A failure before the first write must not lead to a wipe either, as that would destroy a
        // card nothing was done to.
        EXPECT_EQ(s.card->calls["write"], 0);
        EXPECT_TRUE(std::ranges::all_of(s.card->content, [](auto b) { return b == blankCard; }));
        break;
      case head::zero:
        // On a head-last target the blanking alone leaves zeros here, which is why the case with
        // the failing wipe also expects them while Invalidated is false. Where chunk 0 had been
        // written already, as in the failures of the read-back, the zeros come from the wipe.
        EXPECT_TRUE(std::ranges::all_of(first, [](auto b) { return b == 0; }));
        break;
      case head::image:
        // When the close fails, the card has been verified and its target is gone, so the image
        // stays in place and Invalidated is false.
        EXPECT_TRUE(std::ranges::equal(first, std::span(s.image).first(MiB)));
        break;
    }
  }
}

// The bytes of a chunk that changed since the check never reach the card, nor do any after them.
TEST(Write, StopsAtTheFirstChangedChunkBeforeItReachesTheCard) {
  scenario s;
  patchFile(s.imagePath, 3 * C + 5, s.image[3 * C + 5] ^ 1);
  ASSERT_FALSE(s.write());
  auto card = std::span(s.card->content);
  // Chunk 0 is left out of the comparison, as it was blanked and wiped. Chunks 1 and 2 hold the
  // image, and from chunk 3 on the card still has its old filling.
  EXPECT_TRUE(std::ranges::equal(card.subspan(C, 2 * C), std::span(s.image).subspan(C, 2 * C)));
  EXPECT_TRUE(std::ranges::all_of(card.subspan(3 * C), [](auto b) { return b == blankCard; }));
}

TEST(Write, FailureTextsSayWhereAndWhatBecameOfTheCard) {
  auto cause = support::errorf("boom");
  // The place is worded by what is known: chunk and offset, the offset alone when the chunk is -1,
  // or nothing when both are -1. Touched adds the warning about the incomplete card, and
  // Invalidated adds that its first MiB was wiped.
  struct {
    Error err;
    std::string text;
  } cases[] = {
      {{"cancel", 0, 0, cause, false, false}, "cancel failed at chunk 0 (offset 0): boom"},
      {{"write", 5, 5 * C, cause, true, true},
       "write failed at chunk 5 (offset 20971520): boom; the card is incomplete and must not be "
       "used (its first MiB was wiped)"},
      {{"read-image", -1, 0, cause, true, false},
       "read-image failed at offset 0: boom; the card is incomplete and must not be used"},
      {{"close", -1, -1, cause, true, false},
       "close failed: boom; the card is incomplete and must not be used"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.err.message(), c.text);
  EXPECT_EQ(phaseName(Phase::write), "write");
  EXPECT_EQ(phaseName(Phase::verify), "verify");
}

TEST(Write, ReadBackMismatchNamesTheFirstDifferingByte) {
  scenario s;
  // Byte 8388708, the hundredth after the start of chunk 2. The Error gives the chunk's start,
  // 8388608, and the MismatchError among its causes the byte itself. The xor with a value other
  // than 0 ensures that the card's byte differs.
  std::int64_t at = 2 * C + 100;
  s.card->onHeadWritten = [&] { s.card->content[at] = s.image[at] ^ 0x5A; };
  auto result = s.write();
  ASSERT_FALSE(result);
  auto err = support::as<Error>(result.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Op, "verify");
  EXPECT_EQ(err->Chunk, 2);
  EXPECT_EQ(err->Offset, 8388608);
  auto mismatch = support::as<MismatchError>(result.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Offset, 8388708);
  EXPECT_EQ(mismatch->Want, s.image[at]);
  EXPECT_EQ(mismatch->Got, s.image[at] ^ 0x5A);
  EXPECT_EQ(mismatch->Holds, 0);  // the bytes read back are nowhere in the image
  EXPECT_EQ(mismatch->message(),
            fmt::format("read-back mismatch at byte offset 8388708 (wrote 0x{:02x}, read 0x{:02x})",
                        s.image[at], s.image[at] ^ 0x5A));
  EXPECT_TRUE(err->Invalidated);
}

// A counterfeit card: it reports `claimed` bytes but holds `holds`. Its addresses wrap around at
// that size, so that later writes land on earlier ones; or, without `wraps`, what goes beyond is
// lost and reads back blank.
class counterfeitCard : public Target {
 public:
  // `holds` must be greater than 0 for a card that wraps, because it is the divisor in cell(). The
  // cells start out blank.
  counterfeitCard(std::int64_t claimed, std::int64_t holds, bool wraps)
      : claimed_(claimed), cells_(static_cast<std::size_t>(holds), blankCard), wraps_(wraps) {}
  support::Error Close() override { return nullptr; }
  support::Error DropCache() override { return nullptr; }
  support::Result<std::int64_t> Size() override { return claimed_; }
  support::Error Sync() override { return nullptr; }
  // Transfers go byte by byte, since one chunk may run across the end of what the card holds. They
  // report full success in any case, as such a card does, so the loss shows up in the read-back
  // and nowhere earlier.
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      auto at = cell(offset + static_cast<std::int64_t>(i));
      buffer[i] = at < cells_.size() ? cells_[at] : blankCard;
    }
    return {buffer.size(), nullptr};
  }
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (auto at = cell(offset + static_cast<std::int64_t>(i)); at < cells_.size())
        cells_[at] = buffer[i];
    }
    return {buffer.size(), nullptr};
  }

 private:
  // With 8 MiB of cells, offset 9 MiB maps to 1 MiB when the card wraps. Otherwise the offset is
  // returned as it is, beyond the cells, and the callers drop the write or read blank.
  std::size_t cell(std::int64_t offset) const {
    auto at = static_cast<std::size_t>(offset);
    return wraps_ ? at % cells_.size() : at;
  }
  std::int64_t claimed_;
  std::vector<std::uint8_t> cells_;
  bool wraps_;
};

class headLastCounterfeit : public counterfeitCard, public headLastTarget {
 public:
  using counterfeitCard::counterfeitCard;
  // Nothing to do: having the interface is what makes Write take the head-last order.
  void HeadWritten() override {}
};

// The estimate is the distance between the place that was read and the place in the image where
// those bytes belong. An image of 12 MiB written in order to 8 MiB of cells puts chunk 2 over
// chunk 0, so reading offset 0 yields the image's bytes from 8 MiB. With chunk 0 written last it
// is the other way round: offset 8 MiB yields the bytes from 0. Both give 8 MiB.
TEST(Write, AReadBackMismatchTellsACardThatWrapsAroundAtWhatItHolds) {
  struct wrapCase {
    const char* name;
    std::int64_t imageSize;
    std::int64_t holds;
    std::int64_t mismatchAt;
    std::int64_t found;  // 0: no wrap-around
    bool wraps = true;
    bool headLast = false;
  } cases[] = {
      // The partition table, written last, lands on the card's start: the bytes beyond its real
      // end read back as the image's start.
      {"the partition table last", 12 * MiB, 8 * MiB, 8 * MiB, 8 * MiB, true, true},
      // What was written beyond its real end landed on its start, which reads back as the
      // image's bytes a turn further on.
      {"once around", 12 * MiB, 8 * MiB, 0, 8 * MiB},
      {"once around, the tail short", 5 * C + 4096, 16 * MiB, 0, 16 * MiB},
      // Around more than once: the bytes seen were written two turns on, so the estimate is a
      // multiple of what it holds, still far below what it claims.
      {"twice around", 5 * C + 4096, 8 * MiB, 0, 16 * MiB},
      // Blank bytes beyond what it holds prove nothing about where they went.
      {"loses what goes beyond", 12 * MiB, 8 * MiB, 8 * MiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchDir dir;
    // mismatchAt is the first byte of a chunk, which requires the two chunks that are mixed up to
    // differ in that very byte. With another seed they could agree there, and the mismatch would
    // be found a little later.
    bytes image = randomBytes(c.imageSize, 21);
    saveFile(dir.file("image.img"), image);
    // Larger than any image in the table and equal to what the target reports, so the size checks
    // pass and the fraud is left to the read-back.
    const std::int64_t claimed = 64 * MiB;
    Job job{openImage(dir.file("image.img")), c.imageSize, hashOf(image), "\\\\.\\PhysicalDrive4",
            claimed};
    job.Proof = image::testing::proofOf(*job.Image);
    Opener open = [&](const std::string&) -> support::Result<std::unique_ptr<Target>> {
      if (c.headLast)
        return std::make_unique<headLastCounterfeit>(claimed, c.holds, c.wraps);
      return std::make_unique<counterfeitCard>(claimed, c.holds, c.wraps);
    };
    auto result = Write(support::Context(), open, nullptr, job);
    ASSERT_FALSE(result);
    auto mismatch = support::as<MismatchError>(result.error());
    ASSERT_NE(mismatch, nullptr) << result.error()->message();
    EXPECT_EQ(mismatch->Offset, c.mismatchAt);
    EXPECT_EQ(mismatch->Holds, c.found);
    // The message mentions a capacity when one was found and must leave it out when Holds is 0.
    bool said = mismatch->message().find(fmt::format("it seems to hold only {} bytes", c.found)) !=
                std::string::npos;
    EXPECT_EQ(said, c.found != 0);
  }
}

// The first cases fail before the device is opened, the later ones on what the opened device says
// about itself. Sizes are changed by multiples of 512, which keeps the job clear of the refusal
// for incomplete sectors: 20975616 - 512 is 20975104, and 20975616 + 1048576 is 22024192.
TEST(Write, RefusesBeforeTouchingTheCard) {
  struct refusalCase {
    const char* name;
    std::function<void(scenario&)> arrange;
    std::string reason;  // the refusal's reason begins with this
  };
  const std::string device = "\\\\.\\PhysicalDrive4";
  const refusalCase cases[] = {
      {"no image", [](scenario& s) { s.job.Image = nullptr; }, "no image to write"},
      {"image of another size", [](scenario& s) { s.job.ImageSize -= 512; },
       "image changed since it was verified (size differs)"},
      {"no proof of the image", [](scenario& s) { s.job.Proof = nullptr; },
       "no proof of the verified image's bytes"},
      {"a proof of other bytes",
       [](scenario& s) { s.job.Proof = recordedProof(randomBytes(C, 3)); },
       "no proof of the verified image's bytes"},
      {"a proof of other bytes of the same size",
       [](scenario& s) { s.job.Proof = recordedProof(randomBytes(5 * C + 4096, 3)); },
       "no proof of the verified image's bytes"},
      {"device does not exist", [](scenario& s) { s.job.DevicePath = "\\\\.\\PhysicalDrive99"; },
       "device \\\\.\\PhysicalDrive99 does not exist"},
      {"device size unreadable", [](scenario& s) { s.card->fault = failOn("size", 1); },
       "cannot read the size of " + device + ": injected size"},
      {"device smaller than the image",
       [](scenario& s) { s.card->content.resize(s.image.size() - 512); },
       "device " + device + " is smaller than the image (20975104 < 20975616 bytes)"},
      {"card swapped for a larger one",
       [](scenario& s) { s.card->content.resize(s.image.size() + MiB); },
       "device " + device +
           " is 22024192 bytes, not the 20975616 bytes that were confirmed; was the card "
           "swapped?"},
      {"another medium of the same size",
       [](scenario& s) {
         // The card's size still matches, so the identity is all that tells the two media apart.
         // Both sides have to be set: the job's identity is empty by default, and an empty one
         // compares nothing.
         s.job.DeviceIdentity = "disk=4;serial=058F63666485";
         s.card->identity = std::string("disk=4;serial=0000000000B1");
       },
       "the card in the reader is not the one you confirmed; nothing was written"},
      {"a drive that cannot tell its medium",
       [](scenario& s) {
         s.job.DeviceIdentity = "disk=4;serial=058F63666485";
         s.card->identity = support::fail(support::errorf("injected identity"));
       },
       "cannot tell which card is in " + device + ": injected identity; nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario s;
    c.arrange(s);
    bool opened = false;
    Opener open = [&](const std::string& path) -> support::Result<std::unique_ptr<Target>> {
      // Windows error 2 means that the file was not found; Write turns it into the refusal that
      // the device does not exist.
      if (path != device) {
        return support::fail(support::pathError("open", path, support::windowsError(2)));
      }
      opened = true;
      return s.opener()(path);
    };
    auto result = Write(s.ctx, open, nullptr, s.job);
    ASSERT_FALSE(result);
    auto refusal = support::as<RefusedError>(result.error());
    ASSERT_NE(refusal, nullptr) << result.error()->message();
    EXPECT_TRUE(refusal->Reason.starts_with(c.reason)) << refusal->Reason;
    EXPECT_EQ(result.error()->message(), "refused: " + refusal->Reason);
    EXPECT_EQ(s.card->calls["write"], 0);
    // A refusal that comes after the device was opened still has to close it, once; before that
    // there is nothing to close.
    EXPECT_EQ(s.card->calls["close"], opened ? 1 : 0);
  }
}

// The job's open image is what is written and read back: a file renamed into the image's place
// during the write is never read.
TEST(Write, ReadsTheOpenImageWhateverTakesItsPlace) {
  scenario s;
  s.at(Phase::write, 2, [&] {
    // Windows refuses to rename a file that is open: then nothing can take its place.
    std::error_code held;
    // The replacement has the same size but other bytes, so a writer that opened the path again
    // would not notice by the size. Where the rename is refused, the test goes on as an ordinary
    // write and its expectations hold unchanged.
    std::filesystem::rename(support::toPath(s.imagePath), support::toPath(s.imagePath + ".old"),
                            held);
    if (!held)
      saveFile(s.imagePath, randomBytes(static_cast<std::int64_t>(s.image.size()), 12));
  });
  auto result = s.write();
  ASSERT_TRUE(result) << result.error()->message();
  EXPECT_EQ(result->SHA256, hashOf(s.image));
  EXPECT_TRUE(s.card->content == s.image);
}

// The opener's own error becomes the reason of the refusal, after the device's path, because
// nothing has been written at that point.
TEST(Write, OpenerFailureIsARefusalThatCarriesItsText) {
  scenario s;
  Opener open = [](const std::string&) -> support::Result<std::unique_ptr<Target>> {
    return support::fail(support::errorf("volumes busy; nothing was written"));
  };
  auto result = Write(s.ctx, open, nullptr, s.job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->message(),
            "refused: cannot open device \\\\.\\PhysicalDrive4: volumes busy; nothing was written");
}

// The jobs carry neither image nor proof, and two of them pass: Check looks at sizes and checksum,
// and the missing image or proof is left for Write to refuse. A checksum needs 64 hexadecimal
// digits, so 63 of them or a "g" at the end are turned down, while upper case is accepted.
TEST(Check, RefusesJobsThatCannotBeWrittenSafely) {
  const std::string sum(64, 'a');
  struct {
    Job job;
    std::string reason;  // empty when the job passes
  } cases[] = {
      {{nullptr, 0, sum, "d", 1024}, "image is empty"},
      {{nullptr, 1000, sum, "d", 1024}, "image size 1000 is not a multiple of 512-byte sectors"},
      {{nullptr, 2048, sum, "\\\\.\\PhysicalDrive3", 1024},
       "device \\\\.\\PhysicalDrive3 is smaller than the image (1024 < 2048 bytes)"},
      {{nullptr, 1024, std::string(63, 'a'), "d", 1024}, "no verified image checksum"},
      {{nullptr, 1024, std::string(63, 'a') + "g", "d", 1024}, "no verified image checksum"},
      {{nullptr, 1024, std::string(64, 'A'), "d", 1024}, ""},
      {{nullptr, 1024, sum, "d", 1024}, ""},
  };
  for (const auto& c : cases) {
    auto err = Check(c.job);
    auto refusal = support::as<RefusedError>(err);
    EXPECT_EQ(refusal ? refusal->Reason : "", c.reason);
    // Checked apart from the reason, so that an error of another type, which would give an empty
    // reason too, does not pass for success.
    EXPECT_EQ(err == nullptr, c.reason.empty());
  }
}

// A file target that records its writes, with or without the head-last capability.
struct writeLog {
  // Shared between the test and the target, which Write owns and destroys. The flag tells the
  // blanking of chunk 0 from the later write of its content at the same offset.
  std::vector<std::pair<std::int64_t, bool>> writes;  // offset, all zero
  int headWritten = 0;
};

class recordingTarget : public Target {
 public:
  recordingTarget(std::unique_ptr<Target> inner, std::shared_ptr<writeLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  support::Error Close() override { return inner_->Close(); }
  support::Error DropCache() override { return inner_->DropCache(); }
  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return inner_->ReadAt(buffer, offset);
  }
  support::Result<std::int64_t> Size() override { return inner_->Size(); }
  support::Error Sync() override { return inner_->Sync(); }
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    // Logged before the write is passed on, so the log shows the attempts in their order whether
    // or not they succeed.
    log_->writes.emplace_back(offset, std::ranges::all_of(buffer, [](auto b) { return b == 0; }));
    return inner_->WriteAt(buffer, offset);
  }

 protected:
  std::unique_ptr<Target> inner_;
  std::shared_ptr<writeLog> log_;
};

// Counts the notice and does not pass it to the inner target.
class recordingHeadLast : public recordingTarget, public headLastTarget {
 public:
  using recordingTarget::recordingTarget;
  void HeadWritten() override { log_->headWritten++; }
};

TEST(Write, WritesAndVerifiesImagesOnAFileBackedCard) {
  struct normalCase {
    const char* name;
    std::int64_t imageSize;
    std::int64_t cardSize;
    bool headLast;
    bool upperCaseChecksum = false;
  } cases[] = {
      {"one whole chunk", C, C, true},
      {"a chunk and one sector", C + 512, C + 512, true},
      {"card larger than the image", 2 * C + 4096, 3 * C, true},
      {"target without head-last", 3 * C, 3 * C, false},
      {"checksum in upper case", C, C, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchDir dir;
    bytes image = randomBytes(c.imageSize, 5);
    // The card starts with random bytes of another seed, so that stale content cannot pass for the
    // image and the tail beyond the image can be checked for being unchanged.
    bytes card = randomBytes(c.cardSize, 9);
    const std::string sha256 = hashOf(image);
    // The checksum handed to the job may be in upper case; the one in the result is still expected
    // in lower case.
    std::string typed = sha256;
    if (c.upperCaseChecksum)
      std::ranges::transform(typed, typed.begin(), [](char d) { return std::toupper(d); });
    const std::string imagePath = dir.file("image.img");
    saveFile(imagePath, image);
    Job job{openImage(imagePath), c.imageSize, typed, dir.file("card.bin"), c.cardSize};
    job.Proof = image::testing::proofOf(*job.Image);
    saveFile(job.DevicePath, card);
    auto log = std::make_shared<writeLog>();
    Opener open = [&](const std::string& path) -> support::Result<std::unique_ptr<Target>> {
      auto file = openFileTarget(path);
      if (!file)
        return file;
      if (c.headLast)
        return std::make_unique<recordingHeadLast>(std::move(*file), log);
      return std::make_unique<recordingTarget>(std::move(*file), log);
    };
    std::vector<Progress> reports;
    auto result = Write(
        support::Context(), open, [&](const Progress& p) { reports.push_back(p); }, job);
    ASSERT_TRUE(result) << result.error()->message();

    // Rounds up, so a partial chunk counts: C + 512 bytes make 2 chunks and 2 * C + 4096 bytes
    // make 3.
    int chunks = static_cast<int>((c.imageSize + C - 1) / C);
    EXPECT_EQ(result->Bytes, c.imageSize);
    EXPECT_EQ(result->Chunks, chunks);
    EXPECT_EQ(result->SHA256, sha256);
    std::copy(image.begin(), image.end(), card.begin());
    EXPECT_TRUE(loadFile(job.DevicePath) == card);  // the image, and the card's tail unchanged

    // Written in order, chunk 0 blanked first and written last on a head-last target.
    std::vector<std::pair<std::int64_t, bool>> order;
    // For three chunks the log must read 0 (zeros), C, 2 * C, 0 on a head-last target and 0, C, 2
    // * C on the other. As the whole list is compared, a wipe after a successful write would show
    // up as well.
    if (c.headLast)
      order.emplace_back(0, true);
    for (int j = c.headLast ? 1 : 0; j < chunks; ++j)
      order.emplace_back(j * C, false);
    if (c.headLast)
      order.emplace_back(0, false);
    EXPECT_EQ(log->writes, order);
    EXPECT_EQ(log->headWritten, c.headLast ? 1 : 0);

    // One report per chunk and phase; Done never decreases and ends at the image size.
    std::vector<int> written, verified;
    std::map<Phase, std::int64_t> done;
    for (const auto& p : reports) {
      EXPECT_EQ(p.Total, c.imageSize);
      EXPECT_GE(p.Done, done[p.Phase]);
      done[p.Phase] = p.Done;
      (p.Phase == Phase::write ? written : verified).push_back(p.Chunk);
    }
    EXPECT_EQ(done[Phase::write], c.imageSize);
    EXPECT_EQ(done[Phase::verify], c.imageSize);
    std::vector<int> inOrder(static_cast<std::size_t>(chunks));
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(verified, inOrder);
    // The write phase reports chunk 0 at the end: 0, 1, 2 becomes 1, 2, 0. The read-back keeps to
    // ascending order on both kinds of target.
    if (c.headLast)
      std::rotate(inOrder.begin(), inOrder.begin() + 1, inOrder.end());
    EXPECT_EQ(written, inOrder);
  }
}

}  // namespace
}  // namespace kelvane::writer

namespace kelvane::writer {
namespace {

// The image of the table above shipped as an archive: the job names the file as shipped and the
// image as written.
struct compressedScenario : scenario {
  // The name ends in .zst whichever packer is used, so the job's Format has to decide how the file
  // is decompressed.
  std::string archivePath = dir.file("image.img.zst");
  bytes archive;

  // The base has already set up a job for the raw image. Here Image and Proof are replaced by
  // those of the archive and the shipped size and digest are added, while ImageSize and
  // ImageSHA256 stay as they are, since they describe the image as written.
  explicit compressedScenario(image::fixture::Packer packer = image::fixture::Packer::zstdPipe) {
    image::fixture::pack(
        packer, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()),
        archivePath);
    archive = loadFile(archivePath);
    job.Image = openImage(archivePath);
    job.Format = packer == image::fixture::Packer::xzBlocks      ? image::Format::xz
                 : packer == image::fixture::Packer::gzipMembers ? image::Format::gzip
                                                                 : image::Format::zstd;
    job.ShippedSize = static_cast<std::int64_t>(archive.size());
    job.ShippedSHA256 = hashOf(archive);
    job.Proof = image::testing::proofOf(*job.Image);
  }
};

TEST(WriteCompressed, DecompressesOntoTheCardAndProvesEveryChunk) {
  using image::fixture::Packer;
  for (Packer packer : {Packer::xzBlocks, Packer::zstdPipe, Packer::gzipMembers}) {
    SCOPED_TRACE(std::string(image::fixture::packerName(packer)));
    compressedScenario s(packer);
    // Ends up as the Done of the last write report, which must reach the size as written. Progress
    // is counted in decompressed bytes, not in those of the archive.
    std::int64_t lastWrite = 0;
    s.onProgress = [&](const Progress& p) {
      if (p.Phase == Phase::write)
        lastWrite = p.Done;
      EXPECT_EQ(p.Total, static_cast<std::int64_t>(s.image.size()));
    };
    // The read-back never reads the file again: it may go once the card is written.
    s.card->onHeadWritten = [&] { truncateFile(s.archivePath, 0); };
    auto result = s.write();
    ASSERT_TRUE(result) << result.error()->message();
    EXPECT_EQ(result->Bytes, static_cast<std::int64_t>(s.image.size()));
    EXPECT_EQ(result->Chunks, 6);
    EXPECT_EQ(result->SHA256, hashOf(s.image));
    EXPECT_EQ(s.card->content, s.image);
    EXPECT_EQ(lastWrite, static_cast<std::int64_t>(s.image.size()));
  }
}

// Each case gets past the checks made before the card is written, so the difference comes to light
// during the write or after it, and the card must be wiped. Chunk is -1 where the image as a whole
// is wrong.
TEST(WriteCompressed, AnImageThatIsNotTheVerifiedOneFailsAndWipesTheCard) {
  struct failureCase {
    const char* name;
    std::function<void(compressedScenario&)> arrange;
    std::string op;
    int chunk;
    std::string cause;  // the text of Err begins with this
  };
  const failureCase cases[] = {
      {"the file as shipped changed in place during the write",
       [](compressedScenario& s) {
         s.at(Phase::write, 1, [&] {
           // Near the archive's end, in its last chunk, and changed after the first report, so the
           // beginning has been proved and written by then. The offset in the message, 20971520,
           // is counted in the file as shipped, while chunk 4 is counted in the image as written.
           std::int64_t at = static_cast<std::int64_t>(s.archive.size()) - 64;
           patchFile(s.archivePath, at, s.archive[static_cast<std::size_t>(at)] ^ 0x40);
         });
       },
       // The last chunk as shipped is proved whole before the decompression may take a byte
       // of it, which it needs for chunk 4 as written.
       "image-changed", 4, "the image changed since it was verified (at byte 20971520)"},
      {"the plan's size as written is short of the archive's",
       [](compressedScenario& s) { s.job.ImageSize -= 4096; }, "image-changed", -1,
       "image changed since it was verified: the image grows past 20971520 bytes"},
      {"the plan's size as written is past the archive's end",
       [](compressedScenario& s) {
         // The card and the confirmed size grow along with the image, or the job would be refused
         // for its sizes. Chunk 5 then calls for 4608 bytes, of which the archive yields 4096.
         s.job.ImageSize += 512;
         s.card->content.resize(s.card->content.size() + 512, blankCard);
         s.job.DeviceSize += 512;
       },
       "image-changed", 5, "image changed since it was verified: the archive ends"},
      {"the plan's SHA-256 as written is another",
       [](compressedScenario& s) { s.job.ImageSHA256 = hashOf(bytes(3)); }, "image-changed", -1,
       "image changed since it was verified (sha256 as written now " +
           hashOf(scenario::tableImage())},
      {"a chunk reads back otherwise",
       [](compressedScenario& s) {
         // The bytes as written are not kept, so the read-back compares a digest per chunk and can
         // name the chunk's range, 3 * C to 4 * C - 1, but not the byte.
         s.card->onHeadWritten = [&] { s.card->content[3 * C + 9] ^= 1; };
       },
       "verify", 3, "read-back mismatch in the bytes from offset 12582912 to 16777215"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compressedScenario s;
    c.arrange(s);
    auto result = s.write();
    ASSERT_FALSE(result);
    auto err = support::as<Error>(result.error());
    ASSERT_NE(err, nullptr) << result.error()->message();
    EXPECT_EQ(err->Op, c.op);
    EXPECT_EQ(err->Chunk, c.chunk);
    EXPECT_TRUE(err->Touched);
    EXPECT_TRUE(err->Invalidated);
    EXPECT_TRUE(support::messageOf(err->Err).starts_with(c.cause)) << err->message();
    EXPECT_TRUE(
        std::ranges::all_of(std::span(s.card->content).first(MiB), [](auto b) { return b == 0; }));
  }
}

TEST(WriteCompressed, AFileThatIsNotTheVerifiedOneIsRefusedBeforeTheCardIsOpened) {
  struct {
    const char* name;
    std::function<void(compressedScenario&)> arrange;
    std::string reason;
  } cases[] = {
      {"cut short since the check",
       [](compressedScenario& s) {
         // The job's handle was opened before the cut, so the size that differs is the one the
         // open file has now, one byte less than ShippedSize.
         truncateFile(s.archivePath, static_cast<std::int64_t>(s.archive.size()) - 1);
       },
       "image changed since it was verified (size differs)"},
      {"the SHA-256 as shipped is not the proof's",
       [](compressedScenario& s) { s.job.ShippedSHA256 = hashOf(bytes(3)); },
       "no proof of the verified image's bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compressedScenario s;
    bool opened = false;
    // Set before the case is arranged, and run by the scenario's opener. It proves that the
    // refusal comes before the device is opened and not merely before the first write.
    s.onOpen = [&] { opened = true; };
    c.arrange(s);
    auto result = s.write();
    ASSERT_FALSE(result);
    auto refusal = support::as<RefusedError>(result.error());
    ASSERT_NE(refusal, nullptr) << result.error()->message();
    EXPECT_EQ(refusal->Reason, c.reason);
    EXPECT_FALSE(opened);
    EXPECT_EQ(s.card->calls["write"], 0);
  }
}

}  // namespace
}  // namespace kelvane::writer
