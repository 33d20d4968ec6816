/*
 * Builds and copies three kinds of device: a RAID device over a location it owns, a device for an
 * absent group member, and a device over a disk kept in an archive. Each kind pairs a building
 * constructor with a copying one, and CopyFor runs the copying one for the target computer. The
 * RAID kind also keeps a raw pointer into its own location, so both constructors shown here look
 * it up with a visitor. The archive kind refers to its disk weakly and locks it when asked for it.
 */
#include "engine/model/device_kinds.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/disk.h"

namespace Fdisk {

namespace {

// Finds the complex view of a location; other views are passed over.
class ComplexLocationSearcher : public Portion::LocationShallowVisitor {
 public:
  using Portion::LocationShallowVisitor::Visit;
  // Which overload runs depends on the constness the location is visited with, so both record the
  // view.
  void Visit(ComplexLocation& location) override { found_ = &location; }
  void Visit(const ComplexLocation& location) override { found_ = &location; }
  const ComplexLocation* Found() const noexcept { return found_; }

 private:
  const ComplexLocation* found_ = nullptr;
};

// The result points into `location` and is valid only while that object lives. Null means there is
// no location or no complex view in it.
const ComplexLocation* FindComplexView(const LocationImpl* location) {
  if (location == nullptr) return nullptr;
  ComplexLocationSearcher searcher;
  location->Accept(searcher);
  return searcher.Found();
}

WiseObject<SimpleDisk> NewDefaultSectorDevice() {
  return WiseObject<SimpleDisk>(SimpleDiskRestricted::Create().release());
}

}  // namespace

RaidDeviceImpl::RaidDeviceImpl(ComputerImpl* computer, std::unique_ptr<LocationImpl> location, uint32_t portionId)
    : DeviceKind(computer), location_(std::move(location)), schemePortionNumber_(portionId) {
  // The parameter was moved from in the initialiser list, so the search has to go through the
  // member.
  complexLocation_ = FindComplexView(location_.get());
  if (complexLocation_ == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

RaidDeviceImpl::RaidDeviceImpl(const RaidDeviceImpl& source, ComputerImpl* computer)
    : DeviceKind(source, computer),
      location_(source.location_ ? source.location_->Clone() : std::unique_ptr<LocationImpl>()),
      schemePortionNumber_(source.schemePortionNumber_) {
  // The view is searched for anew in the clone, since the source's pointer would lead into the
  // source's location. Nothing is thrown here: a source without a location gives a copy without
  // one.
  complexLocation_ = FindComplexView(location_.get());
}

WiseObject<DeviceImpl> RaidDeviceImpl::CopyFor(ComputerImpl* computer) const {
  return WiseObject<DeviceImpl>(new RaidDeviceImpl(*this, computer));
}

MissingDeviceImpl::MissingDeviceImpl(ComputerImpl* computer, uint32_t schemeType, uint32_t portionNumber,
                                     const Common::Guid& memberGuid)
    : DeviceKind(computer), schemeType_(schemeType), schemePortionNumber_(portionNumber), memberGuid_(memberGuid) {}

MissingDeviceImpl::MissingDeviceImpl(const MissingDeviceImpl& source, ComputerImpl* computer)
    : DeviceKind(source, computer),
      schemeType_(source.schemeType_),
      schemePortionNumber_(source.schemePortionNumber_),
      memberGuid_(source.memberGuid_) {}

WiseObject<DeviceImpl> MissingDeviceImpl::CopyFor(ComputerImpl* computer) const {
  return WiseObject<DeviceImpl>(new MissingDeviceImpl(*this, computer));
}

ArchiveFakeDeviceImpl::ArchiveFakeDeviceImpl(ComputerImpl* computer, const WeakObject<DiskImpl>& disk,
                                             const std::string& archiveId, uint32_t archiveIndex)
    : DeviceKind(computer), disk_(disk), io_(NewDefaultSectorDevice()), archiveId_(archiveId),
      archiveIndex_(archiveIndex) {
  // A disk already gone is no error at this point: the id stays as the base class left it, and
  // GetDisk throws later.
  if (const WiseObject<DiskImpl> strong = disk_.Lock()) SetId(strong->GetId());
}

ArchiveFakeDeviceImpl::ArchiveFakeDeviceImpl(const ArchiveFakeDeviceImpl& source, ComputerImpl* computer)
    : DeviceKind(source, computer),
      disk_(source.disk_),
      io_(source.io_),
      archiveId_(source.archiveId_),
      archiveIndex_(source.archiveIndex_) {}

WiseObject<DeviceImpl> ArchiveFakeDeviceImpl::CopyFor(ComputerImpl* computer) const {
  return WiseObject<DeviceImpl>(new ArchiveFakeDeviceImpl(*this, computer));
}

WiseObject<DiskImpl> ArchiveFakeDeviceImpl::GetDisk() const {
  WiseObject<DiskImpl> strong = disk_.Lock();
  if (!strong) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  return strong;
}

WeakObject<SimpleDisk> ArchiveFakeDeviceImpl::GetOwnSimpleDisk() const {
  // A device made by a kind's plain constructor has no sectors of its own.
  if (!io_) return DeviceImpl::GetOwnSimpleDisk();
  return WeakObject<SimpleDisk>(io_);
}

}  // namespace Fdisk
