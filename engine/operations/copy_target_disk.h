#pragma once
// What the engine needs of the copy targets that are whole disks: an output
// that takes a backup run's image stream and lays the source's data out on
// its target disks with the data processor it is given. Built from a bag:
// "StageID", "ComputerID" or else "ComputerHandle" (the target computer),
// "PortionHandleList" and "DiskHandleList" (optional), "CopyDataProcessor"
// (optional; the target owns what it receives; without one the plan is
// proportional). When the stream has described the source volumes, the
// target disks are emptied and given an MBR, the processor plans where
// each volume goes over the target free spaces (those of the list first,
// then the free spaces of the disks) and one MBR partition is made per
// volume; volume k is written into the partition made for it. No plan is
// 0x103023. The real kind stores the whole new layout at once, before any
// data, and its Flush answers only after every write reached the disks.
// The virtual kind lays the disks out and plans on its stage's model, makes
// no partition and stops the stream with 0x103024. The built-in maker is
// installed from the start; a test may put another in its place.
#include <functional>
#include <memory>
#include <utility>

#include "engine/core/base/named_vars.h"
#include "engine/operations/copy_target.h"
#include "filecopy/copy_data_processor.h"

namespace Fdisk {

class StageImpl;

namespace SnapshotSupport {

namespace CopyTargetDiskKeys {
extern const NamedVars::VarKey<CopyDataProcessor*> Processor;
}  // namespace CopyTargetDiskKeys

class CopyTargetDisk : public CopyTargetBase {
 public:
  ~CopyTargetDisk() override = default;
  virtual bool IsVirtual() const = 0;

 protected:
  explicit CopyTargetDisk(std::unique_ptr<DataReaderInfo> reader) : CopyTargetBase(std::move(reader)) {}
};

using CopyTargetDiskMaker =
    std::function<std::unique_ptr<CopyTargetDisk>(bool isVirtual, const NamedVars::VarContainer& bag)>;

// The installed maker: the built-in one unless replaced; emptied, making
// a target fails as not implemented (0x100401).
CopyTargetDiskMaker& InstalledCopyTargetDiskMaker();
// The built-in targets, whatever maker is installed; `stage` is the one
// to work on when the bag names none by "StageID".
std::unique_ptr<CopyTargetDisk> MakeBuiltInCopyTargetDisk(bool isVirtual, const NamedVars::VarContainer& bag,
                                                          StageImpl* stage = nullptr);

// Called, when set, on the thread that lays out a real target, at two
// steps: "made" once every partition is made, "bound" once the last is
// bound to its volume. Both come while the target computer's shared lock is
// held, so a test can see what another thread may do meanwhile.
using CopyTargetLayoutProbe = std::function<void(const char* step)>;
CopyTargetLayoutProbe& InstalledCopyTargetLayoutProbe();

class CopyTargetDiskReal {
 public:
  static std::unique_ptr<CopyTargetDisk> Create(const NamedVars::VarContainer& bag);
};

class CopyTargetDiskVirtual {
 public:
  static std::unique_ptr<CopyTargetDisk> Create(const NamedVars::VarContainer& bag);
};

}  // namespace SnapshotSupport
}  // namespace Fdisk
