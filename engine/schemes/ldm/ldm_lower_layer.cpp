/*
 * Finds the MBR or GPT partitions that lie under a dynamic disk and draws conclusions from them:
 * the range its logical disk may use, where the database lies, and whether the disk is basic or
 * dynamic. The driver supplies the layers as maps of portions, and a visitor tells which kind of
 * location each portion has. A portion belongs to the disk if the raw portion below it carries the
 * disk's id or is the disk's own raw portion.
 */
#include "engine/schemes/ldm/ldm_lower_layer.h"

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_record.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

LdmLowerLayerVisitor::LdmLowerLayerVisitor(const PS::Portion& source) : portion(source) {
  // The visit runs inside the constructor, so callers can test the flags as soon as the object
  // exists.
  portion.AcceptLocation(*this);
}

// Each Visit clears isOther and sets one flag with its pointer; test the flag before following the
// pointer.
void LdmLowerLayerVisitor::Visit(PS::MbrLocation& location) {
  isOther = false;
  isMbr = true;
  mbr = &location;
}
void LdmLowerLayerVisitor::Visit(PS::GptLocation& location) {
  isOther = false;
  isGpt = true;
  gptLocation = &location;
}
void LdmLowerLayerVisitor::Visit(PS::LdmLocation& location) {
  isOther = false;
  isLdm = true;
  ldm = &location;
}
void LdmLowerLayerVisitor::Visit(PS::RawLocation& location) {
  isOther = false;
  isRaw = true;
  raw = &location;
}
void LdmLowerLayerVisitor::Visit(PS::ApplePTLocation& location) {
  isOther = false;
  isApple = true;
  apple = &location;
}
void LdmLowerLayerVisitor::Visit(PS::MDLocation& location) {
  isOther = false;
  isMd = true;
  md = &location;
}
void LdmLowerLayerVisitor::Visit(PS::MissingLocation& location) {
  isOther = false;
  isMissing = true;
  missing = &location;
}

namespace {

// Chooses between raw and head portions and between the convert and the initial state. Without a
// driver the layer is empty, so searches find nothing instead of failing.
LdmLayer Layer(const LdmDisk& disk, bool raw, bool convert) {
  WiseObject<LdmDriverSide> driver = disk.GetDriver();
  if (!driver) return {};
  if (convert) return raw ? driver->GetConvertRawLayer() : driver->GetConvertHeadLayer();
  return raw ? driver->GetInitialRawLayer() : driver->GetInitialHeadLayer();
}

// A head portion is the disk's when its table lies on a raw portion of the
// disk's own id.
bool OnDisk(const PS::PlainLocation& location, const LdmDisk& disk, const LdmLayer& rawLayer) {
  auto it = rawLayer.find(location.GetLowerLayerId());
  if (it == rawLayer.end()) return false;
  LdmLowerLayerVisitor visitor(it->second);
  return visitor.isRaw && visitor.raw->GetDiskId() == disk.GetId();
}

void ForEachGpt(const LdmDisk& disk, bool convert,
                const std::function<void(const PS::Portion&, const PS::GptLocation&)>& callback) {
  // Both layers are local to this call, so a callback should copy the values it needs and not keep
  // the references.
  LdmLayer head = Layer(disk, false, convert);
  LdmLayer raw = Layer(disk, true, convert);
  for (const auto& entry : head) {
    LdmLowerLayerVisitor visitor(entry.second);
    if (visitor.isGpt && OnDisk(*visitor.gptLocation, disk, raw)) callback(visitor.GetPortion(), *visitor.gptLocation);
  }
}

LdmRange FirstAllocatedOfType(const LdmDisk& disk, const Gpt::TypeGuid& type) {
  LdmRange found;
  bool done = false;
  ForEachGpt(disk, false, [&](const PS::Portion& portion, const PS::GptLocation& location) {
    // ForEachGpt cannot be stopped early; `done` makes the first match in layer order win over
    // later ones.
    if (done || portion.IsFree() || location.GetTypeGuid() != type) return;
    found = {location.GetStart(), location.GetStart() + location.GetLength()};
    done = true;
  });
  return found;
}

}  // namespace

