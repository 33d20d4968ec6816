#pragma once
// The dynamic-disk driver's view of one computer: its dynamic disks (newest
// first, chained through the disks themselves), its disk groups (newest
// first), the layers the last scan saw, and the ids that must survive a
// rescan. It is the database code's driver side.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guid.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_disk.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ldm/ldm_scan.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

using LdmGuidBytes = std::array<uint8_t, 16>;

// A group as a rescan recognises it again: its GUID and the GUIDs of its
// present disks.
struct LdmGroupSignature {
  LdmGuidBytes group{};
  std::set<LdmGuidBytes> disks;
  bool Matches(const LdmGroupSignature& other) const;
};

// Remembered group signatures, each taken at most once: Take answers the
// first one still free (in their order) that a signature matches. Two
// signatures with disks match only if they share one, so those are found
// through their disks; only a signature without disks is tried against
// every remembered one.
class LdmGroupSignatureIndex {
 public:
  static constexpr size_t kNone = ~size_t(0);
  explicit LdmGroupSignatureIndex(const std::vector<LdmGroupSignature>& remembered);
  size_t Take(const LdmGroupSignature& signature);
  bool IsTaken(size_t position) const { return taken_[position]; }
  // How many times Matches has run: the tests read it to see how the
  // matching grows.
  uint64_t Comparisons() const noexcept { return comparisons_; }

 private:
  const std::vector<LdmGroupSignature>& remembered_;
  std::map<LdmGuidBytes, std::vector<size_t>> byDisk_;
  std::vector<size_t> withoutDisks_;
  std::vector<bool> taken_;
  uint64_t comparisons_ = 0;
};

// The groups of each GUID, in the order given, for describing many groups
// in one pass: whether a newer instance of a group's GUID is online is
// answered from the newest online instance, found once per GUID.
class LdmGroupGuidIndex {
 public:
  explicit LdmGroupGuidIndex(const std::vector<WiseObject<LdmDgAccess>>& groups);
  // The groups of `guid`, in the order given.
  const std::vector<WiseObject<LdmDgAccess>>& Instances(const LdmGuidBytes& guid) const;
  // Some instance of the group's GUID is newer and its primary disk is
  // online. 0x10047F when an instance of the GUID has no VMDB.
  bool HasNewerOnline(const LdmDgAccess& group) const;
  // How many instances have been looked at: the tests read it to see how
  // the descriptions grow.
  uint64_t Visits() const noexcept { return visits_; }

 private:
  struct Guid {
    std::vector<WiseObject<LdmDgAccess>> groups;
    bool newestKnown = false;
    bool anyOnline = false;
    // Time stamp and stored commit id of the newest online instance.
    std::pair<uint64_t, uint64_t> newestOnline;
  };
  mutable std::map<LdmGuidBytes, Guid> byGuid_;
  mutable uint64_t visits_ = 0;
};

class LdmComputer : public LdmDriverSide {
 public:
  LdmComputer();
  LdmComputer(const LdmComputer&) = delete;
  LdmComputer& operator=(const LdmComputer&) = delete;
  ~LdmComputer() override;

  // The driver side.
  LdmLayer GetInitialHeadLayer() const override { return headLayer_; }
  LdmLayer GetInitialRawLayer() const override { return rawLayer_; }
  LdmLayer GetConvertHeadLayer() const override { return convertHead_; }
  LdmLayer GetConvertRawLayer() const override { return convertRaw_; }
  const char* GetHostGuidText() const override { return hostGuid_; }
  void AddDisk(const WiseObject<LdmDisk>& disk) override;
  void AddDiskGroup(const WiseObject<LdmDgAccess>& group) override { AddGroup(group); }
  void RemoveDiskGroup(const WiseObject<LdmDgAccess>& group) override { RemoveGroup(group); }
  std::vector<WiseObject<LdmDisk>> GetDisks() const override;
  std::vector<WiseObject<LdmDgAccess>> GetDiskGroups() const override;
  void DropDisk(const WiseObject<LdmDisk>& disk) override { RemoveDisk(disk); }

  // Chains. Clear drops members one at a time, so no destructor recurses
  // down a long chain.
  void Clear();
  void AddGroup(const WiseObject<LdmDgAccess>& group);
  // Off its group and off the chain.
  void RemoveDisk(const WiseObject<LdmDisk>& disk);
  void RemoveGroup(const WiseObject<LdmDgAccess>& group);
  // A lookup in an index of the chain, rebuilt after the chain or a disk's
  // id changed through the computer.
  WiseObject<LdmDisk> FindDisk(uint32_t id) const;
  WiseObject<LdmDisk> FindDiskByObjectId(uint32_t id) const override { return FindDisk(id); }
  std::vector<WiseObject<LdmDgAccess>> FindGroupsByGuid(const LdmGuidBytes& guid) const;
  bool HasNoGroups() const { return groups_.empty(); }
  WiseObject<LdmDgAccess> FindPrimaryGroup() const;
  std::vector<WiseObject<LdmDisk>> GetUngroupedDisks() const;
  void SetHostGuidText(const char* text);
  // The layers a request hands over: the conversions read them.
  void SetRequestLayers(const LdmLayer& head, const LdmLayer& raw) {
    convertHead_ = head;
    convertRaw_ = raw;
  }
  // Off the disk chain only: a disk its group has already let go.
  void UnlinkDisk(const WiseObject<LdmDisk>& disk);
  // A new empty group of the default name at the head of the chain, with
  // this host's fixed GUID text written first.
  Common::Error CreateDefaultGroup(uint8_t primary, WiseObject<LdmDgAccess>& made);
  // The disks of `foreign` into `primary`; without a primary group the
  // foreign group becomes it. A foreign group left without disks goes.
  Common::Error ImportForeignGroup(const WiseObject<LdmDgAccess>& primary, const WiseObject<LdmDgAccess>& foreign,
                                   std::vector<WiseObject<LdmDisk>> disks, bool writeHeaders);
  // A missing disk of `group` that another instance of the group holds
  // as a present disk.
  bool IsMissingDiskPresentElsewhere(const WiseObject<LdmDgAccess>& group, const WiseObject<LdmDisk>& disk) const;

