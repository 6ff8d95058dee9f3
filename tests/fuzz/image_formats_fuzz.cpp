// Fuzzes the parsers of minisign public keys and signature files.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/formats.h"
#include "image/verify.h"
#include "tests/fuzz/fuzz_main.h"

namespace {

std::string base64(const std::string& bytes) {
  // The length macro counts the terminating NUL that sodium writes, and pop_back removes it
  // afterwards: 64 bytes need 89 characters here and leave 88.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

void require(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

// The key seed packs 2 + 8 + 32 = 42 bytes, and each minisign signature seed 2 + 8 + 64 = 74. The
// others are a bare 64-byte signature and its shape as hex and as base64.
std::vector<std::string> fuzzSeeds() {
  const std::string keyID = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const std::string sig(64, '\x5a');
  const std::string global(64, '\xa5');
  const std::string hex(128, 'a');
  return {
      "untrusted comment: minisign public key 0807060504030201\n" +
          base64("Ed" + keyID + std::string(32, '\x11')) + "\n",
      "untrusted comment: signature from minisign secret key\n" + base64("ED" + keyID + sig) +
          "\ntrusted comment: timestamp:1 file:a.img\n" + base64(global) + "\n",
      "untrusted comment: x\r\n" + base64("Ed" + keyID + sig) + "\r\ntrusted comment: \r\n" +
          base64(global) + "\r\n\n",
      sig,
      hex + "\n",
      base64(sig),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Both parsers get the same input, so each also has to cope with the other's seeds and their
  // mutations.
  auto key = kelvane::image::ParsePublicKey(input);
  if (key)
    require(kelvane::image::keyIDText(key->keyID).size() == 16);

  auto sig = kelvane::image::parseSignature(input);
  if (sig) {
    if (sig->format == kelvane::image::formatMinisign) {
      // The trusted comment is one line of the file, so a newline in it would mean that the lines
      // were split wrongly.
      require(sig->trusted.find('\n') == std::string::npos);
    } else {
      require(sig->format == kelvane::image::formatEd25519ph);
      // This format has no key ID or trusted comment, so both must keep their empty values.
      require(sig->keyID == kelvane::image::KeyID{} && sig->trusted.empty());
    }
  }
  return 0;
}
