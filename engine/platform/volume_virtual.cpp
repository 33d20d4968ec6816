/*
 * Models a volume in one of three ways: from bare extents over a device that refuses reads and
 * writes, as a detached copy, or as a follower of another volume. A follower holds its source
 * weakly and forwards locking, number, flags and lockers to it; once the source is gone, or if
 * there never was one, neutral answers are given instead. Control requests reach a visitor that
 * answers from the volume's own properties and variables, without any device access.
 */
#include "engine/platform/volume_virtual.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/sector_io_codes.h"

namespace Fdisk {
namespace {

const NamedVars::VarKey<ULong32> kIndexVar("Index");

WiseObject<SimpleDisk> ReadOnlyViewOf(const Volume& other) {
  return WiseObject<SimpleDisk>(SimpleDiskRestricted::Create(other.GetSimpleDisk(), SimpleDiskRestricted::kReadOnly).release());
}

class LinuxRequestVisitor : public VolumeIoctl::VisitorStub {
 public:
  LinuxRequestVisitor(const NamedVars::VarContainer& properties, const NamedVars::VarContainer& vars)
      : properties_(properties), vars_(vars) {}

  Common::Error Visit(GetVolParams& request) override {
    // The path is emptied even when the request is not a full one; the other fields are filled for
    // full requests only, with empty strings or index 0 for absent keys.
    request.SetVolumePath(std::u16string());
    if (request.IsFull()) {
      request.SetDescription(properties_.GetOr(VolumeKeys::kDescription, std::string()));
      request.SetPhysicalName(properties_.GetOr(VolumeKeys::kPhysicalName, std::u16string()));
      request.SetIndex(vars_.GetOr(kIndexVar, ULong32(0)));
    }
    return Common::Error();
  }
  Common::Error Visit(DismountVolume& request) override { return Common::Error(); }
  using VolumeIoctl::VisitorStub::Visit;

 private:
  // References into the volume being asked, so a visitor must not outlive it; IOCTL keeps one only
  // for the length of a call.
  const NamedVars::VarContainer& properties_;
  const NamedVars::VarContainer& vars_;
};

}  // namespace

VolumeVirtual::FakeSimpleDisk::FakeSimpleDisk(const WeakObject<SimpleDisk>& device) {
  // Holds the device alive while its geometry is read; the fake disk keeps no reference to it
  // afterwards.
  WiseObject<SimpleDisk> strong = device.Lock();
  if (!strong)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, Common::Msg(SectorIo::Messages::kDiskNotFound));
  SetGeometry(strong->GetSectorSize(), strong->GetMaxAbsSector(), *strong->GetMaxLocus());
}

Common::Error VolumeVirtual::FakeSimpleDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // Any other operation reports success and does nothing.
  if (op == DiskOp::Read || op == DiskOp::Write)
    return SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kOffline, SectorIo::Messages::kOffline);
  return Common::Error();
}

VolumeVirtual::VolumeVirtual(const Extents& extents, const WeakObject<SimpleDisk>& device)
    : Volume(extents, 0), disk_(new FakeSimpleDisk(device)) {
  InitProperties();
}

VolumeVirtual::VolumeVirtual(const Volume& other) : Volume(other), disk_(ReadOnlyViewOf(other)) { InitProperties(); }

// The source is dereferenced before the body runs, so it must not be null. Setting source_ is what
// makes this a follower; the constructor above leaves it empty.
VolumeVirtual::VolumeVirtual(const WiseObject<Volume>& other)
    : Volume(*other), disk_(ReadOnlyViewOf(*other)), source_(other) {
  InitProperties();
}

void VolumeVirtual::Lock(VolumeLockType::ID mode, bool acquire) {
  // The inner Lock() turns the weak reference into a strong one, which keeps the source alive
  // during the call. With no source the request is silently dropped.
  if (WiseObject<Volume> source = source_.Lock()) source->Lock(mode, acquire);
}

uint64_t VolumeVirtual::GetNumber() const {
  WiseObject<Volume> source = source_.Lock();
  return source ? source->GetNumber() : 0;
}

Common::Error VolumeVirtual::GetLockers(Lockers& lockers) const {
  if (WiseObject<Volume> source = source_.Lock()) return source->GetLockers(lockers);
  // Clearing keeps a caller's earlier entries from passing for this volume's lockers.
  lockers.clear();
  return Common::Error();
}

uint32_t VolumeVirtual::GetFlags() const {
  WiseObject<Volume> source = source_.Lock();
  return source ? source->GetFlags() : 0;
}

// Called from the constructors, where virtual dispatch stops at this class: an override further
// down would not run at that point.
void VolumeVirtual::InitProperties() { GetProperties().Set(VolumeKeys::kNoPlatformLock, false); }

namespace Platform {

VolumeLinuxVirtual::VolumeLinuxVirtual(const Extents& extents, const WeakObject<SimpleDisk>& device)
    : VolumeVirtual(extents, device) {}

// The first two are virtual bases, which the most derived class must initialise itself. Left out
// here, they would be default-constructed and the source's id and properties lost.
VolumeLinuxVirtual::VolumeLinuxVirtual(const Volume& other)
    : IdObject(other), PropertyObjectImpl(other), VolumeVirtual(other) {}

VolumeLinuxVirtual::VolumeLinuxVirtual(const WiseObject<Volume>& other)
    : IdObject(*other), PropertyObjectImpl(*other), VolumeVirtual(other) {}

// Picks the private copy constructor, not the one taking a Volume, so the clone takes over disk_
// and source_ as they are: no further read-only view is made, and a follower's clone follows the
// same source.
Volume* VolumeLinuxVirtual::Clone() const { return new VolumeLinuxVirtual(*this); }

Common::Error VolumeLinuxVirtual::IOCTL(VolumeIoctl& request) {
  LinuxRequestVisitor visitor(GetProperties(), GetVars());
  return request.Accept(visitor);
}

bool VolumeLinuxVirtual::SupportsFileSystem(uint32_t fsType) const {
  return fsType == 4 || fsType == 5 || fsType == 6 || fsType == 13 || fsType == 14;
}

WiseObject<Volume> LinuxVirtualVolumeCreator::Create(const std::set<DiskRange>& extents,
                                                     const WeakObject<SimpleDisk>& device) {
  return WiseObject<Volume>(new VolumeLinuxVirtual(extents, device));
}

WiseObject<Volume> LinuxVirtualVolumeCreator::CreateCopy(const Volume& volume) {
  return WiseObject<Volume>(new VolumeLinuxVirtual(volume));
}

// Passing the pointer instead of the volume selects the following constructor; CreateCopy, given a
// plain reference, cannot follow.
WiseObject<Volume> LinuxVirtualVolumeCreator::CreateFollower(const WiseObject<Volume>& volume) {
  return WiseObject<Volume>(new VolumeLinuxVirtual(volume));
}

}  // namespace Platform
}  // namespace Fdisk
