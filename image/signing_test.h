// Keys, signatures and files made at test time; no secret key is ever kept in the tree.
#pragma once

#include <string>
#include <string_view>

#include "image/hash.h"
#include "image/verify.h"

namespace kelvane::image::fixture {

// A private directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(std::string_view name) const;
  // Creates the file `name` with `content`; returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string dir_;
};

std::string readFile(const std::string& path);
Bytes bytesOf(std::string_view text);

// Who makes minisign keys and signatures: the real minisign tool, or this process with
// libsodium in minisign's formats (for where the tool cannot run, such as the Windows tests
// under Wine; the two are checked against each other on Linux).
enum class Signer { tool, inProcess };
bool minisignToolAvailable();
// The tool where it can run, else in process.
Signer preferredSigner();

class MinisignKey {
 public:
  MinisignKey(const TempDir& dir, std::string_view name, Signer signer = preferredSigner());

  // The content of the public key file.
  const std::string& publicKeyText() const { return publicText_; }
  PublicKey publicKey() const;
  // Signs the file `image` into the file `signature`.
  void sign(const std::string& image, const std::string& signature, std::string_view trusted,
            bool legacy = false) const;

 private:
  Signer signer_;
  std::string publicText_;
  std::string secretFile_;  // tool: the secret key file
  std::string secretKey_;   // in process: the Ed25519 secret key
  KeyID keyID_{};
};

// An Ed25519 key pair for bare signatures.
struct Ed25519Key {
  Ed25519Key();
  std::string secret;
  std::string publicKey;
  std::span<const std::uint8_t> key() const;
};

Bytes signEd25519ph(const Ed25519Key& key, std::string_view message);
Bytes signEd25519(const Ed25519Key& key, std::string_view message);

std::string sha256Hex(std::string_view data);
std::string base64(std::string_view bytes);

}  // namespace kelvane::image::fixture
