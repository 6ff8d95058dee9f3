// Feeds arbitrary query answers to the decoder and checks what every accepted list promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "disk/windows.h"
#include "tests/fuzz/fuzz_main.h"

namespace {

using kelvane::disk::Device;

// Aborts instead of using assert, so the checks stay active when NDEBUG is defined and a broken
// promise ends the run as a crash.
void require(bool condition) {
  if (!condition)
    std::abort();
}

// Hands List a set of devices that is already decoded, so its filtering runs on the fuzzed data
// without asking the system for drives.
class fixedEnum : public kelvane::disk::Enumerator {
 public:
  explicit fixedEnum(std::vector<Device> devices) : devices_(std::move(devices)) {}
  kelvane::support::Result<std::vector<Device>> All() override { return devices_; }

 private:
  std::vector<Device> devices_;
};

void checkDevice(const Device& device) {
  require(device.Path.starts_with("\\\\.\\PhysicalDrive"));
  // A decoded path must already be canonical, so canonicalising it again changes nothing.
  require(kelvane::disk::windowsCanonical(device.Path) == device.Path);
  // The upper bound is 4611686018427387904. The last seed gives an exactsize one greater, to probe
  // just past it.
  require(device.Size >= 0 && device.Size <= (std::int64_t{1} << 62));
  // The flag and its reason go together both ways: a system disk must say why, and any other disk
  // must have no reason.
  require(device.System == !device.SystemBecause.empty());
  require(!device.Virtual);
  if (device.Removable)
    require(device.Bus == "usb" || device.Bus == "sd" || device.Bus == "mmc");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto devices = kelvane::disk::parseWindows(answer);
  if (!devices) {
    // Refusing an answer is a normal outcome, but the refusal must carry an error with text to
    // show.
    require(devices.error() != nullptr && !devices.error()->message().empty());
    return 0;
  }
  for (const auto& device : *devices)
    checkDevice(device);
  // Whatever the answer, nothing offered is the system disk or fails the rules.
  fixedEnum enumerator(*devices);
  // An error from List ends the check quietly; only a list that it does return has to satisfy the
  // conditions below.
  if (auto listed = kelvane::disk::List(&enumerator)) {
    for (const auto& device : *listed) {
      require(!device.System && device.Removable && device.Size > 0 && !device.ReadOnly);
      // Eligible returns null for a device that passes. Calling it again on each listed device
      // checks that the list and the rule agree.
      require(kelvane::disk::Eligible(device) == nullptr);
    }
  }
  return 0;
}

// The seeds cover empty answers, a system disk beside a USB card reader, an SD card without drive
// letters, and an entry with lower-case keys, nulls, padding and an unknown field.
std::vector<std::string> fuzzSeeds() {
  return {
      "[]",
      "null",
      R"([{"Index":0,"Model":"SAMSUNG MZVL2512HCJQ-00B00","InterfaceType":"SCSI","MediaType":"Fixed hard disk media","PNPDeviceID":"SCSI\\DISK&VEN_NVME&PROD_SAMSUNG\\5&1F3A2B7C&0&000000","BusType":"NVMe","ExactSize":512110190592,"IsBoot":true,"IsSystem":true,"IsReadOnly":false,"BootPartition":true,"HoldsSystemDrive":true,"Letters":["C:"],"DriveTypes":[3]},{"Index":1,"Model":"Generic- SD/MMC USB Device","InterfaceType":"USB","MediaType":"Removable Media","PNPDeviceID":"USBSTOR\\DISK&VEN_GENERIC-&PROD_SD/MMC&REV_1.00\\000000000819&0","BusType":"USB","ExactSize":31914983424,"IsBoot":false,"IsSystem":false,"IsReadOnly":false,"BootPartition":false,"HoldsSystemDrive":false,"Letters":["E:"],"DriveTypes":[2]}])",
      R"([{"Index":3,"Model":"SDHC Card","MediaType":"Removable Media","PNPDeviceID":"SD\\VID_03&OID_5344\\5&3A6E7B2&0&0","BusType":"SD","ExactSize":31914983424,"IsBoot":false,"IsSystem":false,"IsReadOnly":false,"Letters":[],"DriveTypes":[]}])",
      R"([{"index":1,"bustype":" mmc ","pnpdeviceid":"MMC\\X","exactsize":4611686018427387905,"isboot":null,"issystem":false,"letters":null,"drivetypes":[2,2],"extra":{"a":[1,2]}}])",
  };
}
