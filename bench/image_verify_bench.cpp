// Image verification speed on a 1 GiB file in the page cache, side by side in one run:
//   - our BLAKE2b-512 against libsodium's and OpenSSL's;
//   - VerifyWith against the slower of its two hashes alone;
//   - VerifyWith against `sha256sum FILE` followed by `minisign -V`.
// Every figure is the best of several interleaved rounds (5, or the first argument); the CPU
// column (this process and its children) shows the work done whatever else runs on the machine.
// Needs the minisign tool. On a shared machine the wall times only mean something when the
// benchmark gets both cores, e.g. in a session of its own with a raised priority (as root):
//   setsid sh -c 'echo -20 > /proc/$$/autogroup && exec nice -n -20 ./image_verify_bench'
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_tools.h"
#include "image/hash.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using namespace kelvane;
using bench::check;
using bench::run;

constexpr std::size_t fileSize = std::size_t{1} << 30;
constexpr std::size_t bufferSize = std::size_t{1} << 20;

// On Linux `ru_maxrss` is in KiB and is a high-water mark that never falls. It covers this process
// alone, so memory used by the minisign and sha256sum children does not show in it.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The file size is an exact multiple of the buffer, so 1024 full writes make the 1 GiB and no
// short tail needs handling.
void writeTestFile(const std::string& path) {
  std::vector<std::uint64_t> block(bufferSize / 8);
  // The xorshift state must not start at zero, since zero would map to itself for ever. It carries
  // on from block to block, so the blocks differ.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  auto file = check(support::File::open(path, support::File::Mode::createExclusive, 0600));
  for (std::size_t written = 0; written < fileSize; written += bufferSize) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    check(file.write({reinterpret_cast<const char*>(block.data()), bufferSize}));
  }
  check(file.close());
}

// Reads the file through one buffer, handing each piece to `consume`.
void readFile(const std::string& path,
              const std::function<void(const std::uint8_t*, std::size_t)>& consume) {
  auto file = check(support::File::open(path, support::File::Mode::read));
  std::vector<char> buffer(bufferSize);
  for (;;) {
    // A read may return less than the buffer holds; only `got` bytes are handed on, and zero means
    // the end of the file.
    std::size_t got = check(file.read(buffer.data(), buffer.size()));
    if (got == 0)
      return;
    consume(reinterpret_cast<const std::uint8_t*>(buffer.data()), got);
  }
}

// A hash of the file as a library offers it: start, feed, finish.
struct Contender {
  // Also the key under which the timings are kept, so it must be unique among the contenders and
  // match the names looked up for the ratios.
  std::string name;
  std::function<void(const std::string& path)> run;
};

// `H` needs only `Write` and `Sum`. Each run builds a new hash and reads the whole file again, so
// no state passes from one round to the next.
template <typename H>
Contender ours(std::string name) {
  return {name, [](const std::string& path) {
            H hash;
            readFile(path, [&](const std::uint8_t* data, std::size_t size) {
              hash.Write({data, size});
            });
            (void)hash.Sum();
          }};
}

Contender sodiumBlake2b() {
  return {"libsodium crypto_generichash (BLAKE2b-512)", [](const std::string& path) {
            crypto_generichash_state state;
            // No key (null, length 0) and a 64-byte digest, that is 512 bits; the final call must
            // ask for the same length.
            crypto_generichash_init(&state, nullptr, 0, 64);
            readFile(path, [&](const std::uint8_t* data, std::size_t size) {
              crypto_generichash_update(&state, data, size);
            });
            unsigned char digest[64];
            crypto_generichash_final(&state, digest, sizeof digest);
          }};
}

Contender opensslBlake2b() {
  return {"OpenSSL EVP_blake2b512", [](const std::string& path) {
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr);
            readFile(path, [&](const std::uint8_t* data, std::size_t size) {
              EVP_DigestUpdate(context, data, size);
            });
            unsigned char digest[64];
            unsigned int length = 0;
            EVP_DigestFinal_ex(context, digest, &length);
            EVP_MD_CTX_free(context);
          }};
}

// Children count only once they have been waited for. `std::system` waits for its shell, so the
// tools a contender has run are included by the time it returns.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  return total;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing measure(const std::function<void()>& work) {
  double cpuStart = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  work();
  // Braced initialisers are evaluated left to right, so the wall clock stops before the CPU time
  // is read, just as it started after the first CPU reading. The `getrusage` calls therefore stay
  // out of the wall time.
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpuSeconds() - cpuStart};
}

double gbPerSecond(double seconds) {
  // Decimal gigabytes: 1073741824 bytes in 0.5 s give 2.15 GB/s, not 2.
  return static_cast<double>(fileSize) / seconds / 1e9;
}

}  // namespace

