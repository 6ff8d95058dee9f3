// The pinned key of test executables, which link image_test_key instead of the build's key.
#pragma once

#include <string>

namespace kelvane::image {

// Pins `text` from now on (empty at start, which pins no key). Not for use while a
// verification runs on another thread.
void setTestReleaseKey(std::string text);

}  // namespace kelvane::image
