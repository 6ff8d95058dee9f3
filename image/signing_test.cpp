/*
 * Gives tests fresh keys, images and signatures, with the hash and base64 helpers they need. A
 * MinisignKey settles at construction whether it works through the minisign command or in process
 * with libsodium, and signing follows the same choice: the command keeps its secret in a file of
 * the test's directory, the other way keeps it in memory. Both leave a signature file on disk,
 * while bare Ed25519 signatures are returned as bytes. Setup failures throw. The closing test has
 * the real tool verify in-process signatures.
 */
#include "image/signing_test.h"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "image/hash.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace kelvane::image::fixture {
namespace {

const std::uint8_t* bytePointer(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

void run(const std::string& command) {
  // With empty standard input a command that prompts sees end of file instead of waiting. The text
  // goes through a shell, so callers quote paths with posixArg first.
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

void ensureSodium() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are harmless.
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium cannot be initialised");
}

// Returns the 64 raw signature bytes. `secret` must be a full 64-byte libsodium secret key, as its
// length is not checked here.
std::string detached(std::string_view secret, std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytePointer(message),
                       message.size(), bytePointer(secret));
  return sig;
}

}  // namespace

TempDir::TempDir() {
  auto parent = support::tempDir();
  if (!parent)
    throw std::runtime_error(support::messageOf(parent.error()));
  auto dir = support::makePrivateDir(*parent, "kelvane-image-test-");
  if (!dir)
    throw std::runtime_error(support::messageOf(dir.error()));
  dir_ = *dir;
}

TempDir::~TempDir() {
  support::removeAll(dir_);
}

