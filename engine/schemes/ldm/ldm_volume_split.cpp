// A volume cut in two at one column offset: every plex keeps what lies in
// front of the cut, and a new plex of the tail volume takes the rest of
// each column, packed from offset 0.
#include "engine/schemes/ldm/ldm_volume_split.h"

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

namespace {

constexpr uint32_t kInvalidParameter = 0x109009;
constexpr uint32_t kMsgInvalidParameter = 2526;
constexpr uint64_t kCutGranularity = 2048;

void ThrowInconsistent(uint64_t lineTag) { Ldm::Error::Throw(lineTag, Ldm::Codes::kInternal, Ldm::Messages::kInternal); }

}  // namespace

VolumeExtentMap LdmVolumeSplitter::BuildExtentMap(const WiseObject<LdmRecord>& volume) const {
  VolumeExtentMap map;
  for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
    ColumnExtentMap& columns = map[p];
    for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
      const LdmRecordData::SubDisk& sd = s->Data().subDisk;
      // Two extents at one offset of a column leave no order to cut by.
      if (!columns[sd.column].emplace(sd.volumeOffset, s).second) ThrowInconsistent(COMMON_LINE_TAG);
    }
  }
  return map;
}

uint64_t LdmVolumeSplitter::GetSplitColumnOffset(const WiseObject<LdmRecord>& volume, uint64_t keep) const {
  const LdmDgAccess& g = *group_;
  const uint64_t stripe = g.GetVolumeStripeSize(volume);
  uint64_t cut = keep;
  if (stripe != 0) {
    const LdmVolType layout = g.GetVolumeType(volume);
    const uint32_t mirrors = g.GetNumberOfMirrors(volume);
    uint64_t columns = g.GetColumnCount(volume->GetFirstChild());
    // The column size divides by the columns of every plex for a striped
    // mirror; one plex's columns alone would keep (mirrors + 1) times the
    // size asked.
    if (layout == LdmVolType::kRaid01) columns *= static_cast<uint64_t>(mirrors) + 1;
    cut = LdmDgAccess::GetColumnSize(layout, keep, mirrors, stripe, columns);
  }
  return (cut + kCutGranularity - 1) / kCutGranularity * kCutGranularity;
}

Common::Error LdmVolumeSplitter::Split(const WiseObject<LdmRecord>& volume, uint64_t keep, InternalID* tailId) {
  if (!group_) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal, Ldm::Messages::kInternal);
  LdmDgAccess& g = *group_;
  auto refuse = [](const char* why) {
    Ldm::Trace("Split: %s", why);
    return Ldm::MakeError(COMMON_LINE_TAG, kInvalidParameter, kMsgInvalidParameter);
  };
  if (!volume || volume->GetKind() != LdmRecordData::kVolume || !volume->GetFirstChild())
    return refuse("not a volume with plexes");
  if (keep == 0 || keep >= g.GetVolumeSize(volume)) return refuse("kept size out of range");
  const LdmVolType layout = g.GetVolumeType(volume);
  // A layout without a capacity would give both volumes a size of 0.
  if (layout == LdmVolType::kOther) return refuse("volume of no known layout");
  if (layout == LdmVolType::kRaid5 &&
      (g.GetVolumeStripeSize(volume) == 0 || g.GetColumnCount(volume->GetFirstChild()) == 0))
    return refuse("RAID-5 volume without stripes or columns");
  const VolumeExtentMap map = BuildExtentMap(volume);
  const uint64_t cut = GetSplitColumnOffset(volume, keep);
  // Either volume must keep an extent: something in front of the cut and
  // something behind it.
  bool behind = false;
  for (const auto& plex : map)
    for (const auto& column : plex.second)
      for (const auto& extent : column.second)
        if (extent.first + extent.second->Data().subDisk.size > cut) behind = true;
  if (cut == 0 || !behind) return refuse("cut at or past the end of every column");

  g.BeginChange(volume);
  try {
    const WiseObject<LdmRecord> tail = CreateTailVolume(volume, keep, tailId);
    for (const auto& plex : map) SplitPlex(plex.first, plex.second, cut, tail);
    for (const WiseObject<LdmRecord>& v : {volume, tail}) {
      LdmDgAccess::RecountVolume(v);
      LdmRecordData::Volume& d = v->Data().volume;
      d.commitId2 = g.NextCommitId();
      d.commitId = g.NextCommitId();
      d.size = g.GetVolumeCapacity(v);
      d.number80 = 0;
    }
  } catch (...) {
    g.RollbackChanges();
    throw;
  }
  g.CommitChanges();
  Ldm::Trace("Split: success");
  return Common::Error();
}

