#pragma once
// What the engine needs of the copy targets that are whole disks: an output
// that takes a backup run's image stream and lays the source's data out on
// its target disks with the data processor it is given. Built from a bag:
// "StageID", "ComputerID" or else "ComputerHandle" (the target computer),
// "PortionHandleList" and "DiskHandleList" (optional), "CopyDataProcessor"
// (optional; the target owns what it receives). The virtual kind writes
// nothing: once its target is prepared it stops the stream with 0x103024.
// Flush answers only after every write reached the disks. The file-level
// copy code installs the maker; without one, making a target fails as not
// implemented (0x100401).
#include <functional>
#include <memory>

#include "common/file.h"
#include "engine/core/base/named_vars.h"
#include "filecopy/copy_data_processor.h"

namespace Fdisk {
namespace SnapshotSupport {

namespace CopyTargetDiskKeys {
extern const NamedVars::VarKey<CopyDataProcessor*> Processor;
}  // namespace CopyTargetDiskKeys

class CopyTargetDisk : public o_file {
 public:
  ~CopyTargetDisk() override = default;
  virtual bool IsVirtual() const = 0;
};

using CopyTargetDiskMaker =
    std::function<std::unique_ptr<CopyTargetDisk>(bool isVirtual, const NamedVars::VarContainer& bag)>;

// The installed maker, or empty.
CopyTargetDiskMaker& InstalledCopyTargetDiskMaker();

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
