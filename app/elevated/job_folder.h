// The job folder as the elevated writer sees it. The writer runs with rights that the user who
// prepared the folder does not have, and the user can change the folder at any moment: so the
// writer opens the folder once, without following a link anywhere on its path, checks who owns
// it, and reaches every file in it through that one open folder, never following a link. The
// user's files (the plan, the image, the signature) are opened with the user's own rights, and
// only when they are regular files, so that a pipe or a device in their place is refused at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/files.h"
#include "support/source_file.h"

namespace kelvane::app {

// Whose rights the writer reads the user's files with. On Linux: the user who asked for the write
// (pkexec's PKEXEC_UID or sudo's SUDO_UID; root when neither is set, and the writer's own user
// when it does not run as root); on Windows the writer itself.
struct invokingUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups{};  // supplementary groups
  bool switchRights = false;            // root reads as this other user
};

// The invoking user of this process, or why it cannot be known: as root, a PKEXEC_UID or SUDO_UID
// that is set must name one ordinary user with an account, and the same one when both are set.
support::Result<invokingUser> thisInvokingUser();

// From now on, this thread and the threads it starts open and create files with the rights of
// `user`, so that the paths the user names reach only what the user could reach; the programs
// they start run with their own rights. Nothing changes when `user` is the process's own.
support::Error actFor(const invokingUser& user);

// Whether this thread opens files with the rights of a user other than the process's own.
bool actsForUser();

// Runs `work` with the process's own file rights, on a thread of its own when this thread acts
// for a user: for starting a program where the user may not reach it. An error, and `work` not
// run, when the rights cannot be taken.
support::Error withOwnRights(const std::function<void()>& work);

// A file that is not a regular file where one was expected.
class notRegularError : public support::ErrorValue {
 public:
  explicit notRegularError(std::string path) : Path(std::move(path)) {}
  std::string message() const override { return Path + " is not a regular file"; }
  std::string Path;
};

// Opens the regular file at `path`, with the rights the calling thread has, as the writer opens
// the user's files: never through a link at its end, without waiting on a pipe, and refusing
// anything but a regular file (notRegularError). Another program may go on writing it.
support::Result<support::SourceFile> openRegularFile(const std::string& path);

class jobFolder {
 public:
  // Opens the folder at the absolute path `dir` for `user`: it must be reached without a link,
  // be a directory owned by that user and (on Linux) have the permissions 0700. A refusal says
  // why.
  static support::Result<jobFolder> open(const std::string& dir, const invokingUser& user);

  // Creates the file `name` in the folder, new (never through a link), writable only; on Linux
  // it is given to the folder's owner.
  support::Result<support::File> create(std::string_view name, int permissions) const;
  // Whether an entry `name` exists in the folder; a link counts as itself.
  bool has(std::string_view name) const;
  // Opens the regular file `name` of the folder with the user's rights.
  support::Result<support::SourceFile> openFile(std::string_view name) const;
  // Opens the regular file at the absolute `path` with the user's rights, never through a link at
  // its end.
  support::Result<support::SourceFile> openUserFile(const std::string& path) const;

  const std::string& path() const { return path_; }

  jobFolder(jobFolder&& other) noexcept;
  jobFolder& operator=(jobFolder&&) = delete;
  jobFolder(const jobFolder&) = delete;
  jobFolder& operator=(const jobFolder&) = delete;
  ~jobFolder();

 private:
  struct owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };
  jobFolder(std::intptr_t handle, std::string path, invokingUser user, owner owned,
            std::string finalPath)
      : handle_(handle),
        path_(std::move(path)),
        user_(std::move(user)),
        owner_(owned),
        finalPath_(std::move(finalPath)) {}
  std::string pathOf(std::string_view name) const;

  static constexpr std::intptr_t invalid = -1;
  std::intptr_t handle_;  // Linux: the folder's descriptor; Windows: its HANDLE
  std::string path_;
  invokingUser user_;
  owner owner_;            // Linux: the folder's owner and group
  std::string finalPath_;  // Windows: the folder's path as the system resolved it
};

// The refusal of a job folder: "the job folder DIR WHY; nothing was written".
support::Error folderRefusal(const std::string& dir, std::string_view why);

// Windows: whether `file`, a path as GetFinalPathNameByHandleW gives it, lies inside `folder`,
// given the same way; names compare without regard to letter case.
bool windowsInside(std::string_view folder, std::string_view file);

// Windows: whether `path` names a file by a drive letter ("C:\a"): not by a share, and not a
// device, a pipe or another object of the system's namespace ("\\.\pipe\a", "\\?\GLOBALROOT\a").
bool windowsDrivePath(std::string_view path);

// Whether the writer may open `path` as one of the user's files: an absolute path that, on
// Windows, names a file by its drive (windowsDrivePath).
bool userFilePath(const std::string& path);

// Windows: `path` and each folder above it up to its root, longest first ("C:\a\b", "C:\a"),
// every one of which must not be a reparse point.
std::vector<std::string> windowsAncestors(std::string_view path);

}  // namespace kelvane::app
