#pragma once
// Finding md members: each candidate device is probed at the places of the
// versions 0.90, 1.0, 1.1 and 1.2, in that order, and the members found are
// grouped into arrays by their superblocks.
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/md/md_superblock.h"

namespace Fdisk {
namespace MD {

// No superblock can lie at this place of the device.
constexpr uint64_t kNoPlace = ~uint64_t(0);

// Places count 512-byte units.
class MDSuperPlaceWrapper {
 public:
  virtual ~MDSuperPlaceWrapper() = default;
  // Fdisk::Error 0x100C02 when the device has gone; kNoPlace when the
  // device is too small for the place.
  virtual uint64_t GetSuperblockSector(const WeakObject<SimpleDisk>& disk) const = 0;
  virtual std::unique_ptr<MDSuperPlaceWrapper> Clone() const = 0;
};

template <class Self>
class PlaceKind : public MDSuperPlaceWrapper {
 public:
  std::unique_ptr<MDSuperPlaceWrapper> Clone() const override {
    return std::unique_ptr<MDSuperPlaceWrapper>(new Self());
  }
};

class MDSuperPlace90Wrapper : public PlaceKind<MDSuperPlace90Wrapper> {
 public:
  uint64_t GetSuperblockSector(const WeakObject<SimpleDisk>& disk) const override;
};
class MDSuperPlace100Wrapper : public PlaceKind<MDSuperPlace100Wrapper> {
 public:
  uint64_t GetSuperblockSector(const WeakObject<SimpleDisk>& disk) const override;
};
class MDSuperPlace110Wrapper : public PlaceKind<MDSuperPlace110Wrapper> {
 public:
  uint64_t GetSuperblockSector(const WeakObject<SimpleDisk>&) const override { return 0; }
};
class MDSuperPlace120Wrapper : public PlaceKind<MDSuperPlace120Wrapper> {
 public:
  uint64_t GetSuperblockSector(const WeakObject<SimpleDisk>&) const override { return 8; }
};

struct MDDiskEntry {
  uint32_t tag = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  WeakObject<SimpleDisk> disk;
};

using CandidateMap = std::map<uint32_t, MDDiskEntry>;

class MDMember {
 public:
  MDMember(std::unique_ptr<MDSuperWrapper> super, std::unique_ptr<MDSuperPlaceWrapper> place, uint32_t portionId,
           const MDDiskEntry& entry);
  MDMember(const MDMember& other);
  MDMember& operator=(const MDMember& other);

  // Reads the 4096 bytes at the member's place into its superblock; false
  // when the place holds none or cannot be read.
  bool ReadSuperblock();
  uint64_t GetSuperblockSector() const;
  uint32_t GetRole() const { return super_->GetRole(); }
  void AssignSuper(const MDSuperWrapper& super) { super_ = super.Clone(); }
  void AssignPlace(const MDSuperPlaceWrapper& place) { place_ = place.Clone(); }

  const MDSuperWrapper& GetSuper() const noexcept { return *super_; }
  const MDSuperPlaceWrapper& GetPlace() const noexcept { return *place_; }
  uint32_t GetPortionId() const noexcept { return portionId_; }
  const MDDiskEntry& GetEntry() const noexcept { return entry_; }

 private:
  std::unique_ptr<MDSuperWrapper> super_;
  std::unique_ptr<MDSuperPlaceWrapper> place_;
  uint32_t portionId_;
  MDDiskEntry entry_;
};

class MDArray {
 public:
  explicit MDArray(const MDMember& opener);
  MDArray(const MDArray& other);

  void AddMember(const MDMember& member) { members_.push_back(member); }
  bool IsSameArray(const MDMember& member) const { return super_->IsSameArray(member.GetSuper()); }
  std::list<MDMember>::const_iterator MembersBegin() const { return members_.begin(); }
  std::list<MDMember>::const_iterator MembersEnd() const { return members_.end(); }
  const std::list<MDMember>& GetMembers() const noexcept { return members_; }

  uint32_t GetLevel() const { return super_->GetLevel(); }
  uint32_t GetRaidDisks() const { return super_->GetRaidDisks(); }
  uint32_t GetLayout() const { return super_->GetLayout(); }
  Uuid GetUuid() const { return super_->GetUuid(); }
  uint32_t GetChunkSectors() const { return super_->GetChunkSize() / 512; }
  // Sectors of the array: each member rounded down to whole chunks first,
  // so no chunk runs past a member's end.
  uint64_t GetDataSize() const;
  uint32_t GetSectorSize() const { return 512; }
  const MDSuperWrapper& GetSuper() const noexcept { return *super_; }

  void OnMessage(DM::Message* message);
  const DM::Message* GetLastMessage() const noexcept { return message_.get(); }

 private:
  std::list<MDMember> members_;
  std::unique_ptr<MDSuperWrapper> super_;
  std::unique_ptr<MDSuperPlaceWrapper> place_;
  std::unique_ptr<DM::Message> message_;
};

class MDArraySet {
 public:
  // Probes every candidate in ascending portion id and appends the arrays
  // found. Fdisk::Error 0x100C02 when a candidate's device has gone.
  void Collect(const CandidateMap& candidates);
  std::list<MDArray>& GetArrays() noexcept { return arrays_; }
  // How many superblocks Collect has compared with an array's in this
  // process: the tests read it to see how the grouping grows.
  static uint64_t ArrayComparisons() noexcept;

 private:
  std::list<MDArray> arrays_;
  CandidateMap candidates_;
};

// The running arrays of the machine: none are reported.
struct LiveMdDevice;
void CollectLiveArrays(std::list<LiveMdDevice>& devices);

}  // namespace MD
}  // namespace Fdisk
