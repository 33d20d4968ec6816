#pragma once
// The commands on volumes of dynamic disks: create-volume on a group's free
// space (reached through create-volume when the disk is dynamic),
// add-mirror, remove-mirror, break-mirror and repair-column. A volume is
// named as every partition is, by --disk N and the number view gives it on
// that disk (--partition P); the engine queues the change (Apply), the
// answer says what the volume would be, and only --commit writes it.
#include <cstdint>
#include <string>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/host_calls.h"

namespace Host {

// create-volume's request for a dynamic disk's free space, as read from the
// command line.
struct DynamicCreateArguments {
  uint64_t disk = 0;
  uint64_t free = 0;
  std::string size;    // as written; empty: the engine's whole share
  std::string layout;  // as written; empty: simple, or spanned over several disks
  std::string disks;   // as written ("0,1,2"); empty: the engine places it
  bool commit = false;
};
int CreateDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen,
                        const DynamicCreateArguments& a);

int AddMirror(Session& session, int argc, char** argv);
int RemoveMirror(Session& session, int argc, char** argv);
int BreakMirror(Session& session, int argc, char** argv);
int RepairColumn(Session& session, int argc, char** argv);

// The answer's line for a dynamic volume of `view`: layout, size, GUID and
// the disks (by view number) with the partition number each gives it;
// empty when the space is no dynamic volume there.
std::string DynamicVolumeLine(const xml_parser::tag& view, const std::string& spaceId);

}  // namespace Host
