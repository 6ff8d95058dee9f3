// The Windows device layer: physical drives, their volumes, and the program's opener.
#pragma once

#include <memory>
#include <string>

#include "writer/held_target.h"
#include "writer/target.h"
#include "writer/volumes.h"

namespace kelvane::writer {

// Opens the physical drive at `path` (such as "\\.\PhysicalDrive2", exactly as written) for
// reading and writing. A drive that does not exist gives the not-found condition.
support::Result<std::unique_ptr<Target>> openPhysical(const std::string& path);

// The system's volumes, through the volume management calls. No state.
class winVolumes : public volumeAPI {
 public:
  support::Error Close(volumeHandle h) override;
  support::Error Dismount(volumeHandle h) override;
  support::Error Lock(volumeHandle h) override;
  support::Result<volumeHandle> Open(const std::string& path) override;
  // The volume GUID paths whose extents lie on `disk`, then the drive letters (\\.\E:) on it
  // whose volume was not among them.
  support::Result<std::vector<std::string>> Volumes(int disk) override;
};

// The program's opener: the drive of a "\\.\PhysicalDriveN" path, held (its volumes taken and
// the disk offline) until the target is closed. Notes stay on the held target.
support::Result<std::unique_ptr<Target>> OpenDevice(const std::string& path);

// OpenDevice that also passes each note to `onNote` as it arises.
Opener OpenDeviceNoting(noteSink onNote);

}  // namespace kelvane::writer
