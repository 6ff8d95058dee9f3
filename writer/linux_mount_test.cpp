// Which mounts are the card's and how they are unmounted, with the real kernel: mounts on loop
// devices that the tests make themselves, in a mount namespace of their own. Mounts that are
// not the card's are tmpfs, whose source text is whatever the test chooses.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "disk/linux.h"
#include "support/files.h"
#include "support/process.h"
#include "writer/linux_disk.h"
#include "writer/testing/linux_loop.h"

namespace kelvane::writer {
namespace {

namespace fs = std::filesystem;
using testing::testLoop;

constexpr std::int64_t MiB = 1 << 20;

std::string mountinfo() {
  return *support::readFileLimited("/proc/self/mountinfo", 16 << 20);
}

// The mounts now at `point`, top last.
std::vector<disk::linuxMount> mountsAt(const std::string& point) {
  std::vector<disk::linuxMount> found;
  auto all = disk::parseMountinfo(mountinfo());
  for (auto& m : *all) {
    if (m.point == point)
      found.push_back(std::move(m));
  }
  return found;
}

std::vector<std::string> pointsOf(const std::vector<disk::linuxMount>& mounts) {
  std::vector<std::string> points;
  for (const auto& m : mounts)
    points.push_back(m.point);
  return points;
}

class linuxMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::whyNoLoops(); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(testing::privateMounts());
    loop = std::make_unique<testLoop>(testing::loopOptions{.size = 16 * MiB});
    part = loop->addPartition(1, MiB, 8 * MiB);
    point = loop->mountExt4(part);
    auto found = findLinuxDisk(loop->path());
    ASSERT_TRUE(found) << found.error()->message();
    disk = *found;
  }
  void TearDown() override {
    for (auto it = extra.rbegin(); it != extra.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
  }

  // A new folder in the loop's private directory.
  std::string folder(const std::string& name) {
    std::string path = loop->dir() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  // Mounts `source` (any text for tmpfs) at a new folder `name`.
  std::string mountAt(const std::string& name, const std::string& source, const char* type,
                      unsigned long flags = 0) {
    std::string at = folder(name);
    if (::mount(source.c_str(), at.c_str(), type, flags, nullptr) != 0)
      ADD_FAILURE() << "mount " << source << " at " << at << ": " << std::strerror(errno);
    extra.push_back(at);
    return at;
  }

  std::unique_ptr<testLoop> loop;
  std::string part, point;
  linuxDisk disk;
  std::vector<std::string> extra;
};

// A bind mount and a second mount of the card's partition are the card's and are unmounted; a
// mount whose source text names the card or its partition but whose device is another is not
// the card's, is not counted as a mount point of it, and stays.
TEST_F(linuxMounts, TheCardsMountsAreFoundByDeviceNumberOnly) {
  std::string bound = mountAt("bound", point, nullptr, MS_BIND);
  std::string again = mountAt("again", part, "ext4");
  std::string likePart = mountAt("like-part", part, "tmpfs");
  std::string likeDisk = mountAt("like-disk", loop->path(), "tmpfs");

  auto mounts = diskMounts(mountinfo(), disk);
  ASSERT_TRUE(mounts) << mounts.error()->message();
  EXPECT_EQ(pointsOf(*mounts), (std::vector<std::string>{point, bound, again}));

  auto all = disk::linuxEnum().All();
  ASSERT_TRUE(all) << all.error()->message();
  auto card = std::ranges::find(*all, loop->path(), &disk::Device::Path);
  ASSERT_NE(card, all->end());
  EXPECT_EQ(card->MountPoints, (std::vector<std::string>{point, bound, again}));

  auto unmounted = unmountDisk(disk);
  ASSERT_TRUE(unmounted) << unmounted.error()->message();
  EXPECT_EQ(pointsOf(*unmounted), (std::vector<std::string>{again, bound, point}));
  for (const auto& gone : {point, bound, again})
    EXPECT_TRUE(mountsAt(gone).empty()) << gone;
  for (const auto& stays : {likePart, likeDisk})
    EXPECT_EQ(mountsAt(stays).size(), 1u) << stays;
}

// Between the listing and the unmount, the folder that holds the card's mount point is moved
// away and something else takes its place: a link to the folder of another mount, then a folder
// with another mount at the mount point's name. Neither is unmounted, nor the card's.
TEST_F(linuxMounts, AMountPointReachedAnotherWayIsLeftAlone) {
  std::string holder = folder("a");
  std::string cardPoint = holder + "/mnt";
  fs::create_directory(cardPoint);
  ASSERT_EQ(::mount(point.c_str(), cardPoint.c_str(), nullptr, MS_BIND, nullptr), 0);
  extra.push_back(cardPoint);
  std::string other = mountAt("b/mnt", "/dev/not-the-card", "tmpfs");

  auto mounts = diskMounts(mountinfo(), disk);
  ASSERT_TRUE(mounts) << mounts.error()->message();
  auto listed = std::ranges::find(*mounts, cardPoint, &disk::linuxMount::point);
  ASSERT_NE(listed, mounts->end());

  fs::rename(holder, holder + "-moved");
  extra.push_back(holder + "-moved/mnt");
  fs::create_directory_symlink(loop->dir() + "/b", holder);
  auto refused = unmountOne(*listed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(), "open " + holder + ": too many levels of symbolic links");

  fs::remove(holder);
  std::string swapped = mountAt("a/mnt", "/dev/not-the-card-either", "tmpfs");
  refused = unmountOne(*listed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(),
            fmt::format("{} is no longer the mount that was listed (mount id {}, not {}); it was "
                        "left alone",
                        cardPoint, mountsAt(swapped).back().id, listed->id));

  EXPECT_EQ(mountsAt(other).size(), 1u);
  EXPECT_EQ(mountsAt(swapped).size(), 1u);
  EXPECT_EQ(mountsAt(holder + "-moved/mnt").size(), 1u) << "the card's mount went";
}

// Makes a btrfs file system on `device` of `loop` and mounts it at a new folder; its mount point.
std::string mountBtrfs(const testLoop& loop, const std::string& device, const std::string& name) {
  if (auto err = loop.owns(device))
    throw std::runtime_error(err->message());
  auto made = support::run({"mkfs.btrfs", {"-q", "-f", device}});
  if (made.failure)
    throw std::runtime_error("mkfs.btrfs " + device + ": " + made.err);
  std::string at = loop.dir() + "/" + name;
  fs::create_directory(at);
  if (::mount(device.c_str(), at.c_str(), "btrfs", 0, nullptr) != 0)
    throw std::runtime_error("mount " + device + ": " + std::strerror(errno));
  return at;
}

// btrfs reports a device number of its own in mountinfo: its mounts are the card's when sysfs
// shows the file system on the card, as the mount itself tells through its descriptor. A btrfs
// file system on another device stays mounted.
TEST(linuxBtrfs, ItsMountsAreTheCardsWhenItsFileSystemIsOnTheCard) {
  if (auto why = testing::whyNoLoops(); !why.empty())
    GTEST_SKIP() << why;
  if (support::run({"mkfs.btrfs", {"--version"}}).failure)
    GTEST_SKIP() << "no mkfs.btrfs";
  ASSERT_TRUE(testing::privateMounts());
  testLoop card({.size = 160 * MiB}), other({.size = 128 * MiB});
  std::string cardPoint = mountBtrfs(card, card.addPartition(1, MiB, 150 * MiB), "card");
  std::string otherPoint = mountBtrfs(other, other.path(), "other");
  ASSERT_EQ(mountsAt(cardPoint).front().devNumber.substr(0, 2), "0:");

  auto disk = findLinuxDisk(card.path());
  ASSERT_TRUE(disk) << disk.error()->message();
  auto mounts = diskMounts(mountinfo(), *disk);
  ASSERT_TRUE(mounts) << mounts.error()->message();
  EXPECT_EQ(pointsOf(*mounts), std::vector<std::string>{cardPoint});

  auto unmounted = unmountDisk(*disk);
  ASSERT_TRUE(unmounted) << unmounted.error()->message();
  EXPECT_EQ(pointsOf(*unmounted), std::vector<std::string>{cardPoint});
  EXPECT_TRUE(mountsAt(cardPoint).empty());
  EXPECT_EQ(mountsAt(otherPoint).size(), 1u);
  ::umount2(otherPoint.c_str(), 0);
}

// A mount that was unmounted after the listing is no error, and not reported as unmounted.
TEST_F(linuxMounts, AMountThatWentMeanwhileIsSkipped) {
  auto mounts = diskMounts(mountinfo(), disk);
  ASSERT_TRUE(mounts) << mounts.error()->message();
  ASSERT_EQ(mounts->size(), 1u);
  ASSERT_EQ(::umount2(point.c_str(), 0), 0);
  auto done = unmountOne(mounts->front());
  ASSERT_TRUE(done) << done.error()->message();
  EXPECT_FALSE(*done);
}

}  // namespace
}  // namespace kelvane::writer