std::string TempDir::path(std::string_view name) const {
  return support::fromPath(support::toPath(dir_) / support::toPath(name));
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string file = path(name);
  std::ofstream out(support::toPath(file), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or write leaves the stream in a failed state, and flushing brings out errors
  // still held in the buffer, so this one check covers all three.
  if (!out.flush())
    throw std::runtime_error("cannot write " + file);
  return file;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(support::toPath(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

bool minisignToolAvailable() {
#ifdef _WIN32
  return false;
#else
  // Static, so the shell is started once per process and later calls reuse the answer.
  static const bool available = std::system("minisign -v >/dev/null 2>&1") == 0;
  return available;
#endif
}

Signer preferredSigner() {
  return minisignToolAvailable() ? Signer::tool : Signer::inProcess;
}

MinisignKey::MinisignKey(const TempDir& dir, std::string_view name, Signer signer)
    : signer_(signer) {
  // -W makes a key without a password, so signing needs no prompt. Only the path of the secret key
  // is kept, so `dir` must outlive this object if it is to sign.
  if (signer_ == Signer::tool) {
    std::string publicFile = dir.path(std::string(name) + ".pub");
    secretFile_ = dir.path(std::string(name) + ".key");
    run("minisign -G -W -p " + support::posixArg(publicFile) + " -s " +
        support::posixArg(secretFile_));
    publicText_ = readFile(publicFile);
    return;
  }
  ensureSodium();
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  secretKey_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(publicKey, reinterpret_cast<unsigned char*>(secretKey_.data()));
  randombytes_buf(keyID_.data(), keyID_.size());
  // The key line holds 2 algorithm bytes, the 8-byte id and the 32-byte key: 42 bytes, or 56
  // base64 characters. The id is random, not derived from the key.
  std::string encoded = "Ed";
  encoded.append(keyID_.begin(), keyID_.end());
  encoded.append(std::begin(publicKey), std::end(publicKey));
  publicText_ =
      "untrusted comment: minisign public key " + keyIDText(keyID_) + "\n" + base64(encoded) + "\n";
}

PublicKey MinisignKey::publicKey() const {
  auto key = ParsePublicKey(publicText_);
  if (!key)
    throw std::runtime_error(support::messageOf(key.error()));
  return *key;
}

void MinisignKey::sign(const std::string& image, const std::string& signature,
                       std::string_view trusted, bool legacy) const {
  if (signer_ == Signer::tool) {
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + support::posixArg(secretFile_) +
        " -m " + support::posixArg(image) + " -x " + support::posixArg(signature) + " -t " +
        support::posixArg(trusted));
    return;
  }
  std::string content = readFile(image);
  std::string message = content;
  // The legacy kind signs the content itself; the other kind signs its 64-byte unkeyed BLAKE2b
  // hash.
  if (!legacy) {
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       bytePointer(content), content.size(), nullptr, 0);
  }
  std::string sig = detached(secretKey_, message);
  // The algorithm bytes tell a verifier which message was signed, so they must agree with the
  // branch above. With the id and signature the line is 2 + 8 + 64 = 74 bytes, or 100 base64
  // characters.
  std::string line = legacy ? "Ed" : "ED";
  line.append(keyID_.begin(), keyID_.end());
  line += sig;
  // The second signature covers the raw signature bytes followed by the comment text, without the
  // "trusted comment: " label or line end. This ties the comment to this one signature.
  std::string global = detached(secretKey_, sig + std::string(trusted));
  std::ofstream out(support::toPath(signature), std::ios::binary | std::ios::trunc);
  out << "untrusted comment: signature from minisign secret key\n"
      << base64(line) << "\ntrusted comment: " << trusted << "\n"
      << base64(global) << "\n";
  if (!out.flush())
    throw std::runtime_error("cannot write " + signature);
}

Ed25519Key::Ed25519Key()
    : secret(crypto_sign_SECRETKEYBYTES, '\0'), publicKey(crypto_sign_PUBLICKEYBYTES, '\0') {
  ensureSodium();
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                      reinterpret_cast<unsigned char*>(secret.data()));
}

// The span points into publicKey, so it is valid only while this object lives and that string is
// unchanged.
std::span<const std::uint8_t> Ed25519Key::key() const {
  return std::span(bytePointer(publicKey), publicKey.size());
}

// Signs the SHA-512 prehash with an empty context, the form that the verifier's checkEd25519ph
// accepts. For the same key and message the result differs from signEd25519, so the two are not
// interchangeable.
Bytes signEd25519ph(const Ed25519Key& key, std::string_view message) {
  crypto_sign_ed25519ph_state state;
  crypto_sign_ed25519ph_init(&state);
  crypto_sign_ed25519ph_update(&state, bytePointer(message), message.size());
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_ed25519ph_final_create(&state, sig.data(), nullptr, bytePointer(key.secret));
  return sig;
}

Bytes signEd25519(const Ed25519Key& key, std::string_view message) {
  return bytesOf(detached(key.secret, message));
}

std::string sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.Write(std::span(bytePointer(data), data.size()));
  return support::hexLower(hash.Sum());
}

std::string base64(std::string_view bytes) {
  // The macro's length includes the terminating NUL that sodium_bin2base64 writes: 3 input bytes
  // give 5 here, cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytePointer(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

#ifndef _WIN32
// The in-process signer stands in for the tool where the tool cannot run, so the tool must
// accept what it makes, in both kinds.
TEST(InProcessSigner, MakesWhatMinisignVerifies) {
  if (!minisignToolAvailable())
    GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  MinisignKey key(dir, "key", Signer::inProcess);
  std::string publicFile = dir.write("key.pub", key.publicKeyText());
  std::string image = dir.write("image.img", "image content\n");
  for (bool legacy : {false, true}) {
    std::string signature = dir.path(legacy ? "legacy.minisig" : "image.minisig");
    key.sign(image, signature, "timestamp:1 file:image.img", legacy);
    // run throws when minisign exits with an error, so the absence of an exception is the proof
    // that the signature verified.
    EXPECT_NO_THROW(run("minisign -V -p " + support::posixArg(publicFile) + " -m " +
                        support::posixArg(image) + " -x " + support::posixArg(signature)))
        << "legacy " << legacy;
  }
}
#endif

}  // namespace kelvane::image::fixture
