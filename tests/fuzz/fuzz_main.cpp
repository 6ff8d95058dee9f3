// A small mutation loop for libFuzzer-style drivers, for compilers without libFuzzer. It is
// deterministic (fixed seed), so a report can be reproduced by running the driver again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_main.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Applies one to four random edits to its own copy of the input, so the corpus entry it came from
// stays unchanged.
std::string mutate(std::string input, std::mt19937_64& random) {
  // Gives an index from 0 to bound - 1. The bound must not be zero, which is why edits that need
  // an existing byte check for empty input first.
  auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; ++i) {
    switch (pick(5)) {
      case 0:
        if (!input.empty())
          input[pick(input.size())] = static_cast<char>(random());
        break;
      case 1:
        // The extra position allows insertion at the end and keeps the bound at 1 for empty input.
        input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)),
                     static_cast<char>(random()));
        break;
      case 2:
        if (!input.empty())
          input.erase(pick(input.size()), 1 + pick(8));
        break;
      case 3: {
        // The last token is 2 to the power 64, one more than an unsigned 64-bit integer can hold.
        static const char* tokens[] = {"\n", "\r\n", " ", "=", ":", "\"", "null",
                                       "-1", "{",    "[", "}", "]", "0",  "18446744073709551616"};
        input.insert(pick(input.size() + 1), tokens[pick(std::size(tokens))]);
        break;
      }
      default:
        if (!input.empty())
          input.resize(pick(input.size()));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  std::vector<std::string> corpus = fuzzSeeds();
  // The empty input is a case of its own, and it keeps the corpus from being empty when an entry
  // is picked below.
  corpus.emplace_back();
  std::mt19937_64 random(20261215);
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
  for (long i = 0; i < iterations; ++i) {
    std::string input = mutate(corpus[random() % corpus.size()], random);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // Keeps every 64th input so that edits build up over the run; the default 100000 iterations
    // add 1563. The input is moved only after the driver has used it.
    if (i % 64 == 0 && corpus.size() < 4096)
      corpus.push_back(std::move(input));
  }
  std::printf("%ld inputs, no failure\n", iterations);
  return 0;
}
