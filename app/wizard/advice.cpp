// What the pages tell people when something is refused: a plain sentence that says what
// happened and what to do, leading the program's own message, which stays on the page for
// support. The sentences are chosen by the kind of error, never by its text.
#include <fmt/format.h>

#include "app/wizard/wizard.h"

namespace kelvane::app {
namespace {

// Stands in for paths below the program's own directory, which would mean nothing to the user.
constexpr std::string_view temporaryFile = "(a temporary file)";

// Where the signature goes on the image form: the file input for an upload, the path field for
// an image named by its path.
std::string signatureField(const imageState* state) {
  // Without a state the answer is the upload's field, since the test needs both a state and an
  // empty UploadDir to choose the path.
  return state && state->UploadDir.empty() ? "sigpath" : "signature";
}

// Problems with the same remedy share a sentence. One that matches no case gives no advice, and
// refusalOf then leads with its fallback.
std::optional<refusal> signatureAdvice(const image::SignatureError& err, const imageState* state) {
  using image::SignatureProblem;
  std::string field = signatureField(state);
  switch (err.Problem) {
    case SignatureProblem::missing:
      return refusal{.lead = field == "signature"
                                 ? "The image came without its signature. Add the .minisig file "
                                   "that came with the image, then verify again."
                                 : "No signature was found next to the image. Put the .minisig "
                                   "file that came with the image beside it, or type its path "
                                   "under Signature path.",
                     .field = field};
    case SignatureProblem::otherKey:
      return refusal{.lead =
                         "This image was not signed by Tarrowind's release key. Use only "
                         "images from the Tarrowind download page, with the .minisig file "
                         "that came with them.",
                     .field = field};
    case SignatureProblem::mismatch:
    case SignatureProblem::comment:
      return refusal{.lead =
                         "The signature does not match this image: the image or its "
                         "signature was changed or damaged. Download both again from the "
                         "Tarrowind download page.",
                     .field = field};
    case SignatureProblem::unreadable:
    case SignatureProblem::malformed:
      return refusal{.lead =
                         "That is not a signature Kelvane can read. Choose the .minisig file "
                         "that came with the image.",
                     .field = field};
  }
  return std::nullopt;
}

// The reasons that break out share the general sentence at the end, because nothing done to such a
// disk would make it acceptable; the others each name a step that can help.
std::string diskLead(const disk::RefusedError& err) {
  switch (err.Reason) {
    case disk::Reason::mounted:
      return "The card is in use by this computer. Eject it first, then try again.";
    case disk::Reason::notEnumerated:
      return "That card is no longer in the reader. Put it back in and look again, or choose "
             "another card.";
    case disk::Reason::noMedium:
      return "There is no card in that reader. Put the card in and look again.";
    case disk::Reason::writeProtected:
      return "The card is write-protected. Slide the lock switch on its side up, put it back in "
             "and look again.";
    case disk::Reason::system:
    case disk::Reason::virtualDevice:
    case disk::Reason::notRemovable:
      break;
  }
  return "That disk can't be written: only removable SD cards can. Choose the SD card.";
}

// The advice for the kind of `err`, if it has one.
std::optional<refusal> adviceFor(const support::Error& err, const imageState* state) {
  // Comes first because an error built by advise carries its own sentence and field, which are
  // more exact than what the kinds below can offer.
  if (auto advice = support::as<adviceError>(err))
    return refusal{.lead = advice->Lead, .field = advice->Field};
  if (support::as<image::ChecksumError>(err)) {
    return refusal{.lead =
                       "The image does not have the checksum you typed. Copy the checksum of "
                       "this image from the Tarrowind download page and paste it again; if "
                       "it still differs, download the image again.",
                   .field = "sha256"};
  }
  if (auto signature = support::as<image::SignatureError>(err))
    return signatureAdvice(*signature, state);
  if (auto confirm = support::as<disk::ConfirmError>(err)) {
    return refusal{.lead = confirm->Mismatch
                               ? "What you typed is not this card's model and size. Type it "
                                 "exactly as shown: letter case, spaces and the colon matter."
                               : "Type the card's model and its size in bytes, separated by a "
                                 "colon, exactly as shown.",
                   .field = "confirm"};
  }
  // No field is set for this or the next kind: the refusal is about the card or the image as a
  // whole, not about one input.
  if (auto refused = support::as<disk::RefusedError>(err))
    return refusal{.lead = diskLead(*refused)};
  if (support::as<writer::RefusedError>(err)) {
    return refusal{.lead =
                       "This image can't be written to this card: it is larger than the "
                       "card, or it is not a card image. The details say which."};
  }
  return std::nullopt;
}

// An empty search text would be found at every position and the loop would never end, hence the
// early return. The search resumes behind each inserted text, so a replacement that contains the
// search text is not replaced again.
void replaceAll(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty())
    return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

support::Error advise(support::Error cause, std::string field, std::string lead) {
  return std::make_shared<adviceError>(std::move(cause), std::move(field), std::move(lead));
}

// Works in two steps whose order matters. Uploaded files first get the names the user knows, so
// /tmp/u/image.img becomes box.img; only then is what remains below uploadRoot hidden. The other
// way round, the upload's path would be gone before its name could be put in. A path the user
// typed is not swapped for a name.
std::string shownText(std::string text, const imageState* state, const std::string& uploadRoot) {
  if (state && !state->UploadDir.empty()) {
    replaceAll(text, state->Path, state->Name);
    if (!state->SigName.empty())
      replaceAll(text, state->SigPath, state->SigName);
  }
  if (uploadRoot.empty())
    return text;
  // Whatever else lies below the program's own directory, up to where its path ends.
  constexpr std::string_view pathEnds = " \t\r\n\"'(),;:";
  for (auto at = text.find(uploadRoot); at != std::string::npos; at = text.find(uploadRoot, at)) {
    std::size_t after = at + uploadRoot.size();
    // The root must end at a separator, a path end or the end of the text. With the root /tmp/k,
    // /tmp/k/a matches but /tmp/k2/a does not.
    bool whole = after == text.size() || text[after] == '/' || text[after] == '\\' ||
                 pathEnds.find(text[after]) != std::string_view::npos;
    if (!whole) {
      at = after;  // another directory whose name begins the same
      continue;
    }
    auto end = text.find_first_of(pathEnds, after);
    // Replaces the root and everything up to the path's end, so "/tmp/k/a.img: bad" becomes "(a
    // temporary file): bad". If no end character follows, the path runs to the end of the text.
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, temporaryFile);
    at += temporaryFile.size();
  }
  return text;
}

refusal refusalOf(const support::Error& err, const std::string& fallback, const imageState* state,
                  const std::string& uploadRoot) {
  refusal shown = adviceFor(err, state).value_or(refusal{.lead = fallback});
  // Several fields at once: the first leads, each keeps its own sentence at its field.
  auto causes = err ? err->causes() : std::vector<support::Error>{};
  // One cause alone is left to adviceFor. If even one of several causes has no advice of its own,
  // the form cannot speak for all of them, and the lead chosen above stands.
  if (causes.size() > 1 && std::ranges::all_of(causes, [](const support::Error& cause) {
        return support::as<adviceError>(cause) != nullptr;
      })) {
    shown.lead = "Some fields need you: each says what it needs.";
    shown.field.clear();
    for (const auto& cause : causes) {
      auto advice = support::as<adviceError>(cause);
      // The first cause that names a field supplies the main one; causes without a field are
      // passed over here but are still listed in more.
      if (shown.field.empty())
        shown.field = advice->Field;
      shown.more.emplace_back(advice->Field, advice->Lead);
    }
  }
  // Built from the whole error whichever lead was chosen, so the details stay complete for
  // support.
  shown.text = shownText(support::messageOf(err), state, uploadRoot);
  return shown;
}

}  // namespace kelvane::app
