/*
 * Turns the veto type and name reported for an eject into a null error or a message telling the
 * user what to do next. windowsEjectVeto settles the success case first, then wraps the clause
 * that vetoReason picks. No state is kept between calls.
 */
#include <fmt/format.h>

#include "disk/windows.h"

namespace kelvane::disk {

namespace {

// Windows' veto reasons (PNP_VETO_TYPE) that a user can act on.
enum veto {
  pendingClose = 2,
  windowsApp = 3,
  windowsService = 4,
  outstandingOpen = 5,
  insufficientRights = 12,
  alreadyRemoved = 13,
};

// Returns a clause without a final full stop, because the caller adds one. Codes without a case
// keep their number in the text: 9 with "hub" gives "Windows refused (reason 9, hub)".
std::string vetoReason(int type, const std::string& name) {
  switch (type) {
    case pendingClose:
      return "Windows is still closing files on it; press Eject again in a moment";
    case windowsApp:
      return name.empty() ? "a program is using it; close it, then press Eject again"
                          : fmt::format("{} is using it; close it, then press Eject again", name);
    case windowsService:
      return fmt::format("the service {} is using it; press Eject again once it stops",
                         name.empty() ? "of Windows" : name);
    case outstandingOpen:
      return "a program still has it open; close the programs that show it (such as File "
             "Explorer), then press Eject again";
    case insufficientRights:
      return "this account may not remove it; eject it with the taskbar's Safely Remove "
             "Hardware icon";
    default:
      return name.empty() ? fmt::format("Windows refused (reason {})", type)
                          : fmt::format("Windows refused (reason {}, {})", type, name);
  }
}

}  // namespace

support::Error windowsEjectVeto(int vetoType, std::string_view vetoName) {
  // Must come before the wrapping: vetoReason has no case for 13 and would word it as a refusal.
  if (vetoType == alreadyRemoved)
    return nullptr;
  return support::errorf(
      fmt::format("The card was not ejected: {}.", vetoReason(vetoType, std::string(vetoName))));
}

}  // namespace kelvane::disk
