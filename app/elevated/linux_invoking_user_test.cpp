/*
 * Runs thisInvokingUser as root with a table of PKEXEC_UID and SUDO_UID values and checks whom it
 * acts for, or the exact text of its refusal. The ids in the table come from the machine at run
 * time: a user made for the test, nobody, and an id that has no account. invokingEnv puts each
 * pair into the environment, which the whole process shares, and restores the former values when
 * the test ends.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/elevated/job_folder.h"
#include "app/elevated/testing/throwaway_user.h"

namespace kelvane::app {
namespace {

// Sets the variables that pkexec and sudo leave for a test, and gives them back their values.
class invokingEnv {
 public:
  invokingEnv() : pkexec_(saved("PKEXEC_UID")), sudo_(saved("SUDO_UID")) {}
  ~invokingEnv() {
    restore("PKEXEC_UID", pkexec_);
    restore("SUDO_UID", sudo_);
  }
  // A copy would write the saved values back a second time, when it is destroyed in its turn.
  invokingEnv(const invokingEnv&) = delete;
  invokingEnv& operator=(const invokingEnv&) = delete;

  // nullopt removes a variable while "" leaves it set but empty; the table has rows for both.
  void set(const std::optional<std::string>& pkexec, const std::optional<std::string>& sudo) {
    restore("PKEXEC_UID", pkexec);
    restore("SUDO_UID", sudo);
  }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    // The value is copied because a later setenv or unsetenv may invalidate the pointer that
    // getenv returned.
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> pkexec_;
  std::optional<std::string> sudo_;
};

// A user id that no account has.
uid_t uidWithoutAccount() {
  uid_t uid = 4000000000U;
  while (::getpwuid(uid) != nullptr)
    ++uid;
  return uid;
}

// Root acts for the one ordinary user that pkexec or sudo names, or as itself when root ran them;
// anything else they say is refused, never read as root or passed over for the other variable.
TEST(ThisInvokingUser, ActsOnlyForOneOrdinaryUserWithAnAccount) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: any other user acts as itself whatever the variables say";
  testing::throwawayUser user;
  if (!user.why().empty())
    GTEST_SKIP() << "cannot make a user without rights: " << user.why();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "no account nobody to disagree with";
  const std::string uid = std::to_string(user.uid);
  // The id is copied out here, before uidWithoutAccount runs, since getpwuid may overwrite the
  // entry that getpwnam returned.
  const std::string other = std::to_string(nobody->pw_uid);
  const std::string unknown = std::to_string(uidWithoutAccount());
  const std::string refused = "cannot tell which user ran the program: ";
  constexpr std::nullopt_t unset = std::nullopt;

  struct Case {
    std::optional<std::string> pkexec;
    std::optional<std::string> sudo;
    std::optional<uid_t> actsFor;  // none: acts as root itself
    std::string error;             // empty: not refused
  };
  // The malformed rows each get past a laxer parser: a trailing letter, a leading space, a minus
  // and a plus sign. 4294967296 is 2^32, one more than a 32-bit id can hold; cut to 32 bits it
  // would become 0, which is root.
  const Case cases[] = {
      {unset, unset, std::nullopt, ""},
      {"", "", std::nullopt, ""},
      {uid, unset, user.uid, ""},
      {unset, uid, user.uid, ""},
      {uid, uid, user.uid, ""},
      {"", uid, user.uid, ""},
      // Root that ran sudo or pkexec itself.
      {"0", unset, std::nullopt, ""},
      {unset, "0", std::nullopt, ""},
      {"0", uid, std::nullopt,
       refused + "PKEXEC_UID \"0\" and SUDO_UID \"" + uid + "\" name different users"},
      {uid, "0", std::nullopt,
       refused + "PKEXEC_UID \"" + uid + "\" and SUDO_UID \"0\" name different users"},
      {"abc", uid, std::nullopt, refused + "PKEXEC_UID \"abc\" is not a user id"},
      {uid + "x", unset, std::nullopt, refused + "PKEXEC_UID \"" + uid + "x\" is not a user id"},
      {" " + uid, unset, std::nullopt, refused + "PKEXEC_UID \" " + uid + "\" is not a user id"},
      {"-1", unset, std::nullopt, refused + "PKEXEC_UID \"-1\" is not a user id"},
      {"+" + uid, unset, std::nullopt, refused + "PKEXEC_UID \"+" + uid + "\" is not a user id"},
      {unset, "4294967296", std::nullopt, refused + "SUDO_UID \"4294967296\" is not a user id"},
      {unknown, unset, std::nullopt,
       refused + "PKEXEC_UID \"" + unknown + "\" names no user account"},
      {uid, other, std::nullopt,
       refused + "PKEXEC_UID \"" + uid + "\" and SUDO_UID \"" + other + "\" name different users"},
  };
  // Restores the environment even when a failed ASSERT leaves the test early.
  invokingEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE("PKEXEC_UID=" + c.pkexec.value_or("(unset)") +
                 " SUDO_UID=" + c.sudo.value_or("(unset)"));
    env.set(c.pkexec, c.sudo);
    auto got = thisInvokingUser();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error()->message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error()->message();
    // Root acting as itself shows as switchRights false and uid 0.
    EXPECT_EQ(got->switchRights, c.actsFor.has_value());
    EXPECT_EQ(got->uid, c.actsFor.value_or(0));
    if (c.actsFor) {
      EXPECT_EQ(got->gid, user.gid);
      // getgrouplist puts the user's primary group in its list too.
      EXPECT_NE(std::ranges::find(got->groups, user.gid), got->groups.end());
    }
  }
}

}  // namespace
}  // namespace kelvane::app
