/*
 * Sends forms to the image step as a browser or a script would, and judges the step by the pages,
 * the upload directories and the number of verifications. Forms that may start a check go through
 * settle(), which waits for the check and gives the image page. The status then tells where a
 * refusal arose: 422 comes from the tests made before a check, while a refusal by the check itself
 * is stored and shown on a page with 200. checksumText() and cleanPath() are also tested directly,
 * without the app.
 */
#include <filesystem>

#include <fmt/format.h>

#include "app/wizard/wizard.h"
#include "app/wizard/wizard_test.h"
#include "support/files.h"

namespace kelvane::app::testing {
namespace {

namespace fs = std::filesystem;
using image::fixture::readFile;

// Starts with a card chosen and a signed image of 1 MiB on disk, which is not yet chosen.
class imageStep : public wizardTest {
 protected:
  void SetUp() override {
    wizardTest::SetUp();
    chooseCard(card_.Path);
    image_ = makeImage("tarrowind-1.2.img", 1 << 20);
  }

  // The image and signature as a browser uploads them, with the typed fields.
  httplib::MultipartFormDataItems uploadOf(const signedImage& image, bool withSignature = true) {
    // Tests change these parts by position: 0 is the image, 1 the signature, 2 the path, 3 the
    // signature path and 4 the checksum. The typed paths are sent empty, as a browser sends text
    // inputs left blank.
    httplib::MultipartFormDataItems parts = {
        {"image", readFile(image.path), "tarrowind-1.2.img", "application/octet-stream"}};
    // Without a signature the part is still sent, with an empty file name, as a browser does for a
    // file input left empty. The app must take it as no file at all.
    parts.push_back({"signature", withSignature ? readFile(image.signature) : "",
                     withSignature ? "tarrowind-1.2.img.minisig" : "", "application/octet-stream"});
    parts.push_back({"path", "", "", ""});
    parts.push_back({"sigpath", "", "", ""});
    parts.push_back({"sha256", image.sha256, "", ""});
    return parts;
  }

  // The image page once a check that the form started has ended.
  answer typed(const std::string& path, const std::string& sha256) {
    // Multipart but without a file, so the app goes by the typed path. No `source` is sent either.
    return settle(browser_->upload("/image", {{"path", path, "", ""}, {"sha256", sha256, "", ""}}));
  }
  answer uploaded(const httplib::MultipartFormDataItems& parts) {
    return settle(browser_->upload("/image", parts));
  }