  // Rescan with stable ids: remembers, clears, scans the indexed devices
  // and gives the new groups, missing disks and volumes their old ids.
  void Rebuild(const LdmLayer& raw, const LdmLayer& head, const Ldm::DeviceMap& devices,
               const Ldm::RawPortionMap& rawPortions, LdmPropertySource& properties);
  void RememberIds();
  void RestoreIds();

  // Deep copy: disks, then groups over the copied disks, then the
  // remembered tables.
  WiseObject<LdmComputer> Clone() const;
  static WiseObject<LdmDisk> CloneDisk(const LdmDisk& source, const WiseObject<LdmComputer>& target);
  // 0x10047F when a disk of the source is not in the target (by id) or the
  // primary disk cannot be found again.
  static WiseObject<LdmDgAccess> CloneGroup(const LdmDgAccess& source, const WiseObject<LdmComputer>& target);

  // Group identification. A group without a primary disk (or its VMDB)
  // answers 0x10047F.
  PS::LdmLocation::GroupInfo MakeGroupInfo(const WiseObject<LdmDgAccess>& group) const;
  // The same through an index of the computer's groups, for many groups.
  PS::LdmLocation::GroupInfo MakeGroupInfo(const WiseObject<LdmDgAccess>& group,
                                           const LdmGroupGuidIndex& index) const;
  WiseObject<LdmDgAccess> FindGroup(const PS::LdmLocation::GroupInfo& info) const;
  WiseObject<LdmDgAccess> FindGroupByGuid(const LdmGuidBytes& guid) const;
  WiseObject<LdmDgAccess> FindGroupByDisk(const LdmGuidBytes& group, const LdmGuidBytes& primaryDisk) const;

  // Free-space portion id per group id.
  std::map<uint32_t, uint32_t>& KeptPortionIds() noexcept { return keptPortionIds_; }

  static LdmGuidBytes GroupGuid(const LdmDgAccess& group);
  static LdmGuidBytes DiskGuid(const LdmDisk& disk);
  static LdmGroupSignature MakeSignature(const LdmDgAccess& group);
  // The VMDB time stamp of the group's primary disk.
  static uint64_t GroupStamp(const LdmDgAccess& group);
  // The larger of the two commit ids in the primary disk's VMDB as stored.
  static uint64_t GroupCommit(const LdmDgAccess& group);
  // True when `a` is a newer instance than `b`: a larger stamp, or an equal
  // stamp and a larger stored commit id.
  static bool IsNewerInstance(const LdmDgAccess& a, const LdmDgAccess& b);
  // What IsNewerInstance compares: larger is newer.
  static std::pair<uint64_t, uint64_t> InstanceAge(const LdmDgAccess& group);

 private:
  void RememberVolumeIds();
  void RememberMissingDiskIds();
  void RememberGroupIds();
  void RestoreGroupIds();
  void RestoreMissingDiskIds();
  void RestoreVolumeIds();

  void IndexDisks() const;

  WiseObject<LdmDisk> firstDisk_;
  mutable std::unordered_map<uint32_t, WeakObject<LdmDisk>> diskIndex_;
  mutable bool diskIndexStale_ = true;
  // Newest first.
  std::deque<WiseObject<LdmDgAccess>> groups_;
  char hostGuid_[LdmDisk::kIdTextSize] = {};
  std::map<uint32_t, uint32_t> keptPortionIds_;
  LdmLayer headLayer_, rawLayer_, convertHead_, convertRaw_;
  std::vector<std::pair<LdmGroupSignature, uint32_t>> rememberedGroups_;
  std::map<uint32_t, std::map<uint64_t, uint32_t>> rememberedVolumes_;
  std::map<std::pair<uint32_t, LdmGuidBytes>, uint32_t> rememberedMissing_;
};

bool AnyLdmDiskInState(const std::vector<WiseObject<LdmDisk>>& disks, uint32_t state);
// One of the disks holds a partition record of its group.
bool AnyLdmDiskInUse(const std::vector<WiseObject<LdmDisk>>& disks);

}  // namespace Fdisk
