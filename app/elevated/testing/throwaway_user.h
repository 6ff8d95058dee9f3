// A user for the tests that run as root and need someone without root's rights.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "support/process.h"

namespace kelvane::app::testing {

// A user without privileges, made for one test with useradd and removed again.
class throwawayUser {
 public:
  throwawayUser() : name_(fmt::format("kelvane-t{}", ::getpid())) {
    auto made = support::run(
        {"useradd",
         {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}});
    if (made.failure) {
      why_ = made.err.empty() ? made.failure->message() : made.err;
      return;
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
      why_ = "useradd made no account";
      return;
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
  }
  ~throwawayUser() {
    if (why_.empty())
      (void)support::run({"userdel", {name_}});
  }
  throwawayUser(const throwawayUser&) = delete;
  throwawayUser& operator=(const throwawayUser&) = delete;

  // Why there is no user; empty when there is one.
  const std::string& why() const { return why_; }
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  std::string name_;
  std::string why_;
};

}  // namespace kelvane::app::testing
