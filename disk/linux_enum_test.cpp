// The Linux enumerator on fixture machines (trees of sysfs, mountinfo and swaps under
// disk/testdata/linux), the rules applied to what it finds, and, only reading, this machine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/linux.h"
#include "support/files.h"

namespace kelvane::disk {
namespace {

namespace fs = std::filesystem;

const fs::path testdata = KELVANE_DISK_TESTDATA;
const std::string untrusted = "enumeration did not identify the system disk; refusing to trust it";

// The tables of a fixture machine; `tables` when its mounts and swaps come from elsewhere.
linuxRoots machine(const std::string& name, const std::string& tables = "") {
  fs::path dir = testdata / (tables.empty() ? name : tables);
  return {testdata / name / "sys", dir / "mountinfo", dir / "swaps"};
}

// One line per disk: path, bus, model, size, read-only, mount points, and what Eligible says.
std::string summary(const Device& device) {
  std::string line = fmt::format("{} {} \"{}\" {}", device.Path,
                                 device.Bus.empty() ? "-" : device.Bus, device.Model, device.Size);
  if (device.ReadOnly)
    line += " ro";
  if (!device.MountPoints.empty())
    line += fmt::format(" at {}", fmt::join(device.MountPoints, ", "));
  auto refused = support::as<RefusedError>(Eligible(device));
  if (!refused)
    return line + ": offered";
  if (refused->Reason == Reason::system)
    return line + ": system: " + refused->Detail;
  line += ": " + std::string(reasonText(refused->Reason));
  return refused->Detail.empty() ? line : line + ": " + refused->Detail;
}

// What List gives: the offered paths joined by spaces, or its error.
std::string listed(Enumerator& enumerator) {
  auto cards = List(&enumerator);
  if (!cards)
    return cards.error()->message();
  std::vector<std::string> paths;
  for (const auto& card : *cards)
    paths.push_back(card.Path);
  return fmt::format("{}", fmt::join(paths, " "));
}

TEST(LinuxEnum, Machines) {
  struct Case {
    std::string name;
    std::string listed;
    std::vector<std::string> disks;  // in path order
  };
  const Case cases[] = {
      {"laptop_nvme_sd",
       "/dev/mmcblk0",
       {
           R"(/dev/mmcblk0 sd "SC32G" 31914983424 at /media/anna/3DF1-1A2B: offered)",
           R"(/dev/nvme0n1 nvme "Samsung SSD 980 PRO 1TB" 1000204886016 at /, /boot/efi: system: holds /; holds /boot/efi; holds active swap /dev/nvme0n1p3)",
       }},
      {"laptop_emmc",
       "/dev/sda",
       {
           R"(/dev/mmcblk0 mmc "DA4064" 62537072640 at /, /boot/efi: system: holds /; holds /boot/efi)",
           R"(/dev/mmcblk0boot0 mmc "DA4064" 4194304 ro: not removable media)",
           R"(/dev/mmcblk0boot1 mmc "DA4064" 4194304 ro: not removable media)",
           R"(/dev/sda usb "Generic- SD/MMC" 15931539456: offered)",
       }},
      // An eMMC is built in, whether its boot partitions or only its wear estimates show it; an
      // MMC card whose estimates are zero is a card. FUSE mounts that name the cards as their
      // source do not mount them.
      {"board_emmc",
       "/dev/mmcblk2 /dev/mmcblk3 /dev/sda",
       {
           R"(/dev/mmcblk0 mmc "DA4064" 62537072640: not removable media: built in (an eMMC))",
           R"(/dev/mmcblk0boot0 mmc "DA4064" 4194304 ro: not removable media)",
           R"(/dev/mmcblk0boot1 mmc "DA4064" 4194304 ro: not removable media)",
           R"(/dev/mmcblk1 mmc "8GTF4R" 7818182656: not removable media: built in (an eMMC))",
           R"(/dev/mmcblk2 mmc "MMC02G" 2021654528: offered)",
           R"(/dev/mmcblk3 sd "SN64G" 63864569856: offered)",
           R"(/dev/nvme0n1 nvme "WD Blue SN570 500GB" 500107862016 at /, /boot/firmware: system: holds /)",
           R"(/dev/sda usb "Generic- SD/MMC" 31914983424: offered)",
       }},
      {"desktop",
       "/dev/sdc",
       {
           R"(/dev/sda sata "ATA Samsung SSD 870" 500107862016 at /, /boot/efi: system: holds /; holds /boot/efi; holds active swap /swapfile)",
           R"(/dev/sdb sata "ATA ST2000DM008-2FR1" 2000398934016 at /data: not removable media)",
           R"(/dev/sdc usb "Generic- SD/MMC" 31914983424 at /media/ben/NO NAME: offered)",
           R"(/dev/sdd usb "Generic- Compact Flash" 0: no medium inserted (size is 0))",
           R"(/dev/sde usb "Samsung PSSD T7" 1000204886016 at /media/ben/T7: not removable media)",
       }},
      {"lvm_luks",
       "/dev/sda",
       {
           R"(/dev/dm-0 - "" 999664123904 at /: virtual or non-disk device)",
           R"(/dev/dm-1 - "" 998590382080 at /: virtual or non-disk device)",
           R"(/dev/dm-2 - "" 1073741824: virtual or non-disk device)",
           R"(/dev/nvme0n1 nvme "WD_BLACK SN770 1TB" 1000204886016 at /, /boot, /boot/efi: system: holds / (through dm-1, dm-0); holds /boot; holds /boot/efi; holds active swap /dev/dm-2 (through dm-2, dm-0))",
           R"(/dev/sda usb "SanDisk Cruzer Blade" 15376318464 at /media/cara/STICK: offered)",
       }},
      {"md_raid1",
       "/dev/mmcblk0",
       {
           R"(/dev/md0 - "" 991614205952 at /: virtual or non-disk device)",
           R"(/dev/md1 - "" 8584691712: virtual or non-disk device)",
           R"(/dev/mmcblk0 sd "EB1QT" 63864569856: offered)",
           R"(/dev/sda sata "ATA WDC WD10EZEX-08W" 1000204886016 at /: system: holds / (through md0); holds active swap /dev/md1 (through md1))",
           R"(/dev/sdb sata "ATA WDC WD10EZEX-08W" 1000204886016 at /: system: holds / (through md0); holds active swap /dev/md1 (through md1))",
       }},
      {"usb_swap",
       "/dev/sdc",
       {
           R"(/dev/sda sata "ATA CT500MX500SSD1" 500107862016 at /, /boot/efi: system: holds /; holds /boot/efi)",
           R"(/dev/sdb usb "Kingston DataTraveler 3.0" 30943995904: system: holds active swap /dev/sdb1)",
           R"(/dev/sdc usb "Generic- SD/MMC" 31914983424: offered)",
       }},
      // The card would be eligible on its own, but nothing is offered.
      {"container",
       untrusted,
       {
           R"(/dev/nvme0n1 nvme "Samsung SSD 980 PRO 1TB" 1000204886016 at /etc/resolv.conf, /etc/hostname, /etc/hosts: not removable media)",
           R"(/dev/sda usb "Generic- SD/MMC" 31914983424: offered)",
       }},
      {"loop_zram",
       "",
       {
           R"(/dev/loop0 - "" 77844480 ro at /snap/core22/1122: virtual or non-disk device)",
           R"(/dev/loop1 - "" 0: virtual or non-disk device)",
           R"(/dev/nbd0 - "" 0: virtual or non-disk device)",
           R"(/dev/ram0 - "" 67108864: virtual or non-disk device)",
           R"(/dev/vda virtio "" 274877906944 at /: system: holds /)",
           R"(/dev/zram0 - "" 8589934592: system: holds active swap /dev/zram0)",
       }},
      // / and /home on btrfs, /boot/efi behind an automount that has been mounted.
      {"fedora_btrfs",
       "/dev/mmcblk0",
       {
           R"(/dev/mmcblk0 sd "SN64G" 63864569856 at /run/media/dana/disk: offered)",
           R"(/dev/nvme0n1 nvme "KBG50ZNS512G NVMe KIOXIA 512GB" 512110190592 at /, /home, /boot, /boot/efi: system: holds /; holds /boot; holds /boot/efi)",
           R"(/dev/zram0 - "" 8589934592: system: holds active swap /dev/zram0)",
       }},
      // /usr is a squashfs image on a USB stick.
      {"usr_on_loop",
       "/dev/sdc",
       {
           R"(/dev/loop0 - "" 2147483648 ro at /usr: virtual or non-disk device)",
           R"(/dev/sda sata "ATA CT500MX500SSD1" 500107862016 at /: system: holds /)",
           R"(/dev/sdb usb "SanDisk Ultra Fit" 30752000000 at /run/medium: system: holds /usr (through loop0))",
           R"(/dev/sdc usb "Generic- SD/MMC" 31914983424: offered)",
       }},
  };
  for (const auto& c : cases) {
    linuxEnum enumerator(machine(c.name));
    auto all = enumerator.All();
    ASSERT_TRUE(all) << c.name << ": " << all.error()->message();
    std::ranges::sort(*all, {}, &Device::Path);
    std::vector<std::string> disks;
    for (const auto& device : *all) {
      disks.push_back(summary(device));
      EXPECT_EQ(device.System, !device.SystemBecause.empty()) << device.Path;
      EXPECT_EQ(linuxCanonical(device.Path), device.Path);
      // The Linux writer unmounts a card's volumes itself.
      EXPECT_TRUE(device.UnmountedByWriter) << device.Path;
    }
    EXPECT_EQ(disks, c.disks) << c.name;
    EXPECT_EQ(listed(enumerator), c.listed) << c.name;
  }
}

// The disk sequence number, a memory card's CID and a USB reader's serial tell one medium from
// another; a machine whose sysfs has none of them gives no identity.
TEST(LinuxEnum, Identity) {
  struct Case {
    std::string machine;
    std::string path;
    std::string identity;
  };
  const Case cases[] = {
      {"board_emmc", "/dev/mmcblk3", "diskseq=8;cid=035344534e36344780b1c2d3e4015c00"},
      {"board_emmc", "/dev/mmcblk0", "diskseq=2;cid=150100444134303634025e1c7d6c9a00"},
      {"board_emmc", "/dev/sda", "diskseq=12;usb-serial=20120501030900000"},
      {"board_emmc", "/dev/nvme0n1", "diskseq=1;serial=22154X800123"},
      {"laptop_nvme_sd", "/dev/mmcblk0", ""},
  };
  for (const auto& c : cases) {
    auto all = linuxEnum(machine(c.machine)).All();
    ASSERT_TRUE(all) << all.error()->message();
    auto device = std::ranges::find(*all, c.path, &Device::Path);
    ASSERT_NE(device, all->end()) << c.path;
    EXPECT_EQ(device->Identity, c.identity) << c.machine << " " << c.path;
  }
}

TEST(LinuxEnum, SystemPartlyOnNoDiskTrustsNothing) {
  struct Case {
    std::string sys;     // the machine whose sysfs is read
    std::string tables;  // the mounts and swaps, below untraced/
  };
  const Case cases[] = {
      {"laptop_nvme_sd", "nfs_root"},
      {"laptop_nvme_sd", "zfs_root"},
      {"laptop_nvme_sd", "overlay_root_local_swap"},
      {"laptop_nvme_sd", "usr_on_nfs"},
      {"laptop_nvme_sd", "efi_automount_untriggered"},
      {"laptop_nvme_sd", "no_root_mount"},
      {"laptop_nvme_sd", "swap_on_unknown_device"},
      {"loop_zram", "loop_file_on_tmpfs"},
  };
  for (const auto& c : cases) {
    linuxEnum enumerator(machine(c.sys, "untraced/" + c.tables));
    auto all = enumerator.All();
    ASSERT_TRUE(all) << c.tables << ": " << all.error()->message();
    EXPECT_TRUE(std::ranges::none_of(*all, &Device::System)) << c.tables;
    EXPECT_EQ(listed(enumerator), untrusted) << c.tables;
    EXPECT_EQ(Resolve(&enumerator, "/dev/mmcblk0").error()->message(), untrusted) << c.tables;
  }
}

TEST(LinuxEnum, MalformedTablesFailTheWholeList) {
  struct Case {
    std::string name;
    std::string error;  // the end of the message
  };
  const Case cases[] = {
      {"missing_size", "/block/sdb/size: no such file or directory"},
      {"bad_size", R"(/block/sdb/size: "62333952 sectors" is not a size in 512-byte sectors)"},
      {"dangling_holder", "/block/sdb/sdb1/holders/dm-3: no such file or directory"},
      {"dangling_slave", "/block/dm-0/slaves/sda9: no such file or directory"},
      {"bad_escape",
       R"(malformed/bad_escape/mountinfo: line 6: "/media/eve/MY\\04CARD" holds a backslash that is not an octal escape)"},
      {"bad_swaps",
       R"(malformed/bad_swaps/swaps: line 2: not a swap area: no type "partition" or "file" after the name)"},
  };
  for (const auto& c : cases) {
    linuxEnum enumerator(machine("malformed/" + c.name));
    auto all = enumerator.All();
    ASSERT_FALSE(all) << c.name;
    EXPECT_TRUE(all.error()->message().ends_with(c.error)) << all.error()->message();
    auto cards = List(&enumerator);
    ASSERT_FALSE(cards) << c.name;
    EXPECT_TRUE(cards.error()->message().starts_with("cannot enumerate disks: ")) << c.name;
  }
}

TEST(LinuxEnum, MissingTablesAreErrors) {
  for (auto missing : {&linuxRoots::sys, &linuxRoots::mountinfo, &linuxRoots::swaps}) {
    linuxRoots broken = machine("laptop_nvme_sd");
    broken.*missing = testdata / "no-such-table";
    auto all = linuxEnum(broken).All();
    ASSERT_FALSE(all) << support::fromPath(broken.*missing);
    EXPECT_TRUE(support::isNotFound(all.error())) << all.error()->message();
  }
}

TEST(LinuxEnum, ResolvesTheDiskInAnySpellingAndRefusesPartsAndFiles) {
  linuxEnum laptop(machine("laptop_nvme_sd"));
  for (std::string path : {"/dev/mmcblk0", " /dev/mmcblk0\t", "/dev//mmcblk0", "/dev/./mmcblk0",
                           "/dev/../dev/mmcblk0"}) {
    auto card = Resolve(&laptop, path);
    ASSERT_TRUE(card) << path << ": " << card.error()->message();
    EXPECT_EQ(card->Path, "/dev/mmcblk0");
  }
  auto system = Resolve(&laptop, "/dev/nvme0n1");
  ASSERT_FALSE(system);
  EXPECT_EQ(
      system.error()->message(),
      "refused /dev/nvme0n1 (Samsung SSD 980 PRO 1TB): holds the running system (or that could "
      "not be ruled out): holds /; holds /boot/efi; holds active swap /dev/nvme0n1p3");
  // Linux names differ in letter case; a partition, a file or a relative name is no disk.
  const std::string file = (testdata / "laptop_nvme_sd" / "mountinfo").string();
  for (const std::string& path : {std::string("/dev/MMCBLK0"), std::string("/dev/mmcblk0p1"),
                                  std::string("/dev/mmcblk0/"), std::string("mmcblk0"), file}) {
    auto refused = support::as<RefusedError>(Resolve(&laptop, path).error());
    ASSERT_NE(refused, nullptr) << path;
    EXPECT_EQ(refused->Reason, Reason::notEnumerated) << path;
    EXPECT_EQ(refused->Path, path);
  }
}

// A link such as /dev/disk/by-id/... names the disk it leads to, in Resolve and in Same.
class linkedDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(*support::makePrivateDir(*support::tempDir(), "disk-test-"));
    fs::create_directories(dir / "dev" / "disk" / "by-id");
    support::writeNewFile((dir / "dev" / "sdb").string(), "", 0600);
    fs::create_symlink("../../sdb", dir / "dev" / "disk" / "by-id" / "usb-Generic_SD_MMC-0:0");
  }
  void TearDown() override { (void)support::removeAll(dir.string()); }
  fs::path dir;
};

