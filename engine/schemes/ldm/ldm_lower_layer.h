#pragma once
// The partitions below a dynamic disk: a visitor that tells which kind of
// location a portion has, and the questions the detection and the
// conversions ask of the layers below.
#include <cstdint>
#include <functional>

#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

class LdmDisk;
class LdmDgAccess;
class LdmRecord;

// [start, end) in sectors; [0, 0) is the empty range.
struct LdmRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool Empty() const noexcept { return start == end; }
};

class LdmLowerLayerVisitor : public PS::LocationVisitor {
 public:
  // Copies the portion and visits the copy's location at once.
  explicit LdmLowerLayerVisitor(const PS::Portion& portion);

  using PS::LocationVisitor::Visit;
  void Visit(PS::MbrLocation& location) override;
  void Visit(PS::GptLocation& location) override;
  void Visit(PS::LdmLocation& location) override;
  void Visit(PS::RawLocation& location) override;
  void Visit(PS::ApplePTLocation& location) override;
  void Visit(PS::MDLocation& location) override;
  void Visit(PS::MissingLocation& location) override;

  const PS::Portion& GetPortion() const noexcept { return portion; }

  bool isMbr = false, isGpt = false, isLdm = false, isRaw = false, isApple = false, isMd = false,
       isMissing = false, isOther = true;
  PS::MbrLocation* mbr = nullptr;
  PS::GptLocation* gptLocation = nullptr;
  PS::LdmLocation* ldm = nullptr;
  PS::RawLocation* raw = nullptr;
  PS::ApplePTLocation* apple = nullptr;
  PS::MDLocation* md = nullptr;
  PS::MissingLocation* missing = nullptr;

 private:
  PS::Portion portion;
};

// Every GPT portion of the disk in the initial layers, allocated or free.
void ForEachGptPortionOfDisk(const LdmDisk& disk,
                             const std::function<void(const PS::Portion&, const PS::GptLocation&)>& callback);
LdmRange GetGptPortionsHull(const LdmDisk& disk);
// The area for dynamic volumes on a GPT disk; never ends before it starts.
LdmRange GetGptLogicalDiskRange(const LdmDisk& disk);
LdmRange FindLdmMetadataPartitionRange(const LdmDisk& disk);
bool HasMsReservedPartition(const LdmDisk& disk);
LdmRange FindMsReservedPartitionRange(const LdmDisk& disk);
bool MbrPartitionsOverlapDatabase(const LdmDisk& disk);
void DetectMbrDiskKind(LdmDisk& disk);
// The driver that keeps the first portion of `layer` whose table lies on the
// disk's raw portion; 0x10047F when there is none.
PS::Driver* FindDiskTableDriver(const LdmDisk& disk, const PS::DirectorView& director, const LdmLayer& layer);
// The MBR entry of type 0x42 in `layer` that covers exactly the first
// sub-disk of a simple volume; null when there is none.
const PS::Portion* FindMbrPartitionOfVolume(const LdmDgAccess& group, const WiseObject<LdmRecord>& volume,
                                            const LdmLayer& layer);
void DetectGptDiskKind(LdmDisk& disk);

}  // namespace Fdisk
