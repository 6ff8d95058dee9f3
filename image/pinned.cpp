// The only part of the library that needs the executable's pinned key; everything else can be
// linked without one.
#include <fmt/format.h>

#include "image/release_key.h"
#include "image/verify.h"
#include "support/text.h"

namespace kelvane::image {

// Parses the text anew on each call and tells a build with no key apart from one whose key cannot
// be parsed; either way the caller gets an error and no key.
support::Result<PublicKey> PinnedKey() {
  std::string_view text = releaseKeyText();
  // The marker has to match exactly, while a text of nothing but white space counts as no key too.
  if (text == "PLACEHOLDER-NO-RELEASE-KEY-PINNED" || support::trimSpace(text).empty()) {
    return support::fail(support::errorf(
        "this build has no release signing key pinned (placeholder); it refuses every image"));
  }
  auto key = ParsePublicKey(text);
  if (!key) {
    return support::fail(support::errorf(
        fmt::format("the pinned release key is malformed ({}); this build refuses every image",
                    support::messageOf(key.error()))));
  }
  return key;
}

// The key is settled before the verification starts, so a key error wins over anything wrong with
// the files.
support::Result<VerifiedPtr> VerifyFiles(const ImageFiles& files, const std::string& sha256,
                                         const ReadWatch& watch) {
  auto key = PinnedKey();
  if (!key)
    return support::fail(key.error());
  return VerifyFilesWith(files, sha256, key->keyID, key->key, watch);
}

support::Result<VerifiedPtr> Verify(const std::string& image, const std::string& sha256,
                                    const std::string& signature, const ReadWatch& watch) {
  auto key = PinnedKey();
  if (!key)
    return support::fail(key.error());
  return VerifyWith(image, sha256, signature, key->keyID, key->key, watch);
}

}  // namespace kelvane::image