class fixedEnum : public Enumerator {
 public:
  explicit fixedEnum(std::vector<Device> devices) : devices_(std::move(devices)) {}
  support::Result<std::vector<Device>> All() override { return devices_; }

 private:
  std::vector<Device> devices_;
};

TEST_F(linkedDisk, TheLinkNamesTheDisk) {
  Device system;
  system.Path = "/dev/vda";
  system.System = true;
  system.SystemBecause = "holds /";
  Device card;
  card.Path = (dir / "dev" / "sdb").string();
  card.Size = 31914983424;
  card.Model = "Generic- SD/MMC";
  card.Bus = "usb";
  card.Removable = true;
  fixedEnum enumerator({system, card});
  std::string link = (dir / "dev" / "disk" / "by-id" / "usb-Generic_SD_MMC-0:0").string();
  auto resolved = Resolve(&enumerator, link + " ");
  ASSERT_TRUE(resolved) << resolved.error()->message();
  EXPECT_EQ(*resolved, card);

  Device spelled = card;
  spelled.Path = link;
  EXPECT_TRUE(Same(card, spelled));
  spelled.Path = (dir / "dev" / "." / "sdb").string() + "\n";
  EXPECT_TRUE(Same(card, spelled));
  spelled.Path = (dir / "dev" / "SDB").string();
  EXPECT_FALSE(Same(card, spelled));
}

