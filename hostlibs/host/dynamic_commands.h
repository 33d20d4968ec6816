#pragma once
// The commands on volumes of dynamic disks: create-volume on a group's free
// space (reached through create-volume when the disk is dynamic, as
// delete-volume, resize-volume and split-volume reach theirs), add-mirror,
// remove-mirror, break-mirror and repair-column. A volume is
// named as every partition is, by --disk N and the number view gives it on
// that disk (--partition P); the engine queues the change (Apply), the
// answer says what the volume would be, and only --commit writes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// resize-volume and change-volume --size of a dynamic volume: `size` as
// written, the volume's new size.
int ResizeDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t disk,
                        uint64_t partition, const std::string& size, bool commit);

// delete-volume of a dynamic volume, with the delete context the partition
// command sends.
int DeleteDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t disk,
                        uint64_t partition, const std::string& context, bool commit);

// split-volume of a dynamic volume: `size` as written, the new volume's,
// cut off the volume's end.
int SplitDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t disk,
                       uint64_t partition, const std::string& size, bool commit);

int AddMirror(Session& session, int argc, char** argv);
int RemoveMirror(Session& session, int argc, char** argv);
int BreakMirror(Session& session, int argc, char** argv);
int RepairColumn(Session& session, int argc, char** argv);

// A dynamic volume of a view as the answers show it: its pieces (sub-disks)
// by disk (view number), the partition number the disk's listing gives it,
// start and size in sectors, and plex.
struct VolumeShape {
  std::string spaceId;
  std::string layout;
  std::string guid;
  uint64_t sectors = 0;
  uint64_t sectorSize = 0;
  size_t plexes = 0;
  struct Piece {
    size_t disk = SIZE_MAX;  // SIZE_MAX: a disk the view does not hold
    uint32_t number = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t plex = 0;
    bool operator<(const Piece& o) const {
      return disk != o.disk ? disk < o.disk : start < o.start;
    }
  };
  std::vector<Piece> pieces;  // by disk, then start
};
// False when the space is no dynamic volume of the view.
bool ReadVolumeShape(Element view, const std::string& spaceId, VolumeShape& shape);
// The volume of `view` with the wanted one's GUID (`byGuid`), else the one
// with its pieces (disk, start, size); false when none.
bool FindVolumeShape(Element view, const VolumeShape& wanted, bool byGuid, VolumeShape& found);
// "layout=... sectors=... (1M) plexes=N [guid=...] on disk 0 partition 4
// (start=... size=...), ..." and a newline.
std::string VolumeShapeLine(const VolumeShape& shape, bool withGuid);

}  // namespace Host
