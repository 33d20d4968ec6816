#pragma once
// The first steps of one view computer: the engine computer's devices
// become view devices (fixed disks, missing disks; RAID devices none), its
// portion groups view disk groups with their disk spaces, and of the view
// devices the disks are picked out.
#include <boost/shared_ptr.hpp>
#include <list>
#include <map>

#include "api/model/computer.h"
#include "api/model/device.h"
#include "api/model/disk_group.h"
#include "api/model/disk_numbering.h"
#include "engine/model/device.h"
#include "engine/model/group_types.h"

namespace Fdisk {
class ComputerImpl;
}  // namespace Fdisk

namespace Zoapi {

class ViewBuildContext;
class ViewBuilderBase;

// The view device of one engine device, made through the builder.
class DeviceCreator : public Fdisk::Device::Visitor {
 public:
  DeviceCreator(ViewBuildContext& context, ViewBuilderBase& builder,
                const boost::shared_ptr<FixedDiskNumerator>& numerator)
      : context_(context), builder_(builder), numerator_(numerator) {}

  // The scheme kinds of the computer's devices, found for all of them at
  // once; a device of another computer still asks for its own.
  void SetSchemeTypes(const Fdisk::ComputerImpl* computer, std::map<uint32_t, std::list<uint32_t>> types) {
    computer_ = computer;
    schemeTypes_ = std::move(types);
  }

  // Empty for a device of no view kind (a RAID device) or one that is gone.
  boost::shared_ptr<Device> Create(const Fdisk::ObjectHandle& handle, const Fdisk::WiseObject<Fdisk::Device>& device);

  using Fdisk::Device::Visitor::Visit;
  void Visit(const Fdisk::DiskDevice& device) override;
  void Visit(const Fdisk::MissingDevice& device) override;

 private:
  ViewBuildContext& context_;
  ViewBuilderBase& builder_;
  std::list<uint32_t> SchemeTypesOf(const Fdisk::DiskDevice& device) const;

  boost::shared_ptr<FixedDiskNumerator> numerator_;
  const Fdisk::ComputerImpl* computer_ = nullptr;
  std::map<uint32_t, std::list<uint32_t>> schemeTypes_;
  Fdisk::ObjectHandle handle_;
  Fdisk::WiseObject<Fdisk::Device> device_;
  boost::shared_ptr<Device> result_;
};

// The view disk group of one engine portion group: the visit of the
// group's kind makes its parameter record and assembles the group.
class DiskGroupCreator : public Fdisk::PortionGroup::Type::Visitor {
 public:
  DiskGroupCreator(ViewBuildContext& context, ViewBuilderBase& builder, const DeviceList& devices)
      : context_(context), builder_(builder), devices_(devices) {}

  boost::shared_ptr<DiskGroup> Create(const Fdisk::ObjectHandle& handle,
                                      const Fdisk::WiseObject<Fdisk::PortionGroup>& group);

  using Fdisk::PortionGroup::Type::Visitor::Visit;
  void Visit(const Fdisk::MbrGroup&) override;
  void Visit(const Fdisk::GptGroup&) override;
  void Visit(const Fdisk::LdmGroup& type) override;
  void Visit(const Fdisk::RawGroup&) override;
  void Visit(const Fdisk::AppleGroup&) override;
  void Visit(const Fdisk::MdGroup&) override;
  void Visit(const Fdisk::UnsupportedGroup&) override;

  ViewBuildContext& GetContext() const noexcept { return context_; }
  ViewBuilderBase& GetBuilder() const noexcept { return builder_; }
  const DeviceList& GetDevices() const noexcept { return devices_; }
  // The first of the devices with the symbol, or null; the devices are
  // indexed once for all the computer's groups.
  boost::shared_ptr<Device> FindDevice(Symbol symbol) const;
  const Fdisk::ObjectHandle& GetHandle() const noexcept { return handle_; }
  void SetResult(const boost::shared_ptr<DiskGroup>& group) { result_ = group; }

 private:
  void Assemble(const char* schemeName);

  ViewBuildContext& context_;
  ViewBuilderBase& builder_;
  const DeviceList& devices_;
  mutable std::map<Symbol, boost::shared_ptr<Device>> devicesBySymbol_;
  mutable bool devicesIndexed_ = false;
  Fdisk::WiseObject<Fdisk::PortionGroup> group_;
  Fdisk::ObjectHandle handle_;
  boost::shared_ptr<DiskGroup> result_;
};

// One view device per engine device the view shows, in handle order.
DeviceList CreateDevices(ViewBuildContext& context, const Fdisk::ComputerImpl& computer, ViewBuilderBase& builder);
// One view disk group per portion group, in handle order; an expired group
// throws BadWeakPtr 0x100C01.
DiskGroupList CreateDiskGroups(ViewBuildContext& context, const Fdisk::ComputerImpl& computer,
                               ViewBuilderBase& builder, const DeviceList& devices);
// The devices that are disks, in order: RAID devices are left out.
DiskList SelectDisks(const Fdisk::ComputerImpl& computer, DeviceList devices);

// Whether a view device is a RAID device.
class RaidDeviceSelector : public Device::LazyVisitor {
 public:
  using Device::LazyVisitor::Visit;
  void Visit(const boost::shared_ptr<RaidDevice>&) override { found_ = true; }
  bool operator()(const boost::shared_ptr<Device>& device);

 private:
  bool found_ = false;
};

// A view device as the result kind, when it is one.
template <class Result>
class DeviceDetector;

template <>
class DeviceDetector<boost::shared_ptr<Disk>> : public Device::LazyVisitor {
 public:
  using Device::LazyVisitor::Visit;
  void Visit(const boost::shared_ptr<Disk>& disk) override { result_ = disk; }
  boost::shared_ptr<Disk> operator()(const boost::shared_ptr<Device>& device);

 private:
  boost::shared_ptr<Disk> result_;
};

// 0x360003 for a device that is not a disk.
boost::shared_ptr<Disk> ToDisk(DeviceDetector<boost::shared_ptr<Disk>>& detector,
                               const boost::shared_ptr<Device>& device);

}  // namespace Zoapi
