#pragma once
// Splitting a dynamic volume in two: the volume keeps its head, a new tail
// volume takes every extent behind the cut. Only records change; the data
// stays where it lies. The extent maps show a volume's sub-disks column by
// column.
#include <cstdint>
#include <map>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_dg_access.h"

namespace Fdisk {

// Volume offset -> sub-disk.
using OffsetExtentMap = std::map<uint64_t, WiseObject<LdmRecord>>;
// Column index -> its extents.
using ColumnExtentMap = std::map<uint32_t, OffsetExtentMap>;
// Plex -> its columns, ordered by the plex object only.
using VolumeExtentMap = std::map<WiseObject<LdmRecord>, ColumnExtentMap, LdmDgAccess::RecordOrder>;

class LdmVolumeSplitter {
 public:
  explicit LdmVolumeSplitter(const WiseObject<LdmDgAccess>& group) : group_(group) {}
  virtual ~LdmVolumeSplitter() = default;

  // `keep` sectors stay with the volume; the tail volume's object id is
  // written to `tailId`. 0x109009 before any change for a size or cut that
  // would leave either volume without an extent.
  Common::Error Split(const WiseObject<LdmRecord>& volume, uint64_t keep, InternalID* tailId);
  VolumeExtentMap BuildExtentMap(const WiseObject<LdmRecord>& volume) const;
  // The column offset the plexes are cut at, a multiple of 2048.
  uint64_t GetSplitColumnOffset(const WiseObject<LdmRecord>& volume, uint64_t keep) const;

 private:
  WiseObject<LdmRecord> CreateTailVolume(const WiseObject<LdmRecord>& volume, uint64_t keep, InternalID* tailId);
  void SplitPlex(const WiseObject<LdmRecord>& plex, const ColumnExtentMap& columns, uint64_t cut,
                 const WiseObject<LdmRecord>& tail);
  void MoveColumnTail(const OffsetExtentMap& extents, uint64_t cut, uint32_t column, const WiseObject<LdmRecord>& plex);
  void MoveSubDisk(WiseObject<LdmRecord> subDisk, uint64_t cut, uint32_t column, const WiseObject<LdmRecord>& plex,
                   uint64_t& offset);

  WiseObject<LdmDgAccess> group_;
};

}  // namespace Fdisk
