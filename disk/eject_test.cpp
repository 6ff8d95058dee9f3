/*
 * Checks the full text for each veto code that has its own wording, one code that falls to the
 * default, and the code that counts as success. One table drives a single loop, in which an empty
 * message stands for a null error.
 */
#include <gtest/gtest.h>

#include "disk/windows.h"

namespace kelvane::disk {
namespace {

TEST(WindowsEjectVeto, SaysWhatKeepsTheCardAndWhatToDo) {
  struct {
    int veto;
    std::string name;
    std::string message;  // empty: no error
  } cases[] = {
      {5, R"(USBSTOR\DISK&VEN_GENERIC\1)",
       "The card was not ejected: a program still has it open; close the programs that show it "
       "(such as File Explorer), then press Eject again."},
      {3, "photos.exe",
       "The card was not ejected: photos.exe is using it; close it, then press "
       "Eject again."},
      {4, "",
       "The card was not ejected: the service of Windows is using it; press Eject again "
       "once it stops."},
      {2, "",
       "The card was not ejected: Windows is still closing files on it; press Eject again "
       "in a moment."},
      {12, "",
       "The card was not ejected: this account may not remove it; eject it with the "
       "taskbar's Safely Remove Hardware icon."},
      {9, "hub", "The card was not ejected: Windows refused (reason 9, hub)."},
      {13, "", ""},  // already gone: what was asked
  };
  for (const auto& c : cases) {
    auto err = windowsEjectVeto(c.veto, c.name);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.veto;
      continue;
    }
    // Fatal, because the next line dereferences err; a null here ends the whole test, so later
    // rows are not run. The streamed code tells which row failed.
    ASSERT_TRUE(err) << c.veto;
    EXPECT_EQ(err->message(), c.message);
  }
}

}  // namespace
}  // namespace kelvane::disk
