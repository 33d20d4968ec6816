/*
 * Turns runs of adjoining sub-disks in a volume's plexes into single records, or leaves them
 * alone, depending on the merger the factory picks. Merge walks the plexes, MergePlex sorts the
 * sub-disks of one plex by column and volume offset, and Join folds one record into its
 * predecessor. The records are changed in place through the shared group, which also hands out the
 * commit ids.
 */
#include "engine/schemes/ldm/ldm_merge_policy.h"

#include <map>
#include <utility>

#include "common/line_tag.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {

struct VistaVolumeSubdisksMerger::Impl {
  explicit Impl(const WiseObject<LdmDgAccess>& g) : group(g) {}

  // B joins A when it continues A on the same disk, plex and column; their
  // volume offsets are not looked at.
  bool Join(const WiseObject<LdmRecord>& a, const WiseObject<LdmRecord>& b) {
    if (a->GetKind() != LdmRecordData::kSubDisk || b->GetKind() != LdmRecordData::kSubDisk)
      Ldm::ThrowInternal(COMMON_LINE_TAG);
    LdmRecordData::SubDisk& sa = a->Data().subDisk;
    const LdmRecordData::SubDisk& sb = b->Data().subDisk;
    // A sub-disk at 1000 with size 200 takes in one that starts at 1200, but not one at 1201: a
    // gap of a single sector keeps both.
    if (sa.parentRid != sb.parentRid || sa.diskRid != sb.diskRid || sa.column != sb.column ||
        sa.diskStart + sa.size != sb.diskStart)
      return false;
    sa.size += sb.size;
    sa.commitId = group->NextCommitId();
    group->RemoveRecord(b);
    const WiseObject<LdmRecord> plex = a->GetParent();
    if (plex) LdmRecord::RecountChildren(plex);
    return true;
  }

  void MergePlex(const WiseObject<LdmRecord>& plex) {
    if (plex->GetKind() != LdmRecordData::kPlex) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // Column -> volume offset -> sub-disk; a later one of the same place
    // takes the earlier one's slot.
    std::map<uint32_t, std::map<uint64_t, WiseObject<LdmRecord>>> columns;
    // The children are collected before the first join, because Join removes records from the very
    // list this loop walks.
    for (WiseObject<LdmRecord> s = plex->GetFirstChild(); s; s = s->GetNextSibling())
      columns[s->Data().subDisk.column][s->Data().subDisk.volumeOffset] = s;
    for (const auto& column : columns) {
      WiseObject<LdmRecord> base;
      for (const auto& entry : column.second) {
        // After a join the base stays and has grown, so whole runs collapse: sizes 100 at 0, 50 at
        // 100 and 30 at 150 end as one sub-disk of 180.
        if (base && Join(base, entry.second)) continue;
        base = entry.second;
      }
    }
  }

  WiseObject<LdmDgAccess> group;
};

VolumeSubdisksMerger::~VolumeSubdisksMerger() = default;

Common::Error NoneVolumeSubdisksMerger::Merge(const WiseObject<LdmRecord>&) { return Common::Error(); }

VistaVolumeSubdisksMerger::VistaVolumeSubdisksMerger(const WiseObject<LdmDgAccess>& group)
    : impl_(MakeWise<Impl>(group)) {}

Common::Error VistaVolumeSubdisksMerger::Merge(const WiseObject<LdmRecord>& volume) {
  if (volume->GetKind() != LdmRecordData::kVolume) Ldm::ThrowInternal(COMMON_LINE_TAG);
  try {
    for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
      impl_->MergePlex(p);
      // The plex gets a new commit id even when nothing in it was joined.
      p->Data().plex.commitId = impl_->group->NextCommitId();
    }
  } catch (const Ldm::Error& error) {
    return Common::Error(error);
  }
  return Common::Error();
}

WiseObject<VolumeSubdisksMerger> MakeSubdisksMerger(uint32_t windowsGeneration, const WiseObject<LdmDgAccess>& group) {
  if (windowsGeneration == 0 || windowsGeneration > 6)
    return WiseObject<VolumeSubdisksMerger>(new VistaVolumeSubdisksMerger(group));
  return WiseObject<VolumeSubdisksMerger>(new NoneVolumeSubdisksMerger());
}

}  // namespace Fdisk
