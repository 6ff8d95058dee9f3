// The image step: the image comes as an upload through the browser or as a path on this
// computer, and is verified at once against the typed checksum, the release key and the card.
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/front/form.h"
#include "app/front/multipart.h"
#include "app/wizard/wizard.h"
#include "image/archive.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;
using support::errorf;
using support::fail;

constexpr std::string_view imageRefused = "Image refused";
// Uploads are stored under these fixed names, so the file name that the browser sent is not part
// of a path on disk. That name is kept separately, next to the path.
constexpr std::string_view uploadedImage = "image.img";
constexpr std::string_view uploadedSignature = "image.sig";
// Uploads reach the disk in writes of this size, not in the network's small pieces.
constexpr std::size_t sinkBufferSize = 1 << 20;

#ifdef _WIN32
constexpr std::string_view pathSeparators = "\\/";
#else
// Here a backslash is an ordinary character in a file name and must not split it.
constexpr std::string_view pathSeparators = "/";
#endif
// A browser may send a Windows path as the file name, whatever system it runs on.
constexpr std::string_view clientSeparators = "\\/";

// Trailing separators are ignored, so "/img/a.img/" gives "a.img". A path of nothing but
// separators gives its first character, and an empty path gives an empty string.
std::string lastElement(std::string_view path, std::string_view separators) {
  auto end = path.find_last_not_of(separators);
  if (end == std::string_view::npos)
    return std::string(path.substr(0, 1));
  path = path.substr(0, end + 1);
  auto start = path.find_last_of(separators);
  return std::string(start == std::string_view::npos ? path : path.substr(start + 1));
}

support::Error cannotRead(std::string_view cause) {
  return errorf(fmt::format("cannot read the form: {}", cause));
}

support::Error cannotStore(const support::Error& cause) {
  return errorf(fmt::format("cannot store the upload: {}", cause->message()));
}

// Whether the file at `path` starts as an archive does; a file that cannot be read is left to the
// check to refuse.
bool compressedFile(const std::string& path) {
  auto file = support::SourceFile::open(path);
  if (!file)
    return false;
  auto format = image::fileFormat(*file);
  // A format that cannot be told counts as not compressed, so precheckImage() then tests the
  // file's size as that of a raw image.
  return format && *format != image::Format::raw;
}

constexpr std::string_view formFallback =
    "The form could not be read. Choose the files again and press Verify the image.";

bool isHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string inDir(const std::string& dir, std::string_view name) {
  return support::fromPath(support::toPath(dir) / support::toPath(name));
}

// The image named by the typed fields.
imageForm typedImage(std::string_view path, std::string_view sigPath, std::string sha256) {
  imageForm form;
  form.path = cleanPath(path);
  form.sigPath = cleanPath(sigPath);
  // Taken from the cleaned path, so quotes typed around the path do not end up in the name.
  form.name = lastElement(form.path, pathSeparators);
  form.sha256 = std::move(sha256);
  return form;
}

// Takes a multipart image form apart as it streams in: the text fields into memory (cut at
// uploadFieldLimit), the files into a new upload directory.
class imageUpload {
 public:
  // Fed by readImageForm(): startPart() at the head of a part, take() for its data as it arrives,
  // and finish() once at the end. Keeps a reference to the app, which must outlive it.
  explicit imageUpload(const app& a) : app_(a) {}

  // Ends the part before, then sets the target that take() fills. A part that fits no target is
  // counted and dropped. That includes a file input left empty, which browsers send as a part with
  // an empty file name.
  bool startPart(const httplib::MultipartFormData& part) {
    if (!endPart())
      return false;
    if (part.name == "path" || part.name == "sigpath" || part.name == "sha256" ||
        part.name == "source") {
      // A std::map keeps its elements in place, so this pointer stays valid when other fields are
      // added.
      text_ = &fields_[part.name];
      text_->clear();  // a later field of the same name replaces the earlier one
    } else if ((part.name == "image" || part.name == "signature") && !part.filename.empty()) {
      return startFile(part);
    }
    return true;
  }

