/*
 * Wraps libsodium so that callers need not initialise it: each function runs ensureSodium before
 * its first libsodium call.
 */
#include "support/secure.h"

#include <sodium.h>

#include <stdexcept>

namespace kelvane::support {
namespace {

void ensureSodium() {
  // sodium_init returns 1 if the library was already set up, so only a negative result is a
  // failure. The static keeps the first result for all later calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

std::string randomBytes(std::size_t count) {
  ensureSodium();
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string randomName(std::size_t count) {
  ensureSodium();
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(count, '\0');
  // A random byte modulo 36 would favour the first four letters, as 256 = 7 * 36 + 4;
  // randombytes_uniform has no such bias.
  for (char& c : out)
    c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvane::support
