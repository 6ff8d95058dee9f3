/*
 * Holds the key text in one function-local static; setting it again invalidates views that
 * releaseKeyText returned earlier.
 */
#include "image/key/test_key.h"

#include "image/release_key.h"

namespace kelvane::image {
namespace {

std::string& testKey() {
  static std::string text;
  return text;
}

}  // namespace

void setTestReleaseKey(std::string text) {
  testKey() = std::move(text);
}

std::string_view releaseKeyText() {
  return testKey();
}

}  // namespace kelvane::image
