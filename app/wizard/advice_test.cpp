/*
 * Checks how an error becomes what a page shows, without a server or browser. One table runs
 * refusalOf over kinds of error and compares the field, the lead sentence and the text; the other
 * runs shownText over messages that hold paths. Both functions take the image state and the root
 * directory "/run/tk", since the same error or path reads differently for an uploaded image than
 * for one whose path was typed.
 */
#include <gtest/gtest.h>

#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

// Every kind of refusal gets a sentence that says what to do, and the field it is about; the
// program's own message stays as it is.
TEST(RefusalOf, ChoosesTheAdviceByTheKindOfError) {
  // Only the uploaded state has an UploadDir and signature fields. The same missing-signature
  // error must therefore point at "signature" for this one and at "sigpath" for the typed one.
  imageState uploaded{.Path = "/run/tk/upload-1/image.img",
                      .Name = "box.img",
                      .SigPath = "/run/tk/upload-1/image.sig",
                      .UploadDir = "/run/tk/upload-1",
                      .SigName = "box.img.minisig"};
  imageState typed{.Path = "/home/me/box.img", .Name = "box.img"};
  using image::SignatureError;
  using image::SignatureProblem;
  // state may be null: the cases from the confirmation on pass no image. leadStart holds just the
  // beginning of the sentence where the advice is long, so the words after it can change without
  // breaking a case.
  const struct {
    std::string name;
    support::Error err;
    const imageState* state;
    std::string field;
    std::string leadStart;
  } cases[] = {
      {"advised", advise(support::errorf("x"), "path", "Check the path."), &typed, "path",
       "Check the path."},
      {"checksum", std::make_shared<image::ChecksumError>("aa", "bb"), &uploaded, "sha256",
       "The image does not have the checksum you typed. Copy the checksum of this image from the "
       "Tarrowind download page"},
      {"no signature, uploaded",
       std::make_shared<SignatureError>("no signature found", SignatureProblem::missing), &uploaded,
       "signature", "The image came without its signature. Add the .minisig file"},
      {"no signature, typed",
       std::make_shared<SignatureError>("no signature found", SignatureProblem::missing), &typed,
       "sigpath", "No signature was found next to the image. Put the .minisig file"},
      {"another key",
       support::wrap(
           std::make_shared<SignatureError>("signed by key A", SignatureProblem::otherKey),
           "context"),
       &uploaded, "signature", "This image was not signed by Tarrowind's release key."},
      {"changed image",
       std::make_shared<SignatureError>("does not match", SignatureProblem::mismatch), &uploaded,
       "signature", "The signature does not match this image"},
      {"confirmation", std::make_shared<disk::ConfirmError>("p", "sd:1", true, "mismatch"), nullptr,
       "confirm", "What you typed is not this card's model and size."},
      {"card gone", std::make_shared<disk::RefusedError>("p", "", disk::Reason::notEnumerated, ""),
       nullptr, "", "That card is no longer in the reader."},
      {"card in use", std::make_shared<disk::RefusedError>("p", "m", disk::Reason::mounted, ""),
       nullptr, "", "The card is in use by this computer. Eject it first"},
      {"too large", std::make_shared<writer::RefusedError>("too large"), nullptr, "",
       "This image can't be written to this card"},
      {"anything else", support::errorf("boom"), nullptr, "", "Fallback."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Fallback." may come back only for the last case, a plain error. The first case is a plain
    // error too, but advise gave it a sentence and a field, and those win.
    refusal shown = refusalOf(c.err, "Fallback.", c.state, "/run/tk");
    EXPECT_EQ(shown.field, c.field);
    EXPECT_TRUE(shown.lead.starts_with(c.leadStart)) << shown.lead;
    EXPECT_EQ(shown.text, c.err->message());
  }
}

TEST(ShownText, KeepsTheProgramsOwnPathsOutOfSight) {
  // Path is swapped for Name and SigPath for SigName. What follows the path survives, so
  // image.img.minisig in the upload directory reads box.img.minisig.
  imageState uploaded{.Path = "/run/tk/upload-1/image.img",
                      .Name = "box.img",
                      .SigPath = "/run/tk/upload-1/image.sig",
                      .UploadDir = "/run/tk/upload-1",
                      .SigName = "box.img.minisig"};
  // This path starts with the same characters as the root but lies outside it. A bare prefix
  // replacement would turn it into "(a temporary file)-other/box.img".
  imageState typed{.Path = "/run/tk-other/box.img", .Name = "box.img"};
  // With a null state there is no name to put in, so a path under the root is replaced whole, up
  // to the quote or colon after it. The root by itself is replaced as well.
  const struct {
    std::string text;
    const imageState* state;
    std::string shown;
  } cases[] = {
      {"no signature found (looked for /run/tk/upload-1/image.img.minisig and "
       "/run/tk/upload-1/image.img.sig)",
       &uploaded, "no signature found (looked for box.img.minisig and box.img.sig)"},
      {"cannot read signature: open /run/tk/upload-1/image.sig: denied", &uploaded,
       "cannot read signature: open box.img.minisig: denied"},
      {"cannot prepare the write: mkdir /run/tk/write-123: full", nullptr,
       "cannot prepare the write: mkdir (a temporary file): full"},
      {"open \"/run/tk/write-1/plan.json\", then /run/tk", nullptr,
       "open \"(a temporary file)\", then (a temporary file)"},
      // A path the user typed is theirs, and shown as it is.
      {"cannot read image: stat /run/tk-other/box.img: gone", &typed,
       "cannot read image: stat /run/tk-other/box.img: gone"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shownText(c.text, c.state, "/run/tk"), c.shown) << c.text;
}

}  // namespace
}  // namespace kelvane::app
