// The simulated machine behind tarrowind-kelvane-sim: the program's real app and elevated writer
// with their operations built from a simulation directory instead of the system's disks. Tests
// and the demo change the machine by changing files in that directory:
//
//   disks.json           the disk list, in the disk query's answer format, read on every look
//   driveN.img           the card that is disk N; its size must be the disk's size
//   release.pub          the minisign public key pinned into the program (none: no key pinned)
//   decline              the permission prompt is declined
//   fail-write-at        a byte offset on the card: every write that covers it fails
//   deny-write-once      the first write of each elevated run is refused with "access denied"
//   slow-writes          milliseconds that every write to the card takes
//   slow-verify          milliseconds that the app's image check takes for each MiB it reads
//   elevated-disks.json  the disk list the elevated writer sees instead of disks.json, as when
//                        the card changes after the app's last look
//   pulled-at            a byte offset on the card: once a write reaches it, the card is gone
//                        and every read and write fails
//   wrap-at              a byte count: the card holds only that much and its offsets wrap
//                        around there, as a counterfeit card's do
//   driveN.SWITCH        a card switch (fail-write-at, deny-write-once, slow-writes, pulled-at,
//                        wrap-at)
//                        for the card of disk N alone, in place of the switch of every card
//   no-rights            the command line runs without the rights to write and with no way to
//                        ask for them
//   ejected              the paths of the cards the program ejected, one per line: the disk
//                        list leaves them out, as when a card was taken out
//
// On Linux, a directory `linux` there makes the machine a Linux one instead: its kernel tables
// (linux/sys, linux/mountinfo, linux/swaps) are read by the program's Linux enumerator, a disk
// whose node is in linux/dev (a link to a real block device, such as a loop device that a test
// made) is listed under that node, and from there everything is the product's own: its Linux
// opener writes the real device, its Linux elevator starts the writer. The switches above do
// not apply to it, but for decline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/cli.h"
#include "app/deps.h"
#include "disk/device.h"
#include "support/error.h"
#include "writer/device_claim.h"
#include "writer/target.h"
#include "writer/volumes.h"

namespace kelvane::sim {

// The environment variable that names the simulation directory.
inline constexpr std::string_view dirVariable = "KELVANE_SIM_DIR";

inline constexpr std::string_view disksFile = "disks.json";
inline constexpr std::string_view keyFile = "release.pub";
inline constexpr std::string_view declineSwitch = "decline";
inline constexpr std::string_view failWriteSwitch = "fail-write-at";
inline constexpr std::string_view denyOnceSwitch = "deny-write-once";
inline constexpr std::string_view slowSwitch = "slow-writes";
inline constexpr std::string_view slowVerifySwitch = "slow-verify";
inline constexpr std::string_view elevatedDisksFile = "elevated-disks.json";
inline constexpr std::string_view pulledSwitch = "pulled-at";
inline constexpr std::string_view wrapSwitch = "wrap-at";
inline constexpr std::string_view noRightsSwitch = "no-rights";
inline constexpr std::string_view ejectedFile = "ejected";

// The path of `name` in the simulation directory `dir`.
std::string simFile(const std::string& dir, std::string_view name);

// The card file of disk `number`: "driveN.img".
std::string cardFile(const std::string& dir, int number);

// The simulation directory from the environment, as an absolute path; an error unless it names
// an existing directory.
support::Result<std::string> simDirFromEnvironment();

// The disk list from a file in the disk query's answer format, parsed anew on every call.
// The disks whose paths the file `ejected` holds are left out.
class fileEnum : public disk::Enumerator {
 public:
  explicit fileEnum(std::string path, std::string ejected = {})
      : path_(std::move(path)), ejected_(std::move(ejected)) {}
  support::Result<std::vector<disk::Device>> All() override;

 private:
  std::string path_;
  std::string ejected_;
};

// Lets the card at `path` go, as the simulated machine's safe removal does: from now on the disk
// list of `dir` leaves it out.
support::Error ejectCard(const std::string& dir, const std::string& path);

// The card faults, read from the switch files when a card is opened.
struct faults {
  std::optional<std::int64_t> failAt;       // writes covering this offset fail
  std::optional<std::int64_t> pulledAt;     // the card is gone once a write reaches this offset
  std::optional<std::int64_t> wrapAt;       // what the card really holds; offsets wrap there
  bool denyOnce = false;                    // the first write is refused for want of permission
  std::chrono::milliseconds slow{0};        // added to every write
  std::chrono::milliseconds slowVerify{0};  // added to every MiB the app's image check reads
};

// The switches in `dir` for the card of disk `card` (0: for any card); a malformed switch is an
// error that names it.
support::Result<faults> readFaults(const std::string& dir, int card = 0);

// The system's volumes as the disk list shows them: disk N's drive letters, as "\\.\E:", which
// open, lock, dismount and close without fail.
class listedVolumes : public writer::volumeAPI {
 public:
  explicit listedVolumes(std::shared_ptr<disk::Enumerator> disks) : disks_(std::move(disks)) {}
  support::Error Close(writer::volumeHandle) override { return nullptr; }
  support::Error Dismount(writer::volumeHandle) override { return nullptr; }
  support::Error Lock(writer::volumeHandle) override { return nullptr; }
  support::Result<writer::volumeHandle> Open(const std::string& path) override;
  support::Result<std::vector<std::string>> Volumes(int disk) override;

 private:
  std::shared_ptr<disk::Enumerator> disks_;
  std::atomic<writer::volumeHandle> last_ = 0;
};

// A card file with the faults applied, telling `identity`; it can be taken offline, as a disk can.
support::Result<std::unique_ptr<writer::Target>> openCard(const std::string& path, const faults& f,
                                                          const std::string& identity = "");

// The opener: the card file of a "\\.\PhysicalDriveN" path, held through the volume lock as the
// program holds a real card.
writer::Opener cardOpener(std::string dir, std::shared_ptr<disk::Enumerator> disks);

// The claim on the card file of a "\\.\PhysicalDriveN" path, taken as the program takes it on a
// real card.
writer::Claimer cardClaimer(std::string dir);

// Hands the write to `next` unless the decline switch of `dir` is set, in which case the user
// declined the permission prompt and nothing is started.
app::elevator simElevator(std::string dir, app::elevator next);

// The verifier `next`, slowed down as the slow-verify switch of `dir` says when it is called.
image::Verifier slowVerifier(std::string dir, image::Verifier next);

// How the simulation starts its elevated writer: on Linux it runs this executable again and
// waits for it; on Windows it goes through the permission prompt as the product does.
app::elevator platformElevator();

// Pins the key file of `dir` into the program, for releaseKeyText: a missing file pins no key.
// Called once, before anything asks for the key.
support::Error pinKeyFile(const std::string& dir);

// The text that pinKeyFile read; empty before it ran.
std::string_view pinnedKeyText();

inline constexpr std::string_view linuxMachineDir = "linux";

#ifndef _WIN32
// The disk list, claim, opener and elevator of the Linux machine in `dir`.
void useLinuxMachine(app::deps& d, const std::string& dir);
#endif

// The command line's rights on the simulated machine: held, unless the no-rights switch of `dir`
// takes them and every way to ask for them; the Linux machine has the system's own.
app::cli::rights simRights(const std::string& dir);

// Every operation of the simulation, the pinned-key status included (pinKeyFile comes first).
// `elevated` selects the disk list of the elevated writer.
app::deps simDeps(const std::string& dir, bool elevated);

}  // namespace kelvane::sim
