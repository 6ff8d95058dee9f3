// The Linux device layer: a whole-disk block device held exclusively and transferred directly,
// past the page cache, so that the read-back comes from the device; and the program's opener,
// which first takes the card's mounted partitions away from the system.
#pragma once

#include <memory>
#include <string>

#include "writer/held_target.h"
#include "writer/target.h"

namespace kelvane::writer {

// Opens the whole-disk block device at `path` for reading and writing, exclusively: while it is
// open, none of its partitions can be mounted and no other program can open it exclusively.
// Partitions, regular files and other devices are refused; a path that does not exist gives
// the not-found condition. The target takes any buffer, offset and length: transfers that are
// not whole aligned blocks go through a buffer of its own, and the bytes of a partly written
// block that lie outside the buffer keep what the device held. It can make the system read the
// partition table again (rescanner).
support::Result<std::unique_ptr<Target>> openLinuxDevice(const std::string& path);

// The program's opener: every mounted file system of the whole disk at `path` is unmounted, the
// last mounted first, and the disk is opened as openLinuxDevice does and held until the target
// is closed; the partition table that the write puts on last is then read again. A file system
// that a program keeps busy is refused with a VolumeBusyError that names the program, and
// nothing is unmounted then. A refusal once the disk was found ends in "; nothing was written".
support::Result<std::unique_ptr<Target>> OpenDevice(const std::string& path);

// OpenDevice that passes each note to `onNote` as it arises: which mounts were taken away, and
// a partition table that could not be read again.
Opener OpenDeviceNoting(noteSink onNote);

}  // namespace kelvane::writer
