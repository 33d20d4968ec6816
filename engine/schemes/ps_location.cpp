#include "engine/schemes/ps_location.h"

#include <typeinfo>

#include "common/line_tag.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/schemes/detail/ps_location_errors.h"
#include "engine/schemes/detail/ps_location_kind.h"
#include "engine/schemes/detail/ps_location_tables.h"

namespace Fdisk {
namespace PS {

namespace {

// The device of free space and of missing disks: there is nothing behind
// it, every request is refused as offline.
class OfflineDisk final : public SimpleDiskRestricted {
 public:
  Common::Error IoOp(DiskOp, uint64_t, void*, uint64_t) override { return Detail::OfflineError(COMMON_LINE_TAG); }
  uint32_t GetRestrictionKind() const override { return kOffline; }
};

}  // namespace

// Plain entries.

Platform::DiskRange PlainLocation::GetExtent() const {
  const std::set<Platform::DiskRange> extents = GetExtents();
  if (extents.size() != 1) Detail::ThrowInternalError(COMMON_LINE_TAG);
  return *extents.begin();
}

std::unique_ptr<Location> PlainLocation::Clone() const {
  return std::unique_ptr<Location>(new PlainLocation(*this));
}

WeakObject<SimpleDisk> PlainLocation::GetDisk() const { return WeakObject<SimpleDisk>(); }

bool PlainLocation::operator==(const Location& other) const {
  const PlainLocation* plain = Detail::AsKind<PlainLocation>(other);
  return plain != nullptr && plain->GetType() == GetType() && plain->GetStart() == GetStart() &&
         plain->GetLength() == GetLength() && plain->GetLowerLayerId() == GetLowerLayerId();
}

bool Location::IsSameRecord(const Location&) const { return false; }

bool PlainLocation::IsSameRecord(const Location& other) const {
  // Exactly this kind: a derived kind carries fields this one does not see.
  if (typeid(*this) != typeid(PlainLocation) || typeid(other) != typeid(PlainLocation)) return false;
  return SameStoredFields(static_cast<const PlainLocation&>(other));
}

bool PlainLocation::SameStoredFields(const PlainLocation& other) const noexcept {
  return other.start_ == start_ && other.length_ == length_ && other.lowerLayerId_ == lowerLayerId_;
}

std::set<Platform::DiskRange> PlainLocation::GetExtents() const {
  return {Platform::DiskRange(0, start_, length_)};
}

// Dynamic-disk volumes.

LdmLocation::LdmLocation(const ExtentMap& extents, const WiseObject<SimpleDisk>& device, uint8_t nonData,
                         uint8_t mark)
    : device_(device), mark_(mark), nonData_(nonData) {
  for (const auto& entry : extents) {
    auto inserted = extents_.emplace(entry.first, entry.second);
    if (inserted.second) inserted.first->second.kind = 2;
  }
}

LdmLocation::LdmLocation(const LdmLocation& other)
    : LdmLocation(other.extents_, other.device_, other.nonData_, other.mark_) {
  volumeGuid_ = other.volumeGuid_;
  groupInfo_ = other.groupInfo_;
  size_ = other.size_;
  layout_ = other.layout_;
  volumeState_ = other.volumeState_;
  volumeValue_ = other.volumeValue_;
  partitionType_ = other.partitionType_;
  systemVolume_ = other.systemVolume_;
  bootVolume_ = other.bootVolume_;
  for (const WiseObject<Portion::Location>& lower : other.lowerLayer_)
    lowerLayer_.push_back(lower ? WiseObject<Portion::Location>(lower->Clone().release())
                                : WiseObject<Portion::Location>());
}

std::vector<LdmLocation::Extent> LdmLocation::GetLdmExtents() const {
  std::vector<Extent> list;
  list.reserve(extents_.size());
  for (const auto& entry : extents_) list.push_back(entry.second);
  return list;
}

std::unique_ptr<Location> LdmLocation::Clone() const { return std::unique_ptr<Location>(new LdmLocation(*this)); }

uint32_t LdmLocation::GetFileSystemHint() const { return Detail::MbrFileSystemHint(partitionType_); }

bool LdmLocation::operator==(const Location& other) const {
  const LdmLocation* ldm = Detail::AsKind<LdmLocation>(other);
  if (ldm == nullptr || ldm->extents_.size() != extents_.size()) return false;
  for (auto a = extents_.begin(), b = ldm->extents_.begin(); a != extents_.end(); ++a, ++b) {
    if (a->first != b->first || a->second.start != b->second.start || a->second.length != b->second.length ||
        a->second.diskId != b->second.diskId)
      return false;
  }
  return true;
}

uint64_t LdmLocation::GetRelativeStart() const {
  const LocationList lower = lowerLayer_;
  if (lower.empty() || !lower.front()) return 0;
  return lower.front()->GetRelativeStart();
}

std::set<Platform::DiskRange> LdmLocation::GetExtents() const {
  std::set<Platform::DiskRange> ranges;
  for (const Extent& extent : GetLdmExtents()) ranges.insert(extent.GetRange());
  return ranges;
}

// Running md arrays.

MDLiveLocation::MDLiveLocation(const MD::LiveMdDevice& device) : device_(device) {}

bool MDLiveLocation::operator==(const Location& other) const {
  const MDLiveLocation* live = Detail::AsKind<MDLiveLocation>(other);
  return live != nullptr && live->GetMajor() == GetMajor() && live->GetMinor() == GetMinor();
}

uint64_t MDLiveLocation::GetRelativeStart() const { Detail::ThrowNotImplemented(COMMON_LINE_TAG); }

// Missing disks.

MissingLocation::MissingLocation(uint32_t diskId, uint32_t rawPortionId, const Common::Guid& diskGuid,
                                 const LdmLocation::GroupInfo& groupInfo)
    : disk_(new OfflineDisk()), diskId_(diskId), rawPortionId_(rawPortionId), diskGuid_(diskGuid),
      groupInfo_(groupInfo) {}

// Shares the offline device, which holds nothing: a portion's view built
// over it stays good when the portion later takes a clone of its own.
std::unique_ptr<Location> MissingLocation::Clone() const {
  return std::unique_ptr<Location>(new MissingLocation(*this));
}

uint64_t MissingLocation::GetRelativeStart() const { Detail::ThrowNotImplemented(COMMON_LINE_TAG); }

std::set<Platform::DiskRange> MissingLocation::GetExtents() const {
  return {Platform::DiskRange(diskId_, 0, 0, 0, 0)};
}

// Free space.

Portion::Impl::DummyLocation::DummyLocation(const std::set<Platform::DiskRange>& extents)
    : extents_(extents), disk_(new OfflineDisk()) {}

void Portion::Impl::DummyLocation::Accept(LocationVisitor&) { Detail::ThrowNotImplemented(COMMON_LINE_TAG); }

std::unique_ptr<Location> Portion::Impl::DummyLocation::Clone() const {
  std::unique_ptr<DummyLocation> copy(new DummyLocation(*this));
  return std::unique_ptr<Location>(copy.release());
}

WeakObject<SimpleDisk> Portion::Impl::DummyLocation::GetDisk() const { return WeakObject<SimpleDisk>(disk_); }

uint64_t Portion::Impl::DummyLocation::GetSize() const {
  uint64_t size = 0;
  for (const Platform::DiskRange& range : extents_) size += range.GetSize();
  return size;
}

const RawLocation* FindRawLocation(const Location& location) { return Detail::AsKind<RawLocation>(location); }

}  // namespace PS
}  // namespace Fdisk
