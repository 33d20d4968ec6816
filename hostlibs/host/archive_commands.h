#pragma once
// The volume-archive commands: backup-volume takes a disk's partitions (or
// the whole disk) into one archive file, check-archive reads it all against
// its digests, open-archive lists what it holds, restore-volume puts a
// partition or a whole disk back onto a disk of the view.
#include "hostlibs/host/commands.h"

namespace Host {

int BackupVolume(Session& session, int argc, char** argv);
int CheckArchive(Session& session, int argc, char** argv);
int OpenArchive(Session& session, int argc, char** argv);
int RestoreVolume(Session& session, int argc, char** argv);

}  // namespace Host
