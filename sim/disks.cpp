/*
 * Lists the simulated machine's disks from a saved answer, less those noted as ejected. ejectCard
 * appends one path per line to the ejected file, and fileEnum::All reads both files anew on each
 * call, so an eject shows in the next listing.
 */
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "disk/windows.h"
#include "sim/sim.h"
#include "support/files.h"

namespace kelvane::sim {

support::Result<std::vector<disk::Device>> fileEnum::All() {
  // Far above any real answer; a bigger file is cut and then refused as malformed.
  constexpr std::size_t answerLimit = 16 << 20;
  auto answer = support::readFileLimited(path_, answerLimit);
  if (!answer)
    return support::fail(answer.error());
  auto disks = disk::parseWindows(*answer);
  if (!disks || ejected_.empty())
    return disks;
  std::set<std::string> ejected;
  // An ejected file that is missing or cannot be read counts as empty, so all disks stay listed.
  std::istringstream lines(support::readFileLimited(ejected_, answerLimit).value_or(""));
  for (std::string line; std::getline(lines, line);)
    ejected.insert(line);
  std::erase_if(*disks, [&](const disk::Device& d) { return ejected.contains(d.Path); });
  return disks;
}

support::Error ejectCard(const std::string& dir, const std::string& path) {
  std::ofstream out(support::toPath(simFile(dir, ejectedFile)), std::ios::binary | std::ios::app);
  // Written in canonical form because All compares whole lines with the listed paths.
  out << disk::canonicalPath(path) << '\n';
  out.close();
  if (!out)
    return support::errorf(
        fmt::format("The card was not ejected: cannot note {} as ejected", path));
  return nullptr;
}

}  // namespace kelvane::sim