WiseObject<LdmRecord> LdmVolumeSplitter::CreateTailVolume(const WiseObject<LdmRecord>& volume, uint64_t keep,
                                                          InternalID* tailId) {
  LdmDgAccess& g = *group_;
  const uint8_t fresh[16] = {};
  const WiseObject<LdmRecord> tail = g.NewVolumeRecord(g.GetVolumeType(volume), g.GetVolumeSize(volume) - keep,
                                                       volume->Data().volume.partitionType, fresh);
  tail->SetChangedMark(1);
  if (tailId != nullptr) *tailId = tail->GetObjectId();
  return tail;
}

void LdmVolumeSplitter::SplitPlex(const WiseObject<LdmRecord>& plex, const ColumnExtentMap& columns, uint64_t cut,
                                  const WiseObject<LdmRecord>& tail) {
  LdmDgAccess& g = *group_;
  const WiseObject<LdmRecord> volume = plex->GetParent();
  if (!volume) ThrowInconsistent(COMMON_LINE_TAG);
  const uint64_t stripe = g.GetVolumeStripeSize(volume);
  const LdmVolType layout = g.GetVolumeType(volume);
  const WiseObject<LdmRecord> target = g.NewPlexRecord(tail, layout, stripe, g.GetColumnCount(plex));
  target->SetChangedMark(1);
  // RAID-5 parity rotates with the stripe number: a column that starts at
  // stripe cut / stripe takes the place that stripe has in the rotation.
  const uint64_t rotation = layout == LdmVolType::kRaid5
                                ? static_cast<uint64_t>(static_cast<int64_t>(
                                      static_cast<int32_t>(g.GetColumnCount(volume->GetFirstChild()))))
                                : 0;
  if (layout == LdmVolType::kRaid5 && (stripe == 0 || rotation == 0)) ThrowInconsistent(COMMON_LINE_TAG);
  uint64_t position = 0;
  for (const auto& column : columns) {
    const uint32_t index =
        layout == LdmVolType::kRaid5 ? static_cast<uint32_t>((cut / stripe + position) % rotation) : column.first;
    MoveColumnTail(column.second, cut, index, target);
    ++position;
  }
  plex->Data().plex.commitId = g.NextCommitId();
}

void LdmVolumeSplitter::MoveColumnTail(const OffsetExtentMap& extents, uint64_t cut, uint32_t column,
                                       const WiseObject<LdmRecord>& plex) {
  uint64_t offset = 0;
  for (const auto& extent : extents) MoveSubDisk(extent.second, cut, column, plex, offset);
}

void LdmVolumeSplitter::MoveSubDisk(WiseObject<LdmRecord> subDisk, uint64_t cut, uint32_t column,
                                    const WiseObject<LdmRecord>& plex, uint64_t& offset) {
  LdmDgAccess& g = *group_;
  const uint64_t start = subDisk->Data().subDisk.volumeOffset;
  if (start + subDisk->Data().subDisk.size <= cut) return;
  if (start < cut) subDisk = g.SplitSubDiskRecord(subDisk, cut - start);
  const WiseObject<LdmRecord> disk = subDisk->GetDisk();
  if (!disk) ThrowInconsistent(COMMON_LINE_TAG);
  const uint64_t diskStart = subDisk->Data().subDisk.diskStart, size = subDisk->Data().subDisk.size;
  g.RemoveRecord(subDisk);
  g.NewSubDiskRecord(disk, plex, diskStart, size, offset, column)->SetChangedMark(1);
  offset += size;
}

}  // namespace Fdisk