TEST(LinuxBus, FromTheDevicePath) {
  struct Case {
    std::string path;
    std::string type;
    std::string bus;
  };
  const Case cases[] = {
      {"pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0/host6/target6:0:0/6:0:0:0/block/sdc", "0", "usb"},
      {"pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "SD", "sd"},
      {"platform/80860F14:00/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "MMC", "mmc"},
      // A Realtek USB card reader's slot is a memory card slot.
      {"pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/rtsx_usb_sdmmc.4/mmc_host/mmc0/mmc0:e624/block/"
       "mmcblk0",
       "SD", "sd"},
      {"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "", "nvme"},
      {"virtual/nvme-subsystem/nvme-subsys0/nvme0n1", "", "nvme"},
      {"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0", "sata"},
      {"pci0000:00/0000:00:02.0/virtio1/block/vda", "", "virtio"},
      {"pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sda", "0", "scsi"},
      {"virtual/block/loop0", "", ""},
      {"platform/usbhost/block/sda", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linuxBus(c.path, c.type), c.bus) << c.path;
}

// This machine's own tables, only read. It runs from /dev/vda; its loop and zram devices are
// never offered.
TEST(LinuxEnum, ThisMachine) {
  if (!fs::exists("/dev/vda"))
    GTEST_SKIP() << "this machine has no /dev/vda";
  linuxEnum real;
  auto all = real.All();
  ASSERT_TRUE(all) << all.error()->message();
  auto vda = std::ranges::find(*all, "/dev/vda", &Device::Path);
  ASSERT_NE(vda, all->end());
  EXPECT_TRUE(vda->System);
  EXPECT_TRUE(vda->SystemBecause == "holds /" || vda->SystemBecause.starts_with("holds /;"))
      << vda->SystemBecause;
  EXPECT_EQ(vda->Bus, "virtio");

  auto cards = List(&real);
  ASSERT_TRUE(cards) << cards.error()->message();
  for (const auto& card : *cards) {
    EXPECT_FALSE(card.Path.starts_with("/dev/loop")) << card.Path;
    EXPECT_NE(card.Path, "/dev/zram0");
  }
  for (const auto& device : *all) {
    if (device.Path.starts_with("/dev/loop") || device.Path == "/dev/zram0") {
      EXPECT_NE(Eligible(device), nullptr) << device.Path;
    }
  }
  auto refused = support::as<RefusedError>(Resolve(&real, " /dev/vda ").error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Path, "/dev/vda");
  EXPECT_EQ(refused->Reason, Reason::system);
}

}  // namespace
}  // namespace kelvane::disk
