#pragma once
// The volume-archive commands: backup-volume takes a disk's partitions (or
// the whole disk) into one archive file, check-archive reads it all against
// its digests, open-archive lists what it holds, restore-volume puts a
// partition or a whole disk back onto a disk of the view.
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

int BackupVolume(Session& session, int argc, char** argv);
int CheckArchive(Session& session, int argc, char** argv);
int OpenArchive(Session& session, int argc, char** argv);
int RestoreVolume(Session& session, int argc, char** argv);
// copy-disk --target-disk, once its disks are chosen: the source's
// partitions streamed as its backup onto the target, which the engine
// empties and lays out ("--clone", "--commit" and "--force" read from
// `flags`).
int CopyDiskStreamed(Session& session, PluginComponents& components, const ChosenDisk& chosen,
                     const DiskListing& source, uint64_t from, const DiskListing& target, uint64_t to,
                     const ParsedFlags& flags);

}  // namespace Host
