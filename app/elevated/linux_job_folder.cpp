#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/elevated/job_folder.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

using support::errnoError;
using support::Error;
using support::errorf;
using support::fail;
using support::pathError;

// A user's entry in the account database.
struct account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
};

std::optional<account> accountOf(std::uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return account{.uid = uid, .gid = entry.pw_gid, .name = entry.pw_name};
}

// The account that pkexec's or sudo's variable `name` names: none when it is not set; else root,
// or one ordinary user who has an account, or why not. The variable is all that tells root for whom
// it acts, so anything else is refused rather than read as root or skipped.
support::Result<std::optional<account>> accountFrom(const char* name) {
  const char* value = std::getenv(name);
  const std::string_view text = value ? value : "";
  if (text.empty())
    return std::nullopt;
  const auto refusal = [&](std::string_view why) {
    return fail(errorf(fmt::format("{} {} {}", name, support::quote(text), why)));
  };
  std::uint32_t uid = 0;
  const char* end = text.data() + text.size();
  auto [at, code] = std::from_chars(text.data(), end, uid);
  if (code != std::errc() || at != end)
    return refusal("is not a user id");
  // Root that ran sudo or pkexec acts as itself; with the other variable naming someone else,
  // the two disagree and are refused.
  if (uid == 0)
    return account{.name = "root"};
  auto found = accountOf(uid);
  if (!found)
    return refusal("names no user account");
  return found;
}

// The one user whom pkexec and sudo name, when either does.
support::Result<std::optional<account>> invokingAccount() {
  auto pkexec = accountFrom("PKEXEC_UID");
  if (!pkexec)
    return fail(pkexec.error());
  auto sudo = accountFrom("SUDO_UID");
  if (!sudo)
    return fail(sudo.error());
  if (*pkexec && *sudo && (*pkexec)->uid != (*sudo)->uid) {
    return fail(errorf(fmt::format("PKEXEC_UID {} and SUDO_UID {} name different users",
                                   support::quote(std::getenv("PKEXEC_UID")),
                                   support::quote(std::getenv("SUDO_UID")))));
  }
  return *pkexec ? *pkexec : *sudo;
}

// The thread's file-system identity: the uid, gid and supplementary groups that open() checks.
// The raw system calls change the calling thread alone; the C library's setgroups would change
// every thread of the process.
struct fsIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

Error setIdentity(const fsIdentity& id) {
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0)
    return support::wrap(errnoError(errno), "setgroups");
  // Both calls return the previous id and cannot fail otherwise: a second call tells whether
  // the first took effect.
  ::syscall(SYS_setfsgid, id.gid);
  ::syscall(SYS_setfsuid, id.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, id.uid)) != id.uid ||
      static_cast<gid_t>(::syscall(SYS_setfsgid, id.gid)) != id.gid) {
    return errorf(fmt::format("cannot take the file rights of user {}", id.uid));
  }
  return nullptr;
}

fsIdentity currentIdentity() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  return {::geteuid(), ::getegid(), std::move(groups)};
}

fsIdentity identityOf(const invokingUser& user) {
  return {user.uid, user.gid, {user.groups.begin(), user.groups.end()}};
}

// The process's own file identity and that of the user it acts for, once it does.
struct acting {
  fsIdentity own;
  fsIdentity theirs;
};
std::optional<acting>& actingIdentities() {
  static std::optional<acting> identities;
  return identities;
}

// Runs `open` (which returns a descriptor or -1 with errno) with the user's file rights on this
// thread, then takes the writer's own back.
support::Result<int> openAs(const invokingUser& user, const std::function<int()>& open) {
  if (!user.switchRights) {
    int fd = open();
    if (fd < 0)
      return fail(errnoError(errno));
    return fd;
  }
  const fsIdentity own = currentIdentity();
  if (auto err = setIdentity(identityOf(user))) {
    (void)setIdentity(own);
    return fail(err);
  }
  int fd = open();
  int code = errno;
  if (auto err = setIdentity(own)) {
    if (fd >= 0)
      ::close(fd);
    return fail(support::wrap(err, "cannot take the writer's own rights back"));
  }
  if (fd < 0)
    return fail(errnoError(code));
  return fd;
}

// A descriptor opened without waiting, kept only when it is a regular file, then made blocking.
support::Result<support::SourceFile> regularFile(support::Result<int> fd, const std::string& path) {
  if (!fd)
    return fail(pathError("open", path, fd.error()));
  auto file = support::SourceFile::adopt(*fd, path);
  struct stat info {};
  if (::fstat(*fd, &info) != 0)
    return fail(pathError("stat", path, errnoError(errno)));
  if (!S_ISREG(info.st_mode))
    return fail(std::make_shared<notRegularError>(path));
  int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(pathError("fcntl", path, errnoError(errno)));
  return file;
}

