// Fuzzes the reading of status lines: whatever a line holds, decoding never fails unsafely, and a
// record that decodes is written back as a line that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/elevated/status.h"
#include "tests/fuzz/fuzz_main.h"

std::vector<std::string> fuzzSeeds() {
  return {
      R"({"kind":"started"})",
      R"({"kind":"checked","total":8389120})",
      R"({"kind":"progress","phase":"verify","done":4194304,"total":8389120})",
      R"({"kind":"ok","bytes":8389120,"chunks":3,"sha256":"0123456789abcdef"})",
      R"({"kind":"refused","message":"device \"x\" is \u00e9 \ud83d\ude00"})",
      R"({"Kind":"failed","Message":"a","extra":[1,{"b":null}],"chunks":-1})",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto record = kelvane::app::decodeStatus(line);
  if (!record)
    return 0;
  auto again = kelvane::app::decodeStatus(kelvane::app::encodeStatus(*record));
  if (!again || !(*again == *record))
    std::abort();
  return 0;
}
