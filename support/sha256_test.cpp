/*
 * Checks Sha256 against known digests while one object is read midway, copied and reset.
 */
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::support {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, DigestsMayBeTakenMidwayAndCopiesGoOnAlone) {
  Sha256 hash;
  EXPECT_EQ(hash.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  hash.update(bytesOf("ab"));
  // The copy starts from "ab". The original goes on to "abc" and the copy to "abcd", so a shared
  // state would spoil one of the digests.
  Sha256 fork = hash;
  hash.update(bytesOf("c"));
  EXPECT_EQ(hash.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fork.update(bytesOf("c"));
  fork.update(bytesOf("d"));
  EXPECT_EQ(fork.hexDigest(), "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  hash.reset();
  // The first byte of the empty message's digest, as in the first check, shows that "abc" is gone.
  EXPECT_EQ(hash.digest()[0], 0xe3);
}

}  // namespace
}  // namespace kelvane::support