constexpr int userFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder by walking its path one name at a time, where openat2 is missing.
int openEachName(const std::string& dir) {
  int fd = ::open("/", folderFlags);
  for (const auto& name : std::filesystem::path(dir).relative_path()) {
    if (fd < 0)
      return fd;
    int next = ::openat(fd, name.c_str(), folderFlags);
    int code = errno;
    struct stat info {};
    // O_PATH with O_NOFOLLOW may open a link itself; either way a link is refused as one.
    if (next < 0 && ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      code = ELOOP;
    }
    ::close(fd);
    fd = next;
    errno = code;
  }
  return fd;
}

// Opens the folder without following a link anywhere on its path (ELOOP when there is one).
int openFolder(const std::string& dir) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))  // no openat2, or a filter forbids it
    return openEachName(dir);
  return fd;
}

std::string userName(std::uint32_t uid) {
  return uid == 0 ? "root" : fmt::format("user {}", uid);
}

}  // namespace

support::Result<invokingUser> thisInvokingUser() {
  if (::geteuid() != 0)
    return invokingUser{.uid = ::geteuid(), .gid = ::getegid()};
  auto found = invokingAccount();
  if (!found)
    return fail(support::wrap(found.error(), "cannot tell which user ran the program"));
  if (!*found || (*found)->uid == 0)
    return invokingUser{};
  const account& user = **found;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return invokingUser{.uid = user.uid,
                      .gid = user.gid,
                      .groups = {groups.begin(), groups.end()},
                      .switchRights = true};
}

support::Error actFor(const invokingUser& user) {
  if (!user.switchRights)
    return nullptr;
  fsIdentity own = currentIdentity();
  fsIdentity theirs = identityOf(user);
  if (auto err = setIdentity(theirs)) {
    (void)setIdentity(own);
    return err;
  }
  // Set once, before the threads that read it are started.
  actingIdentities() = {std::move(own), std::move(theirs)};
  return nullptr;
}

support::Error withOwnRights(const std::function<void()>& work) {
  const auto& acting = actingIdentities();
  if (!acting || !actsForUser()) {
    work();
    return nullptr;
  }
  // A thread of its own, so that this one goes on acting for the user whatever happens.
  support::Error err;
  std::thread([&] {
    err = setIdentity(acting->own);
    if (!err)
      work();
  }).join();
  return err;
}

bool userFilePath(const std::string& path) {
  return path.starts_with('/');
}

bool actsForUser() {
  // An id that cannot be set leaves the file uid as it is and returns it.
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != ::geteuid();
}

support::Result<support::SourceFile> openRegularFile(const std::string& path) {
  return regularFile(openAs({}, [&] { return ::open(path.c_str(), userFileFlags); }), path);
}

support::Result<jobFolder> jobFolder::open(const std::string& dir, const invokingUser& user) {
  auto fd = openAs(user, [&] { return openFolder(dir); });
  if (!fd) {
    auto code = support::as<support::SystemError>(fd.error());
    if (code && code->code() == ELOOP)
      return fail(folderRefusal(dir, "is reached through a symbolic link"));
    return fail(folderRefusal(dir, "cannot be opened: " + fd.error()->message()));
  }
  jobFolder folder(*fd, dir, user, {}, "");
  struct stat info {};
  if (::fstat(*fd, &info) != 0)
    return fail(folderRefusal(dir, "cannot be examined: " + errnoError(errno)->message()));
  if (info.st_uid != user.uid) {
    return fail(folderRefusal(dir, fmt::format("belongs to {}, not to {} who asked for the write",
                                               userName(info.st_uid), userName(user.uid))));
  }
  if ((info.st_mode & 07777) != 0700) {
    return fail(folderRefusal(
        dir, fmt::format("has the permissions {:04o}, not 0700", info.st_mode & 07777)));
  }
  folder.owner_ = {info.st_uid, info.st_gid};
  return folder;
}

jobFolder::~jobFolder() {
  if (handle_ != invalid)
    ::close(static_cast<int>(handle_));
}

support::Result<support::File> jobFolder::create(std::string_view name, int permissions) const {
  const std::string file(name);
  int fd = ::openat(static_cast<int>(handle_), file.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0)
    return fail(pathError("open", pathOf(name), errnoError(errno)));
  auto created = support::File::adopt(fd, pathOf(name));
  // Root gives the file to the folder's owner, the app that follows it and removes the folder.
  if (::geteuid() == 0 && owner_.uid != 0) {
    if (auto err = created.setOwner(owner_.uid, owner_.gid))
      return fail(err);
  }
  return created;
}

bool jobFolder::has(std::string_view name) const {
  struct stat info {};
  return ::fstatat(static_cast<int>(handle_), std::string(name).c_str(), &info,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

support::Result<support::SourceFile> jobFolder::openFile(std::string_view name) const {
  const std::string file(name);
  auto fd = openAs(
      user_, [&] { return ::openat(static_cast<int>(handle_), file.c_str(), userFileFlags); });
  return regularFile(std::move(fd), pathOf(name));
}

support::Result<support::SourceFile> jobFolder::openUserFile(const std::string& path) const {
  auto fd = openAs(user_, [&] { return ::open(path.c_str(), userFileFlags); });
  return regularFile(std::move(fd), path);
}

}  // namespace kelvane::app
