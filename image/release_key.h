// The release key text pinned into an executable. The image library only declares it: the
// product links image_release_key (the build's releaseKeyText setting), test executables link
// image_test_key, so a test can pin a key of its own without rebuilding the library.
#pragma once

#include <string_view>

namespace kelvane::image {

// A minisign public key text, or the placeholder that means no key is pinned.
std::string_view releaseKeyText();

}  // namespace kelvane::image