void ForEachGptPortionOfDisk(const LdmDisk& disk,
                             const std::function<void(const PS::Portion&, const PS::GptLocation&)>& callback) {
  ForEachGpt(disk, false, callback);
}

LdmRange GetGptPortionsHull(const LdmDisk& disk) {
  // From the first portion's start: the sectors before it hold the tables,
  // and a logical disk that began at sector 0 would take them in.
  LdmRange hull;
  bool any = false;
  ForEachGpt(disk, false, [&hull, &any](const PS::Portion&, const PS::GptLocation& location) {
    const uint64_t end = location.GetStart() + location.GetLength();
    // `any` lets the first portion set the start without comparing it with the default. Portions
    // [34, 2048) and [2048, 10000) give [34, 10000), and free portions count too.
    if (!any || location.GetStart() < hull.start) hull.start = location.GetStart();
    if (end > hull.end) hull.end = end;
    any = true;
  });
  return hull;
}

LdmRange GetGptLogicalDiskRange(const LdmDisk& disk) {
  LdmRange range = GetGptPortionsHull(disk);
  ForEachGpt(disk, false, [&range](const PS::Portion& portion, const PS::GptLocation& location) {
    if (portion.IsFree()) return;
    if (!location.IsNonData() && !Gpt::IsReservedOrLdmType(location.GetTypeGuid())) return;
    uint64_t s = location.GetStart();
    uint64_t e = s + location.GetLength();
    // A special partition outside what is left cannot cut it further; taken
    // as it comes it would leave a range that ends before it starts.
    if (s < range.start || e > range.end || e < s) return;
    // The longer side survives. In [34, 10000) a partition [34, 2048) has 0 sectors before it and
    // 7952 after, so the start moves to 2048; one at [9000, 9100) then has 6952 before and 900
    // after, so the end becomes 9000.
    if (s - range.start > range.end - e)
      range.end = s;
    else
      range.start = e;
  });
  return range;
}

LdmRange FindLdmMetadataPartitionRange(const LdmDisk& disk) { return FirstAllocatedOfType(disk, Gpt::TypeLdmMetadata()); }

bool HasMsReservedPartition(const LdmDisk& disk) {
  bool found = false;
  // Looks at the convert layer, unlike FindMsReservedPartitionRange, which reads the initial one;
  // the two can therefore answer differently.
  ForEachGpt(disk, true, [&found](const PS::Portion& portion, const PS::GptLocation& location) {
    if (!portion.IsFree() && location.GetTypeGuid() == Gpt::TypeMsReserved()) found = true;
  });
  return found;
}

LdmRange FindMsReservedPartitionRange(const LdmDisk& disk) {
  LdmRange range = FirstAllocatedOfType(disk, Gpt::TypeMsReserved());
  // A partition needs at least 2048 sectors to count: [34, 2082) is returned, while [34, 2081) is
  // reported as none.
  if (range.end - range.start <= 2047) return {};
  return range;
}

bool MbrPartitionsOverlapDatabase(const LdmDisk& disk) {
  LdmLayer head = Layer(disk, false, false);
  LdmLayer raw = Layer(disk, true, false);
  for (const auto& entry : head) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    if (!visitor.isMbr || !OnDisk(*visitor.mbr, disk, raw)) continue;
    // The end is exclusive, so a partition that stops exactly at databaseStart does not overlap.
    if (visitor.mbr->GetStart() + visitor.mbr->GetLength() > disk.databaseStart) return true;
  }
  return false;
}

// One allocated partition of type 0x42 on the disk's raw portion makes it dynamic. rawPortionId
// must be set before the call, as partitions are matched by it.
void DetectMbrDiskKind(LdmDisk& disk) {
  disk.kind = LdmDisk::kBasic;
  for (const auto& entry : Layer(disk, false, false)) {
    if (entry.second.IsFree()) continue;
    LdmLowerLayerVisitor visitor(entry.second);
    if (visitor.isMbr && visitor.mbr->GetLowerLayerId() == disk.rawPortionId && visitor.mbr->GetPartitionType() == 0x42)
      disk.kind = LdmDisk::kDynamic;
  }
}