  bool take(const char* data, std::size_t size) {
    // Dropped data counts too. A body sent without a Content-Length passes the test in
    // readImageForm() and meets its limit only here.
    received_ += static_cast<std::int64_t>(size);
    if (received_ > uploadBodyLimit)
      return failWith(cannotRead("request body too large"));
    if (text_) {
      // Appends no more than the room left. With a limit of 8192 and 8000 bytes held, a piece of
      // 1000 adds 192 and later pieces add none. The inner min keeps the unsigned subtraction from
      // wrapping round.
      text_->append(data,
                    std::min(size, uploadFieldLimit - std::min(uploadFieldLimit, text_->size())));
    } else if (file_) {
      if (auto err = file_->write(std::string_view(data, size)))
        return failWith(cannotStore(err));
    }
    return true;
  }

  // Closes the current part; false when its file could not be completed.
  bool endPart() {
    text_ = nullptr;
    if (!file_)
      return true;
    // Closing writes what is still buffered, so a full disk may show only here.
    auto err = file_->close();
    // Dropped even when closing failed, so that a later call does not close it a second time.
    file_.reset();
    return !err || failWith(cannotStore(err));
  }

  // `read` is why the body could not be read whole, or none.
  imageForm finish(const support::Error& read) {
    imageForm form;
    // No further part follows to end the last one, so it is ended here. After a failed read this
    // is left out, as the form is refused anyway.
    if (!read)
      endPart();
    // A failure met while storing goes first: it names the cause, where `read` may only tell that
    // the reading stopped.
    if (!failure_ && read)
      failure_ = cannotRead(read->message());
    // The order decides which source counts: a failure, then an uploaded image, then a lone
    // signature, and typed paths only when no file was uploaded. An image uploaded without a
    // signature leaves `sigPath` empty, even if a signature path was typed.
    if (failure_) {
      form.err = failure_;
    } else if (!image_.empty()) {
      form.path = image_;
      form.name = imageName_;
      form.sigPath = signature_;
      form.sigName = signatureName_;
      form.sha256 = fields_["sha256"];
    } else if (!signature_.empty()) {
      form.err = errorf("a signature was uploaded without its image");
    } else {
      // A field that was not sent reads as an empty string here, and precheckImage() reports it
      // where it is required.
      form = typedImage(fields_["path"], fields_["sigpath"], fields_["sha256"]);
    }
    form.byPath = fields_["source"] == "path";
    // Handed over even with an error, since the caller has to remove the directory then.
    form.uploadDir = dir_;
    return form;
  }

 private:
  // Both files go into one directory. It is made at the first file, so a form with typed paths
  // makes none.
  bool startFile(const httplib::MultipartFormData& part) {
    if (dir_.empty()) {
      auto dir = support::makePrivateDir(app_.uploadRoot, "upload-");
      if (!dir)
        return failWith(cannotStore(dir.error()));
      dir_ = std::move(*dir);
    }
    bool isImage = part.name == "image";
    std::string path = inDir(dir_, isImage ? uploadedImage : uploadedSignature);
    // The file is created exclusively, so a second part of the same name fails here. A form with
    // two images is thus refused, and its second image does not overwrite the first.
    auto file = saveFile(path);
    if (!file)
      return failWith(cannotStore(file.error()));
    file_ = std::move(*file);
    // Set only once the file is open, because finish() takes a path that is not empty to mean an
    // uploaded file.
    if (isImage) {
      image_ = path;
      imageName_ = lastElement(part.filename, clientSeparators);
    } else {
      signature_ = path;
      signatureName_ = lastElement(part.filename, clientSeparators);
    }
    return true;
  }

  // Keeps the first failure, as later ones may only follow from it. Returns false so that a caller
  // can return its result directly.
  bool failWith(support::Error err) {
    if (!failure_)
      failure_ = std::move(err);
    return false;
  }

  const app& app_;
  std::map<std::string, std::string> fields_;
  std::string* text_ = nullptr;     // the text field being read
  std::optional<uploadSink> file_;  // the file being stored
  std::string dir_;
  std::string image_;
  std::string imageName_;
  std::string signature_;
  std::string signatureName_;
  std::int64_t received_ = 0;
  support::Error failure_;
};

}  // namespace

// write() does not let the buffer grow past this size, so appending to it needs no new allocation.
uploadSink::uploadSink(support::File file) : file_(std::move(file)) {
  buffer_.reserve(sinkBufferSize);
}

