#include "engine/schemes/md/md_arrays.h"

#include <atomic>
#include <vector>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/platform/byte_buffer.h"
#include "engine/schemes/dm/dm_errors.h"

namespace Fdisk {
namespace MD {
namespace {

WiseObject<SimpleDisk> Strong(const WeakObject<SimpleDisk>& weak, uint64_t lineTag) {
  WiseObject<SimpleDisk> disk = weak.Lock();
  if (!disk) Fdisk::Error::Throw(lineTag, DM::Codes::kDiskGone, DM::Texts::kDiskGone);
  return disk;
}

// The device's size in 512-byte units.
uint64_t Units(const SimpleDisk& disk) {
  return (disk.GetMaxAbsSector() + 1) * (disk.GetSectorSize() / 512);
}

std::atomic<uint64_t> arrayComparisons{0};

}  // namespace

uint64_t MDSuperPlace90Wrapper::GetSuperblockSector(const WeakObject<SimpleDisk>& weak) const {
  const uint64_t n = Units(*Strong(weak, COMMON_LINE_TAG));
  if (n < 128) return kNoPlace;
  return (n & ~uint64_t(127)) - 128;
}

uint64_t MDSuperPlace100Wrapper::GetSuperblockSector(const WeakObject<SimpleDisk>& weak) const {
  const uint64_t n = Units(*Strong(weak, COMMON_LINE_TAG));
  if (n < 16) return kNoPlace;
  return (n - 16) & ~uint64_t(7);
}

MDMember::MDMember(std::unique_ptr<MDSuperWrapper> super, std::unique_ptr<MDSuperPlaceWrapper> place,
                   uint32_t portionId, const MDDiskEntry& entry)
    : super_(std::move(super)), place_(std::move(place)), portionId_(portionId), entry_(entry) {}

MDMember::MDMember(const MDMember& other)
    : super_(other.super_->Clone()), place_(other.place_->Clone()), portionId_(other.portionId_),
      entry_(other.entry_) {}

MDMember& MDMember::operator=(const MDMember& other) {
  if (this != &other) {
    super_ = other.super_->Clone();
    place_ = other.place_->Clone();
    portionId_ = other.portionId_;
    entry_ = other.entry_;
  }
  return *this;
}

uint64_t MDMember::GetSuperblockSector() const { return place_->GetSuperblockSector(entry_.disk); }

bool MDMember::ReadSuperblock() {
  const WiseObject<SimpleDisk> disk = Strong(entry_.disk, COMMON_LINE_TAG);
  const uint32_t sectorSize = disk->GetSectorSize();
  // Places are in 512-byte units; a device whose sectors do not divide the
  // block cannot be read at them.
  if (sectorSize < 512 || sectorSize > kBlockBytes || kBlockBytes % sectorSize != 0) return false;
  const uint64_t place = GetSuperblockSector();
  const uint64_t unitsPerSector = sectorSize / 512;
  if (place == kNoPlace || place % unitsPerSector != 0) return false;
  const uint64_t first = place / unitsPerSector;
  const uint64_t count = kBlockBytes / sectorSize;
  // Never outside the device.
  if (first > disk->GetMaxAbsSector() || disk->GetMaxAbsSector() - first + 1 < count) return false;
  AlignedBuffer buffer(kBlockBytes, sectorSize);
  if (disk->IoOp(DiskOp::Read, first, buffer.GetData(), count).Failed()) return false;
  return super_->Load(buffer.GetData(), kBlockBytes);
}

MDArray::MDArray(const MDMember& opener)
    : super_(opener.GetSuper().Clone()), place_(opener.GetPlace().Clone()) {}

MDArray::MDArray(const MDArray& other)
    : members_(other.members_), super_(other.super_->Clone()), place_(other.place_->Clone()),
      message_(other.message_ ? other.message_->Clone() : nullptr) {}

uint64_t MDArray::GetDataSize() const {
  const uint64_t m = super_->GetMemberSize();
  const uint32_t n = GetRaidDisks();
  const uint64_t c = GetChunkSectors();
  uint64_t data = 0;
  switch (GetLevel()) {
    case 0: data = n; break;
    case 1: return m;
    case 4:
    case 5: data = n - 1; break;
    case 6: data = n - 2; break;
    default: return 0;
  }
  if (c == 0) return ~uint64_t(0);
  return (m - m % c) * data;
}

void MDArray::OnMessage(DM::Message* message) { message_.reset(message == nullptr ? nullptr : message->Clone()); }

uint64_t MDArraySet::ArrayComparisons() noexcept { return arrayComparisons.load(std::memory_order_relaxed); }

void MDArraySet::Collect(const CandidateMap& candidates) {
  if (&candidates != &candidates_) candidates_ = candidates;
  // Each member joins the first array whose superblock says it is the same
  // array; that is the first array with the same key.
  std::map<std::vector<uint8_t>, MDArray*> byKey;
  for (MDArray& array : arrays_) byKey.emplace(array.GetSuper().SameArrayKey(), &array);
  for (const auto& entry : candidates_) {
    auto make = [&entry](MDSuperWrapper* super, MDSuperPlaceWrapper* place) {
      return MDMember(std::unique_ptr<MDSuperWrapper>(super), std::unique_ptr<MDSuperPlaceWrapper>(place),
                      entry.first, entry.second);
    };
    MDMember probes[] = {make(new MDSuper90Wrapper(), new MDSuperPlace90Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace100Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace110Wrapper()),
                         make(new MDSuper1Wrapper(), new MDSuperPlace120Wrapper())};
    for (MDMember& probe : probes) {
      if (!probe.ReadSuperblock()) continue;
      std::vector<uint8_t> key = probe.GetSuper().SameArrayKey();
      const auto hit = byKey.find(key);
      if (hit != byKey.end()) arrayComparisons.fetch_add(1, std::memory_order_relaxed);
      if (hit != byKey.end() && hit->second->IsSameArray(probe)) {
        hit->second->AddMember(probe);
      } else {
        arrays_.emplace_back(probe);
        arrays_.back().AddMember(probe);
        byKey.emplace(std::move(key), &arrays_.back());
      }
      break;
    }
  }
}

void CollectLiveArrays(std::list<LiveMdDevice>&) {}

}  // namespace MD
}  // namespace Fdisk
