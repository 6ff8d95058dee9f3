/*
 * Words the refusal of a job folder, hands an open folder from one object to another and joins
 * names to its path. The remaining functions judge Windows paths as text alone, without asking the
 * system, so links and missing files go unnoticed here. Only the drive test takes a forward slash
 * as a separator.
 */
#include "app/elevated/job_folder.h"

#include <utility>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::app {

support::Error folderRefusal(const std::string& dir, std::string_view why) {
  return support::errorf(fmt::format("the job folder {} {}; nothing was written", dir, why));
}

// Leaves the source holding invalid, so that two objects never hold the same handle.
jobFolder::jobFolder(jobFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid)),
      path_(std::move(other.path_)),
      user_(std::move(other.user_)),
      owner_(other.owner_),
      finalPath_(std::move(other.finalPath_)) {}

std::string jobFolder::pathOf(std::string_view name) const {
  return support::fromPath(support::toPath(path_) / support::toPath(name));
}

bool windowsInside(std::string_view folder, std::string_view file) {
  while (folder.ends_with('\\'))
    folder.remove_suffix(1);
  // A separator must follow the prefix directly: for folder C:\a, the file C:\ab\x has b at index
  // 4 and fails.
  return file.size() > folder.size() + 1 && file[folder.size()] == '\\' &&
         support::toLowerAscii(file.substr(0, folder.size())) == support::toLowerAscii(folder);
}

bool windowsDrivePath(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && separator(path[2]);
}

std::vector<std::string> windowsAncestors(std::string_view path) {
  std::vector<std::string> out;
  while (path.ends_with('\\'))
    path.remove_suffix(1);
  // The root ("C:" or "\\server\share") ends where the first name after it begins.
  std::size_t root =
      path.starts_with("\\\\") ? path.find('\\', path.find('\\', 2) + 1) : path.find('\\');
  // For C:\a\b the root is 2: C:\a\b and C:\a are kept, then C: is no longer than the root and
  // ends the loop.
  while (root != std::string_view::npos && path.size() > root) {
    out.emplace_back(path);
    auto cut = path.rfind('\\');
    if (cut == std::string_view::npos || cut < root)
      break;
    path = path.substr(0, cut);
  }
  return out;
}

}  // namespace kelvane::app