// Gathers small pieces into one write. With 1,000,000 bytes buffered, a piece of 100,000 would
// pass 1,048,576, so the buffer is written out first and the piece starts the next one.
support::Error uploadSink::write(std::string_view data) {
  if (buffer_.size() + data.size() > sinkBufferSize) {
    if (auto err = file_.write(buffer_))
      return err;
    buffer_.clear();
  }
  // A piece this large goes straight to the file. The order of the bytes holds because the buffer
  // is empty by now: it was either just written out, or the piece is exactly as large as the
  // buffer and fitted only because nothing was in it.
  if (data.size() >= sinkBufferSize)
    return file_.write(data);
  buffer_.append(data);
  return nullptr;
}

// Needed for a complete file, as write() may leave up to 1 MiB in the buffer. The file is closed
// even if that last write fails, and the error of the write is the one reported then.
support::Error uploadSink::close() {
  auto err = file_.write(buffer_);
  buffer_.clear();
  auto closed = file_.close();
  return err ? err : closed;
}

// Fails if the path exists already. With mode 0600 only the owner may read and write the file,
// where the system has such permissions.
support::Result<uploadSink> saveFile(const std::string& path) {
  auto file = support::File::open(path, support::File::Mode::createExclusive, 0600);
  if (!file)
    return fail(file.error());
  return uploadSink(std::move(*file));
}

// Finds the checksum in a line as checksum tools print it. Text that fits no such form comes back
// untrimmed, so a refusal can quote what was typed.
std::string checksumText(std::string_view pasted) {
  std::string_view text = support::trimSpace(pasted);
  // BSD style: "SHA256 (NAME) = HASH".
  if (text.starts_with("SHA256 (")) {
    // Searched from the end, since the name may contain the same characters. The 4 is their
    // length, and nothing but the checksum may follow them.
    auto equals = text.rfind(") = ");
    if (equals != std::string_view::npos && isHex64(text.substr(equals + 4)))
      return std::string(text.substr(equals + 4));
  }
  // sha256sum: "HASH  NAME", "HASH *NAME", and "\HASH  NAME" for a name with escapes in it.
  std::string_view line = text.starts_with('\\') ? text.substr(1) : text;
  // Cutting at the first blank drops the name together with the "*" that may stand before it.
  auto gap = line.find_first_of(" \t");
  if (gap != std::string_view::npos && isHex64(line.substr(0, gap)))
    return std::string(line.substr(0, gap));
  // A bare checksum has no gap and ends up here as well, still with any blanks around it.
  return std::string(pasted);
}