PS::Driver* FindDiskTableDriver(const LdmDisk& disk, const PS::DirectorView& director, const LdmLayer& layer) {
  for (const auto& entry : layer) {
    LdmLowerLayerVisitor visitor(entry.second);
    // The casts give both arms of the conditional the same type, so one check of the lower layer
    // id serves MBR and GPT.
    const PS::PlainLocation* table = visitor.isGpt ? static_cast<PS::PlainLocation*>(visitor.gptLocation)
                                     : visitor.isMbr ? static_cast<PS::PlainLocation*>(visitor.mbr)
                                                     : nullptr;
    if (table == nullptr || table->GetLowerLayerId() != disk.rawPortionId) continue;
    uint32_t id = entry.second.GetDriverId();
    // The first matching portion decides: a driver id of 0 ends the search with the internal
    // error, and later portions are not tried.
    if (id == 0) break;
    return director.GetDriver(id);
  }
  Ldm::ThrowInternal(COMMON_LINE_TAG);
}

// Only the first sub-disk of the first plex is looked for, and a gap anywhere on the way to its
// disk gives null. The result points into `layer`, so the caller must keep that map alive and
// unchanged while using it.
const PS::Portion* FindMbrPartitionOfVolume(const LdmDgAccess& group, const WiseObject<LdmRecord>& volume,
                                            const LdmLayer& layer) {
  WiseObject<LdmRecord> plex = volume->GetFirstChild();
  WiseObject<LdmRecord> subDisk = plex ? plex->GetFirstChild() : WiseObject<LdmRecord>();
  WiseObject<LdmRecord> diskRecord = subDisk ? subDisk->GetDisk() : WiseObject<LdmRecord>();
  WiseObject<LdmDisk> disk = diskRecord ? group.FindDiskById(diskRecord->GetRid()) : WiseObject<LdmDisk>();
  if (!disk) return nullptr;
  // Sub-disk positions count from the logical disk: with logicalStart 63 and diskStart 2048 the
  // partition must start at sector 2111.
  const uint64_t start = disk->logicalStart + subDisk->Data().subDisk.diskStart;
  const uint64_t length = subDisk->Data().subDisk.size;
  LdmLayer raw = Layer(*disk, true, false);
  for (const auto& entry : layer) {
    LdmLowerLayerVisitor visitor(entry.second);
    if (!visitor.isMbr || !OnDisk(*visitor.mbr, *disk, raw)) continue;
    if (visitor.mbr->GetPartitionType() == 0x42 && visitor.mbr->GetStart() == start &&
        visitor.mbr->GetLength() == length)
      return &entry.second;
  }
  return nullptr;
}

void DetectGptDiskKind(LdmDisk& disk) {
  disk.kind = LdmDisk::kBasic;
  LdmLayer head = Layer(disk, false, false);
  // Gives the first allocated partition of `type` on the disk's raw portion; `out` is written only
  // on success.
  auto first = [&](const Gpt::TypeGuid& type, LdmRange& out) {
    for (const auto& entry : head) {
      if (entry.second.IsFree()) continue;
      LdmLowerLayerVisitor visitor(entry.second);
      if (!visitor.isGpt || visitor.gptLocation->GetLowerLayerId() != disk.rawPortionId) continue;
      if (visitor.gptLocation->GetTypeGuid() != type) continue;
      out = {visitor.gptLocation->GetStart(), visitor.gptLocation->GetStart() + visitor.gptLocation->GetLength()};
      return true;
    }
    return false;
  };
  LdmRange data, metadata;
  // Both partitions must exist. If either is absent the disk stays basic, and databaseStart and
  // databaseSize keep their earlier values.
  if (!first(Gpt::TypeLdmData(), data)) return;
  if (!first(Gpt::TypeLdmMetadata(), metadata)) return;
  disk.databaseStart = metadata.start;
  // The whole metadata partition is taken as the database: [34, 2082) gives a start of 34 and a
  // size of 2048.
  disk.databaseSize = metadata.end - metadata.start;
  disk.kind = LdmDisk::kDynamic;
}

}  // namespace Fdisk