  signedImage image_;
};

TEST_F(imageStep, VerifiesAnUploadedImageStoredPrivately) {
  auto page = uploaded(uploadOf(image_));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Image verified"));
  EXPECT_TRUE(contains(page.body, "<dd>tarrowind-1.2.img</dd>"));
  // Sizes are shown in decimal units: 1,048,576 bytes are 1.048576 MB, rounded to 1.0.
  EXPECT_TRUE(contains(page.body, "1.0 MB (1048576 bytes)"));
  EXPECT_TRUE(contains(page.body, image_.sha256));
  EXPECT_TRUE(contains(page.body, "minisign, Tarrowind release key "));
  EXPECT_TRUE(contains(page.body, "tarrowind image tarrowind-1.2.img"));
  // Verified, the image shows as chosen, and the form folds away behind a summary.
  EXPECT_TRUE(contains(page.body, "<h1>Image chosen<"));
  EXPECT_TRUE(contains(page.body, "<details class=\"another\">\n<summary>Choose another image"));
  // The form sent no `source`, and the state has an upload directory, so the upload side is the
  // one preselected.
  EXPECT_TRUE(contains(page.body, "name=\"source\" value=\"upload\" checked"));
  // After an upload the path field is not pre-filled with the stored copy; the checksum is.
  EXPECT_TRUE(contains(page.body, "name=\"path\" value=\"\""));
  EXPECT_TRUE(contains(page.body, "value=\"" + image_.sha256 + "\""));

  auto dirs = dirsIn("upload-");
  ASSERT_EQ(dirs.size(), 1u);
  // The copy has the fixed name, whatever the browser called the file.
  std::string stored = support::fromPath(support::toPath(dirs[0]) / "image.img");
  EXPECT_EQ(readFile(stored), readFile(image_.path));
  EXPECT_EQ(readFile(stored + "").size(), 1u << 20);
  EXPECT_EQ(readFile(support::fromPath(support::toPath(dirs[0]) / "image.sig")),
            readFile(image_.signature));
#ifndef _WIN32
  // The file must be 0600 and the directory 0700, so other users of the computer can neither read
  // nor list them.
  EXPECT_EQ(fs::status(support::toPath(stored)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(support::toPath(dirs[0])).permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
  EXPECT_EQ(browser_->get("/confirm").status, 200);
}

// An uploaded image makes finish() leave both typed paths aside. Neither names a file here, so
// using one of them would fail the verification.
TEST_F(imageStep, AnUploadWinsOverTypedPaths) {
  auto parts = uploadOf(image_);
  parts[2].content = "C:\\elsewhere\\other.img";
  parts[3].content = "C:\\elsewhere\\other.img.minisig";
  auto page = uploaded(parts);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Image verified"));
}

// The refusal says what to do, next to the field it is about, and names the files as the user
// knows them: the program's own copies stay out of sight.
TEST_F(imageStep, AnUploadWithoutItsSignatureIsRefused) {
  auto page = uploaded(uploadOf(image_, false));
  // 200 and not 422: the missing signature is found by the check, after the form has been
  // accepted.
  EXPECT_EQ(page.status, 200);
  // The upload stays although it was refused, since the refused choice is now the stored image.
  auto dirs = dirsIn("upload-");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(contains(page.body, "Image refused"));
  EXPECT_TRUE(contains(page.body,
                       "<p class=\"field-error\" id=\"signature-error\">The image "
                       "came without its signature. Add the .minisig file that came "
                       "with the image, then verify again.</p>"));
  EXPECT_TRUE(contains(page.body, "<a href=\"#signature\">Go to the signature file</a>"));
  EXPECT_TRUE(contains(page.body,
                       "no signature found (looked for tarrowind-1.2.img.minisig and "
                       "tarrowind-1.2.img.sig)"));
  // The details must name the files as they were uploaded and show no path of the stored copies.
  EXPECT_FALSE(contains(page.body, uploadRoot_));
  // The refusal stays with the image it is about, and the image still replaces the one before.
  EXPECT_TRUE(contains(browser_->get("/image").body, "id=\"signature-error\""));
  EXPECT_EQ(browser_->get("/confirm").location, "/image");
}

TEST_F(imageStep, EachRefusalSaysWhatToDoAtItsField) {
  // Its checksum is well formed but belongs to another image, so the form passes the first tests
  // and fails only on the comparison.
  auto other = makeImage("other.img", 1 << 20);
  // A valid signature by an unrelated key. Its name does not derive from the image's name, so it
  // is used only because the form gives its path.
  std::string foreign = support::fromPath(support::toPath(image_.path).parent_path() / "x.minisig");
  image::fixture::MinisignKey stranger(*files_, "stranger");
  stranger.sign(image_.path, foreign, "not ours");
  // The first two are refused by the check after it has started, the last two before any check
  // starts. The advice has to appear at the field in the same way for both.
  struct refusalCase {
    std::string name;
    httplib::MultipartFormDataItems form;
    std::string field;
    std::string lead;
  } cases[] = {
      {"wrong checksum",
       {{"path", image_.path, "", ""}, {"sha256", other.sha256, "", ""}},
       "sha256",
       "The image does not have the checksum you typed. Copy the checksum of this image from the "
       "Tarrowind download page"},
      {"another key",
       {{"path", image_.path, "", ""},
        {"sigpath", foreign, "", ""},
        {"sha256", image_.sha256, "", ""}},
       "sigpath",
       "This image was not signed by Tarrowind&apos;s release key."},
      {"not a checksum",
       {{"path", image_.path, "", ""}, {"sha256", "abc", "", ""}},
       "sha256",
       "That is not a SHA-256 checksum."},
      {"no image",
       {{"path", "", "", ""}, {"sha256", image_.sha256, "", ""}},
       "image",
       "Choose the image file, or type its path on this computer."},
  };
  for (const auto& c : cases) {
    auto page = settle(browser_->upload("/image", c.form));
    EXPECT_TRUE(
        contains(page.body, "<p class=\"field-error\" id=\"" + c.field + "-error\">" + c.lead))
        << c.name << "\n"
        << page.body;
    // The input has to refer to its error text by id, so that a screen reader reads the error out
    // together with the hint.
    EXPECT_TRUE(contains(page.body, "aria-describedby=\"" + c.field + "-hint " + c.field +
                                        "-error\" aria-invalid=\"true\""))
        << c.name;
  }
}

// Whatever is missing is said at once, each at its own field: here the checksum and the path that
// the user chose to type.
TEST_F(imageStep, EveryMissingFieldIsReportedAtOnce) {
  // With `source` set to "path", the message about the missing image moves from the file input to
  // the path input.
  auto page = settle(browser_->upload(
      "/image", {{"source", "path", "", ""}, {"path", "", "", ""}, {"sha256", "", "", ""}}));
  EXPECT_EQ(page.status, 422);
  EXPECT_TRUE(contains(page.body,
                       "<p class=\"field-error\" id=\"sha256-error\">That is not a "
                       "SHA-256 checksum."))
      << page.body;
  EXPECT_TRUE(contains(page.body,
                       "<p class=\"field-error\" id=\"path-error\">Type the path of "
                       "the image on this computer.</p>"));
  EXPECT_TRUE(contains(page.body, "<a href=\"#sha256\">Go to the SHA-256 checksum</a>"));
  EXPECT_TRUE(contains(page.body, "<h1>Choose the image<"));
  EXPECT_TRUE(contains(page.body, "name=\"source\" value=\"path\" checked"));
  // Nothing is verified, so the form must stay open and not fold away behind a summary.
  EXPECT_FALSE(contains(page.body, "<details class=\"another\""));
}

// sha256sum prints the checksum and the file name; the checksum is taken out of such a line.
TEST(checksumText, TakesTheChecksumOutOfWhatSha256sumPrints) {
  const std::string hash(64, 'a');
  // Capitals show that the letters are taken over as they are and not turned into lower case.
  const std::string upper(64, 'B');
  // Cutting one digit off the hash leaves 63, which is not a checksum, so that line comes back
  // whole, with its name.
  struct {
    std::string pasted, taken;
  } cases[] = {
      {hash, hash},
      {"  " + hash + "  tarrowind.img\n", hash},
      {hash + " *tarrowind.img", hash},
      {"\\" + hash + "  dir\\nname.img", hash},
      {hash + "\ttarrowind.img", hash},
      {"SHA256 (tarrowind.img) = " + upper, upper},
      {hash.substr(1) + "  x.img", hash.substr(1) + "  x.img"},  // not a checksum: left as typed
      {"abc def", "abc def"},
  };
  for (const auto& [pasted, taken] : cases)
    EXPECT_EQ(checksumText(pasted), taken) << pasted;
}

TEST_F(imageStep, UnreadableFormsAreRefusedWith400AndLeaveNoUpload) {
  auto signatureOnly = uploadOf(image_);
  signatureOnly[0] = {"image", "", "", "application/octet-stream"};  // the input left empty
  // The typed path names a real image, and still the lone signature is refused and not paired with
  // it.
  signatureOnly[2].content = image_.path;
  auto twoImages = uploadOf(image_);
  // The file of the first image exists already and is created exclusively, so opening it for the
  // second one fails.
  twoImages.push_back({"image", "second", "second.img", "application/octet-stream"});

  struct form {
    std::string name;
    httplib::MultipartFormDataItems parts;
    std::string text;
  } forms[] = {
      {"signature without image", signatureOnly, "a signature was uploaded without its image"},
      {"two images", twoImages, "cannot store the upload: open "},
  };
  for (const auto& [name, parts, text] : forms) {
    // Sent without settle(), as these must be refused in the reply to the form itself.
    auto page = browser_->upload("/image", parts);
    EXPECT_EQ(page.status, 400) << name;
    EXPECT_TRUE(contains(page.body, "Image refused")) << name;
    EXPECT_TRUE(contains(page.body, html(text))) << name << "\n" << page.body;
    // Files stored before the failure have to go together with their directory, since no state
    // refers to them.
    EXPECT_TRUE(dirsIn("upload-").empty()) << name;
  }
}

TEST_F(imageStep, AFormThatStopsHalfwayIsRefusedWith400) {
  // The body ends inside the image part, without the closing boundary "--b--".
  auto page = browser_->send(
      "/image",
      "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.img\"\r\n\r\npartial",
      "multipart/form-data; boundary=b");
  EXPECT_EQ(page.status, 400);
  EXPECT_TRUE(contains(page.body, "cannot read the form: "));
  // Whatever was stored of the partial file must be gone again.
  EXPECT_TRUE(dirsIn("upload-").empty());
}

// Scripts write the image part's disposition in ways browsers never do; the upload must still
// win over the typed path, which names no file here.
TEST_F(imageStep, AScriptedUploadIsReadAsABrowsersIs) {
  const std::string boundary = "kelvane-script-boundary";
  // Writes the part by hand, so the disposition can be unquoted, reordered or encoded, which the
  // upload helper leaves no room for.
  auto field = [&](std::string_view disposition, std::string_view content) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; {}\r\n\r\n{}\r\n", boundary,
                       disposition, content);
  };
  // What follows the image part is the same in each case, up to and including the closing
  // boundary.
  const std::string rest = field("name=signature; filename=a.minisig", readFile(image_.signature)) +
                           field("name=path", "C:\\elsewhere\\other.img") +
                           field("name=sha256", image_.sha256) + "--" + boundary + "--";
  // The third case writes the media type in mixed case and encodes the file name: %C3%A9 stands
  // for the two bytes of "é" in UTF-8, which the page must show decoded. The last one has a file
  // name but no field name, so it cannot be told what the file is for, and the form is refused.
  const struct {
    std::string contentType, image;
    int status;
    std::string text;
  } cases[] = {
      {"multipart/form-data", "name=image; filename=tarrowind-1.2.img", 200,
       "<dd>tarrowind-1.2.img</dd>"},
      {"multipart/form-data", "filename=\"tarrowind-1.2.img\"; name=\"image\"", 200,
       "<dd>tarrowind-1.2.img</dd>"},
      {"Multipart/Form-Data", "name=\"image\"; filename*=UTF-8''tarrowind-%C3%A9.img", 200,
       "<dd>tarrowind-\xc3\xa9.img</dd>"},
      {"multipart/form-data", "filename*=UTF-8''tarrowind-1.2.img", 400,
       "cannot read the form: a part has no name: "},
  };
  for (const auto& c : cases) {
    auto page = settle(browser_->send("/image", field(c.image, readFile(image_.path)) + rest,
                                      c.contentType + "; boundary=" + boundary));
    EXPECT_EQ(page.status, c.status) << c.image << "\n" << page.body;
    EXPECT_TRUE(contains(page.body, c.text)) << c.image << "\n" << page.body;
  }
}

TEST_F(imageStep, TypedPathsAreCleanedAndChecked) {
  std::string dir = support::fromPath(support::toPath(image_.path).parent_path());
  // A quote at one end only is no pair and stays in the path, so the file is not found and the
  // message shows the quote. The directory does exist and therefore gets the other message, that
  // it is not a regular file.
  struct typedCase {
    std::string path;
    int status;
    std::string text;
  } cases[] = {
      {"  \"" + image_.path + "\"  ", 200, "Image verified"},
      {"'" + image_.path + "'", 200, "Image verified"},
      {"\"" + image_.path, 422,
       "cannot read image: stat \"" + image_.path + ": no such file or directory"},
      {dir, 422, "image " + dir + " is not a regular file"},
      {"", 422, "choose an image file, or type its path"},
  };
  for (const auto& [path, status, text] : cases) {
    auto page = typed(path, image_.sha256);
    EXPECT_EQ(page.status, status) << path;
    EXPECT_TRUE(contains(page.body, html(text))) << path << "\n" << page.body;
  }
}

TEST_F(imageStep, ATypedPathIsPreFilledAsTyped) {
  // The blanks do not keep the checksum from being accepted, but the state holds the text as it
  // was sent.
  std::string sha = "  " + image_.sha256 + " ";
  auto page = typed(image_.path, sha);
  ASSERT_EQ(page.status, 200);
  // A further visit shows that the fields are filled from the stored state and not from the form
  // just sent.
  page = browser_->get("/image");
  EXPECT_TRUE(contains(page.body, "name=\"path\" value=\"" + html(image_.path) + "\""));
  EXPECT_TRUE(contains(page.body, "value=\"" + sha + "\""));
  EXPECT_TRUE(contains(page.body, "<dd>tarrowind-1.2.img</dd>"));
}

TEST_F(imageStep, ChecksTheChecksumFirstAndTheSizeBeforeHashing) {
  // 64 MiB and 512 bytes are 67,109,376 bytes, one sector more than the card's 67,108,864.
  auto tooBig = makeImage("huge.img", (64 << 20) + 512);
  // 1000 lies between one sector of 512 bytes and two, so it cannot be written as whole sectors.
  auto odd = makeImage("odd.img", 1000);
  struct sizeCase {
    std::string path;
    std::string sha256;
    std::string text;
  } cases[] = {
      {"", "", "\"\" is not a SHA-256 (64 hex characters)"},
      {tooBig.path, tooBig.sha256,
       "refused: device \\\\.\\PhysicalDrive2 is smaller than the image (67108864 < 67109376 "
       "bytes)"},
      {odd.path, odd.sha256, "refused: image size 1000 is not a multiple of 512-byte sectors"},
  };
  for (const auto& [path, sha256, text] : cases) {
    auto page = typed(path, sha256);
    EXPECT_EQ(page.status, 422) << path;
    EXPECT_TRUE(contains(page.body, html(text))) << path << "\n" << page.body;
  }
  // The cases above were refused before a check began, so no image was read for them.
  EXPECT_EQ(verifications_, 0);

  // A well-formed checksum that does not match gets past the first tests. The image is then read,
  // and the refusal comes from the check, with status 200.
  auto wrong = typed(image_.path, std::string(64, 'a'));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(contains(wrong.body, "checksum mismatch: expected sha256 " + std::string(64, 'a')));
  // A line as sha256sum prints it is taken for its checksum.
  auto pasted = typed(image_.path, image_.sha256 + "  tarrowind-1.2.img");
  EXPECT_TRUE(contains(pasted.body, "Image verified")) << pasted.body;
}

TEST_F(imageStep, CutsLongFieldsAt8192Bytes) {
  auto page = typed(image_.path, std::string(9000, 'f'));
  EXPECT_EQ(page.status, 422);
  // Of the 9000 digits sent, 8192 are kept. The closing quote right behind them shows that the cut
  // is exact and that no digit too many got through.
  EXPECT_TRUE(contains(page.body, "&quot;" + std::string(uploadFieldLimit, 'f') + "&quot;"));
}

TEST_F(imageStep, ReplacingAnUploadRemovesTheOneBefore) {
  ASSERT_EQ(uploaded(uploadOf(image_)).status, 200);
  auto first = dirsIn("upload-");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(uploaded(uploadOf(image_)).status, 200);
  auto second = dirsIn("upload-");
  ASSERT_EQ(second.size(), 1u);
  // The names differ, so the directory that is left belongs to the second upload and the first one
  // was removed.
  EXPECT_NE(first[0], second[0]);
  // A typed path replaces the upload too; a form that cannot be read replaces nothing.
  ASSERT_EQ(typed(image_.path, image_.sha256).status, 200);
  // A typed path has no directory of its own, so storing it gives back the one of the upload for
  // removal.
  EXPECT_TRUE(dirsIn("upload-").empty());
}

TEST_F(imageStep, AURLEncodedFormNamesATypedPath) {
  // This encoding goes through parseForm() and not through the multipart reader, but the typed
  // path is cleaned of its quotes in the same way.
  auto page = settle(
      browser_->post("/image", {{"path", "\"" + image_.path + "\""}, {"sha256", image_.sha256}}));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Image verified"));
}

TEST_F(imageStep, WithoutACardSendsBackToTheCardStep) {
  ASSERT_EQ(browser_->post("/reset", {}).location, "/card");
  EXPECT_EQ(browser_->get("/image").location, "/card");
  // A missing card is noticed before the form is read, so even a form that would pass leads to
  // /card.
  EXPECT_EQ(typed(image_.path, image_.sha256).location, "/card");
}

TEST(cleanPath, RemovesOnePairOfMatchingQuotes) {
  // One pair goes at most, so doubled quotes leave one pair standing. Unequal quotes and a lone
  // quote stay. An empty pair leaves an empty path, which precheckImage() reports as no image
  // chosen.
  struct {
    std::string in, out;
  } cases[] = {
      {"  C:\\a b\\x.img ", "C:\\a b\\x.img"},
      {"\"C:\\x.img\"", "C:\\x.img"},
      {" 'x.img' ", "x.img"},
      {"\"x.img'", "\"x.img'"},
      {"\"x.img", "\"x.img"},
      {"\"\"x\"\"", "\"x\""},
      {"\"", "\""},
      {"\"\"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace kelvane::app::testing