// Blanks go first, then one pair of equal quotes; blanks inside the quotes stay. The size test
// keeps a lone quote from counting as both ends of a pair.
std::string cleanPath(std::string_view text) {
  text = support::trimSpace(text);
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// Takes both encodings that a form can have. An error is returned inside the form, not instead of
// it, so that the directory of a failed upload reaches the caller.
imageForm readImageForm(const app& a, const request& r) {
  auto type = parseMediaType(r.http.get_header_value("Content-Type"));
  if (!type || type->type != "multipart/form-data") {
    auto values = parseForm(r);
    if (!values)
      return {.err = values.error()};
    imageForm form = typedImage(values->get("path"), values->get("sigpath"), values->get("sha256"));
    form.byPath = values->get("source") == "path";
    return form;
  }
  // Refuses by the announced length, before any of the body is read or stored.
  if (r.http.get_header_value<std::uint64_t>("Content-Length") >
      static_cast<std::uint64_t>(uploadBodyLimit)) {
    return {.err = cannotRead("request body too large")};
  }
  imageUpload upload(a);
  auto read = r.body.readMultipart(
      [&](const httplib::MultipartFormData& part) { return upload.startPart(part); },
      [&](const char* data, std::size_t size) { return upload.take(data, size); });
  return upload.finish(read);
}

// The tests that need no reading of the whole image. They run in chooseImage(), where a refusal
// keeps the check from starting, and again in verifyImage() on the check's own task. The size
// returned is that of the file on disk, which for a compressed image is not the size written to
// the card.
support::Result<imageFacts> precheckImage(const app& a, const imageState& state,
                                          const disk::Device& card) {
  // What is missing or malformed in the form is reported all at once.
  support::Error checksum;
  support::Error noImage;
  auto sha256 = image::ParseSHA256(checksumText(state.SHAInput));
  if (!sha256) {
    checksum = advise(sha256.error(), "sha256",
                      "That is not a SHA-256 checksum. Copy the 64 characters from the Tarrowind "
                      "download page.");
  }
  if (state.Path.empty()) {
    // The message goes to the field of the source that the user picked.
    noImage =
        advise(errorf("choose an image file, or type its path"), state.ByPath ? "path" : "image",
               state.ByPath ? "Type the path of the image on this computer."
                            : "Choose the image file, or type its path on this computer.");
  }
  if (auto missing = support::join({checksum, noImage}))
    return fail(missing);
  std::error_code code;
  auto path = support::toPath(state.Path);
  auto status = fs::status(path, code);
  std::int64_t size = 0;
  // `code` may come from either call: from status() when nothing is there, or from file_size()
  // when the file goes away in between. A directory sets no error and is refused further down.
  if (!code && fs::is_regular_file(status))
    size = static_cast<std::int64_t>(fs::file_size(path, code));
  if (code) {
    return fail(
        advise(support::wrap(support::pathError("stat", state.Path, support::fromErrorCode(code)),
                             "cannot read image"),
               "path", "There is no image at that path. Check the path, or choose the file."));
  }
  if (!fs::is_regular_file(status)) {
    return fail(advise(errorf(fmt::format("image {} is not a regular file", state.Path)), "path",
                       "That path is not an image file. Type the path of the .img file."));
  }
  // A compressed image's size as written is known only once it is decompressed, in the check.
  if (!compressedFile(state.Path)) {
    // Refuses a raw image that is not made of whole sectors or is larger than the card before
    // anything is hashed.
    if (auto refused = writer::Check({.ImageSize = size,
                                      .ImageSHA256 = *sha256,
                                      .DevicePath = card.Path,
                                      .DeviceSize = card.Size})) {
      return fail(refused);
    }
  }
  // Without a usable key every image is refused; no need to read one to say so.
  if (a.d.keyErr) {
    return fail(advise(a.d.keyErr, "",
                       "This copy of Kelvane has no usable release key, so it can't check any "
                       "image. Get Kelvane again from the Tarrowind download page."));
  }
  return imageFacts{.sha256 = *sha256, .size = size};
}

// The card is tested again at the end because the written size of a compressed image is known only
// then.
support::Result<image::VerifiedPtr> verifyImage(const app& a, const imageState& state,
                                                const disk::Device& card,
                                                const image::ReadWatch& watch) {
  auto facts = precheckImage(a, state, card);
  if (!facts)
    return fail(facts.error());
  // The name goes along with the path because an upload is stored as "image.img", which the user
  // has never seen.
  auto verified = image::VerifyPath(a.d.verify, state.Path, facts->sha256, state.SigPath, watch,
                                    {.name = state.Name, .writtenLimit = card.Size});
  if (!verified)
    return fail(verified.error());
  if (auto refused = writer::Check(writer::jobOf(**verified, card.Path, card.Size)))
    return fail(refused);
  return *verified;
}

// Accepts a null state, and the form then starts from the defaults.
struct view app::imageView(const imageState* state, const disk::Device& card) const {
  bool chosen = state && state->V;
  struct view v = view(chosen ? "Image chosen" : "Choose the image", 2);
  v.Dev = devView(card);
  v.PathDefault = defaultImage;
  v.SHADefault = defaultSHA;
  v.ByPath = !defaultImage.empty();
  v.ImageChosen = chosen;
  if (state) {
    v.Image = imgView(state);
    // The path of an upload is the program's own copy, so the path field keeps its default then.
    if (state->UploadDir.empty())
      v.PathDefault = state->Path;
    v.SHADefault = state->SHAInput;
    // Holds also for a form that sent no `source`: a path without an upload directory can only
    // have been typed.
    v.ByPath = state->ByPath || (state->UploadDir.empty() && !state->Path.empty());
  }
  return v;
}

// The caller must hold `a.mu`. Returns the upload directory that is no longer needed, or an empty
// string. The caller removes it after letting go of the lock, since deleting a large file may take
// a while.
std::string swapImageLocked(app& a, const imageState& chosen, bool& stored) {
  // A write may have started while this image was verified: it keeps the image it was given.
  stored = !(a.job && !a.job->finished);
  if (!stored)
    return chosen.UploadDir;
  // The state is replaced as a whole and not changed in place, so whoever still holds the old one
  // can go on reading it.
  auto replaced = std::exchange(a.img, std::make_shared<const imageState>(chosen));
  // Two typed paths both have an empty directory, compare equal and leave nothing to remove.
  if (replaced && replaced->UploadDir != chosen.UploadDir)
    return replaced->UploadDir;
  return "";
}

// Without a card the state is left out, as imageView() needs one. This happens when chooseImage()
// refuses because of a running write before it has looked for the card.
void renderImage(const app& a, httplib::Response& w, int status,
                 const std::optional<disk::Device>& card, const imageState* state,
                 const std::optional<refusal>& refused) {
  struct view v = card ? a.imageView(state, *card) : a.view("Choose the image", 2);
  if (refused)
    showRefusal(v, *refused, std::string(imageRefused));
  a.render(w, status, "image", v);
}

void app::imagePage(httplib::Response& w, const request&) {
  if (running(*this))
    return redirect(w, "/progress");
  if (checking(*this))
    return redirect(w, "/verify");
  auto [card, state] = selection(*this);
  if (!card)
    return redirect(w, "/card");
  // A refusal stored with the image shows again on later visits, until another choice replaces it.
  std::optional<refusal> refused = state ? state->Refused : std::nullopt;
  bool fits = true;
  if (state && state->V) {
    auto tooLarge = writer::Check(writer::jobOf(*state->V, card->Path, card->Size));
    if (tooLarge) {
      // The image no longer fits the card chosen since: no way on to the confirm step.
      refused = refusalOf(tooLarge, std::string(imageFallback), &*state, uploadRoot);
      fits = false;
    }
  }
  struct view v = imageView(state ? &*state : nullptr, *card);
  // Takes back what imageView() set for a verified image, on this page only; the stored state is
  // not touched. `v.Image` is set here, since `fits` turns false only when there is a state.
  if (!fits) {
    v.Image->Verified = false;
    v.ImageChosen = false;
    v.Title = "Choose the image";
  }
  if (refused)
    showRefusal(v, *refused, std::string(imageRefused));
  render(w, 200, "image", v);
}

// An upload directory has one of three ends here: a started check takes it over, the stored image
// keeps it, or it is removed before the reply.
void app::chooseImage(httplib::Response& w, const request& r) {
  auto [card, previous] = selection(*this);
  const imageState* shown = previous ? &*previous : nullptr;
  auto refuse = [&](int status, const imageState* state, const support::Error& err,
                    std::string_view fallback) {
    renderImage(*this, w, status, card, state,
                refusalOf(err, std::string(fallback), state, uploadRoot));
  };
  // Tested before the form is read, so a form refused for a running write stores nothing.
  if (running(*this))
    return refuse(409, shown, busyError(), imageFallback);
  if (!card)
    return redirect(w, "/card");
  // Two presses never start two checks: the second is sent to the one that runs.
  if (checking(*this))
    return redirect(w, "/verify");

  imageForm form = readImageForm(*this, r);
  if (form.err) {
    if (!form.uploadDir.empty())
      (void)support::removeAll(form.uploadDir);
    // Shows the image chosen before, as a form that cannot be read replaces nothing.
    return refuse(400, shown, form.err, formFallback);
  }
  imageState chosen{.Path = form.path,
                    .Name = form.name,
                    .SigPath = form.sigPath,
                    .UploadDir = form.uploadDir,
                    .SHAInput = form.sha256,
                    .SigName = form.sigName,
                    .ByPath = form.byPath,
                    .V = nullptr,
                    .Refused = std::nullopt};
  auto facts = precheckImage(*this, chosen, *card);
  if (facts) {
    // No check starts when another one began while this form was read, when the app is stopping,
    // or when no thread could be had. The upload then has no owner and is removed here. The
    // redirect still fits, as /verify leads on to /image when no check runs.
    if (!startCheck(*this, chosen, facts->size, *card) && !chosen.UploadDir.empty())
      (void)support::removeAll(chosen.UploadDir);
    return redirect(w, "/verify");
  }

  // Refused before reading the image: the refused choice still replaces the image.
  chosen.Refused = refusalOf(facts.error(), std::string(imageFallback), &chosen, uploadRoot);
  bool stored = false;
  std::string unused;
  {
    std::lock_guard lock(mu);
    unused = swapImageLocked(*this, chosen, stored);
  }
  // This is the upload of the replaced image or, if a write began meanwhile, that of this form.
  if (!unused.empty())
    (void)support::removeAll(unused);
  if (!stored)
    return refuse(409, shown, busyError(), imageFallback);
  // 422 stands for a form that was read but refused, 400 for one that could not be read, and 409
  // for one that came during a write.
  renderImage(*this, w, 422, card, &chosen, chosen.Refused);
}

}  // namespace kelvane::app