int main(int argc, char** argv) try {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Must come before any other libsodium call here. A negative result is a failure; 1 only means
  // that the library was initialised already.
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium cannot be initialised");
  bench::scratchFolder scratch;
  const std::string& dir = scratch.path;
  std::string image = dir + "/image.img";
  std::string pub = dir + "/release.pub";
  std::string sec = dir + "/release.key";
  std::fprintf(stderr, "making a 1 GiB image, a key and its signatures...\n");
  writeTestFile(image);
  // `-W` makes a key without a password, so neither this command nor the signing below stops to
  // ask for one.
  run("minisign -G -W -p " + pub + " -s " + sec + " >/dev/null");
  run("minisign -S -s " + sec + " -m " + image + " -x " + image + ".minisig -t bench >/dev/null");
  auto key = check(image::ParsePublicKey(check(support::readFileLimited(pub, 4096))));

  // A bare Ed25519ph signature of the same image, from a second key.
  unsigned char phPublic[crypto_sign_PUBLICKEYBYTES];
  unsigned char phSecret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(phPublic, phSecret);
  // Ed25519ph signs a SHA-512 digest of the message instead of the message itself, which lets the
  // image be fed in pieces rather than held in memory.
  crypto_sign_ed25519ph_state phState;
  crypto_sign_ed25519ph_init(&phState);
  readFile(image, [&](const std::uint8_t* data, std::size_t size) {
    crypto_sign_ed25519ph_update(&phState, data, size);
  });
  std::string bareSig(crypto_sign_BYTES, '\0');
  // The signature has a fixed length, `crypto_sign_BYTES`, so the length output is not asked for.
  crypto_sign_ed25519ph_final_create(&phState, reinterpret_cast<unsigned char*>(bareSig.data()),
                                     nullptr, phSecret);
  std::string bare = dir + "/image.sig";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a contender reads it.
  std::ofstream(bare, std::ios::binary) << bareSig;

  image::Sha256 sha;
  readFile(image, [&](const std::uint8_t* data, std::size_t size) { sha.Write({data, size}); });
  std::string checksum = support::hexLower(sha.Sum());

  // The order matters: the two library BLAKE2b entries are found by the indexes 1 and 2 below. The
  // lambdas capture locals of `main` by reference, so the list must not outlive them.
  std::vector<Contender> contenders = {
      ours<image::blake2b512>("ours blake2b512"),
      sodiumBlake2b(),
      opensslBlake2b(),
      ours<image::Sha256>("SHA-256 (libgcrypt)"),
      ours<image::Sha512>("SHA-512 (libsodium)"),
      {"VerifyWith, minisign",
       [&](const std::string& path) {
         check(image::VerifyWith(path, checksum, path + ".minisig", key.keyID, key.key));
       }},
      {"VerifyWith, ed25519ph",
       [&](const std::string& path) {
         // The bare signature file holds the signature bytes and no key ID, so an empty one is
         // passed.
         check(image::VerifyWith(path, checksum, bare, image::KeyID{}, phPublic));
       }},
      {"sha256sum FILE, then minisign -V",
       [&](const std::string& path) {
         // `&&` runs the tools one after the other, so their wall times add up, and a failure of
         // either ends the benchmark. The digest of sha256sum is thrown away, not compared.
         run("sha256sum " + path + " >/dev/null && minisign -V -q -p " + pub + " -m " + path +
             " -x " + path + ".minisig");
       }},
  };

  // Taken after the setup, so that the growth printed at the end leaves out what making the keys
  // and the image needed.
  long rssBefore = peakRssKiB();
  std::map<std::string, Timing> best;
  // Without this pass the first contender of the first round could pay for disk reads that the
  // later ones are spared.
  readFile(image, [](const std::uint8_t*, std::size_t) {});  // into the page cache
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
    for (const auto& c : contenders) {
      Timing time = measure([&] { c.run(image); });
      // The first round stores its timing; later rounds find the entry and lower it. Wall and CPU
      // minima are kept apart and may come from different rounds: 0.9 s wall with 1.5 s CPU, then
      // 1.0 s with 1.4 s, leaves 0.9 and 1.4.
      auto [at, fresh] = best.try_emplace(c.name, time);
      if (!fresh) {
        at->second.wall = std::min(at->second.wall, time.wall);
        at->second.cpu = std::min(at->second.cpu, time.cpu);
      }
    }
  }
  long rssAfter = peakRssKiB();

  std::printf("%-45s %9s %9s %9s\n", "1 GiB file in the page cache", "seconds", "GB/s", "cpu s");
  for (const auto& c : contenders) {
    const Timing& t = best[c.name];
    std::printf("%-45s %9.3f %9.2f %9.3f\n", c.name.c_str(), t.wall, gbPerSecond(t.wall), t.cpu);
  }
  auto wall = [&](const std::string& name) { return best[name].wall; };
  double ourBlake = wall("ours blake2b512");
  double fastestLibrary = std::min(wall(contenders[1].name), wall(contenders[2].name));
  // Two hashes running side by side cannot finish before the slower one, so that one is the
  // yardstick for the whole verification. The prehashed minisign signature needs BLAKE2b, the
  // ed25519ph one SHA-512.
  double slowerHash = std::max(ourBlake, wall("SHA-256 (libgcrypt)"));
  double slowerPhHash = std::max(wall("SHA-512 (libsodium)"), wall("SHA-256 (libgcrypt)"));
  double verify = wall("VerifyWith, minisign");
  double byHand = wall("sha256sum FILE, then minisign -V");
  // Throughput is the inverse of time, hence the library's time on top: 1.0 s for the library and
  // 1.25 s for ours give 0.80x. In the ratios below our time is on top, so there smaller is
  // better.
  std::printf("\nour BLAKE2b-512 throughput / fastest library:        %.2fx (target >= 0.9)\n",
              fastestLibrary / ourBlake);
  std::printf("VerifyWith minisign / slower of its hashes alone:    %.2fx (target <= 1.2)\n",
              verify / slowerHash);
  std::printf("VerifyWith ed25519ph / slower of its hashes alone:   %.2fx\n",
              wall("VerifyWith, ed25519ph") / slowerPhHash);
  std::printf("VerifyWith minisign / (sha256sum + minisign -V):     %.2fx (target <= 0.35)\n",
              verify / byHand);
  std::printf("peak memory growth over all rounds:                  %ld KiB\n",
              rssAfter - rssBefore);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "image_verify_bench: %s\n", e.what());
  return 1;
}
