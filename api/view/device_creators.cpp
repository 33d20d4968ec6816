#include "api/view/device_creators.h"

#include <boost/make_shared.hpp>
#include <set>
#include <utility>

#include "api/model/mount_providers.h"
#include "api/model/scheme_names.h"
#include "api/view/api_error.h"
#include "api/view/disk_space_creators.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"
#include "common/line_tag.h"
#include "engine/model/computer.h"
#include "engine/model/detection.h"
#include "engine/model/device.h"

namespace Zoapi {

boost::shared_ptr<Device> DeviceCreator::Create(const Fdisk::ObjectHandle& handle,
                                                const Fdisk::WiseObject<Fdisk::Device>& device) {
  handle_ = handle;
  device_ = device;
  result_.reset();
  if (device_) static_cast<const Fdisk::Device&>(*device_).Accept(*this);
  return result_;
}

std::list<uint32_t> DeviceCreator::SchemeTypesOf(const Fdisk::DiskDevice& device) const {
  const Fdisk::DeviceImpl* own = dynamic_cast<const Fdisk::DeviceImpl*>(&device);
  if (own == nullptr || computer_ == nullptr || own->GetComputer() != computer_) return device.GetSchemeTypes();
  const auto found = schemeTypes_.find(own->GetId().GetNumber());
  return found == schemeTypes_.end() ? std::list<uint32_t>() : found->second;
}

void DeviceCreator::Visit(const Fdisk::DiskDevice& device) {
  const SchemeNameList schemes = GetPartitionSchemeNames(SchemeTypesOf(device));
  Fdisk::NamedVars::VarContainer properties = device.GetDiskProperties();
  numerator_->Number(device, properties);
  const boost::shared_ptr<DiskSimpleDiskProvider> provider = boost::make_shared<DiskSimpleDiskProvider>(device_);
  result_ = builder_.CreateFixedDisk(context_.GetSymbol(handle_), provider, std::move(properties), schemes);
}

void DeviceCreator::Visit(const Fdisk::MissingDevice&) {
  // An absent member is only ever reported by a dynamic-disk group.
  result_ = builder_.CreateMissingDisk(context_.GetSymbol(handle_), SchemeNames::kLdm);
}

boost::shared_ptr<DiskGroup> DiskGroupCreator::Create(const Fdisk::ObjectHandle& handle,
                                                      const Fdisk::WiseObject<Fdisk::PortionGroup>& group) {
  handle_ = handle;
  group_ = group;
  result_.reset();
  group_->GetType().Accept(*this);
  return result_;
}

boost::shared_ptr<Device> DiskGroupCreator::FindDevice(Symbol symbol) const {
  if (!devicesIndexed_) {
    for (const boost::shared_ptr<Device>& device : devices_)
      if (device) devicesBySymbol_.emplace(device->GetSymbol(), device);
    devicesIndexed_ = true;
  }
  const auto found = devicesBySymbol_.find(symbol);
  return found == devicesBySymbol_.end() ? boost::shared_ptr<Device>() : found->second;
}

void DiskGroupCreator::Assemble(const char* schemeName) {
  const boost::shared_ptr<PS::GroupParamsBase> record = boost::make_shared<PS::GroupParamsBase>();
  record->schemeName = schemeName;
  AssembleGroup(*this, context_, group_, record);
}

void DiskGroupCreator::Visit(const Fdisk::MbrGroup&) { Assemble(SchemeNames::kMbr); }
void DiskGroupCreator::Visit(const Fdisk::GptGroup&) { Assemble(SchemeNames::kGpt); }
void DiskGroupCreator::Visit(const Fdisk::RawGroup&) { Assemble(SchemeNames::kRaw); }
void DiskGroupCreator::Visit(const Fdisk::AppleGroup&) { Assemble(SchemeNames::kApm); }
void DiskGroupCreator::Visit(const Fdisk::MdGroup&) { Assemble(SchemeNames::kMd); }
void DiskGroupCreator::Visit(const Fdisk::UnsupportedGroup&) { Assemble(SchemeNames::kUnsupported); }

void DiskGroupCreator::Visit(const Fdisk::LdmGroup& type) {
  const boost::shared_ptr<PS::Ldm::GroupParams> record = boost::make_shared<PS::Ldm::GroupParams>();
  record->schemeName = SchemeNames::kLdm;
  record->groupId = type.GetGuid();
  record->name = type.GetName();
  AssembleGroup(*this, context_, group_, record);
}

DeviceList CreateDevices(ViewBuildContext& context, const Fdisk::ComputerImpl& computer, ViewBuilderBase& builder) {
  const Fdisk::ComputerImpl::DeviceHandleMap devices = computer.EnumerateDevices();
  DeviceCreator creator(context, builder, FixedDiskNumerator::Create(EnumerateDisksByPersistentID(computer)));
  std::set<uint32_t> numbers;
  for (const auto& entry : devices) {
    const Fdisk::WiseObject<Fdisk::Device> device = entry.second.Lock();
    const Fdisk::DeviceImpl* own = device ? dynamic_cast<const Fdisk::DeviceImpl*>(&*device) : nullptr;
    if (own != nullptr) numbers.insert(own->GetId().GetNumber());
  }
  creator.SetSchemeTypes(&computer, Fdisk::CollectSchemeTypesByDevice(computer.GetDirector(), numbers));
  DeviceList result;
  for (const auto& entry : devices) {
    // A RAID device, or one gone meanwhile, has no view device.
    const boost::shared_ptr<Device> made = creator.Create(entry.first, entry.second.Lock());
    if (made) result.push_back(made);
  }
  return result;
}

DiskGroupList CreateDiskGroups(ViewBuildContext& context, const Fdisk::ComputerImpl& computer,
                               ViewBuilderBase& builder, const DeviceList& devices) {
  const Fdisk::Computer::PortionGroupHandleMap groups = computer.EnumeratePortionGroups();
  DiskGroupCreator creator(context, builder, devices);
  DiskGroupList result;
  for (const auto& entry : groups) {
    const Fdisk::WiseObject<Fdisk::PortionGroup> group(entry.second);
    result.push_back(creator.Create(entry.first, group));
  }
  return result;
}

bool RaidDeviceSelector::operator()(const boost::shared_ptr<Device>& device) {
  found_ = false;
  device->Accept(*this);
  return found_;
}

boost::shared_ptr<Disk> DeviceDetector<boost::shared_ptr<Disk>>::operator()(const boost::shared_ptr<Device>& device) {
  result_.reset();
  device->Accept(*this);
  return result_;
}

boost::shared_ptr<Disk> ToDisk(DeviceDetector<boost::shared_ptr<Disk>>& detector,
                               const boost::shared_ptr<Device>& device) {
  const boost::shared_ptr<Disk> disk = detector(device);
  if (!disk) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return disk;
}

DiskList SelectDisks(const Fdisk::ComputerImpl&, DeviceList devices) {
  RaidDeviceSelector isRaid;
  devices.remove_if([&isRaid](const boost::shared_ptr<Device>& device) { return isRaid(device); });
  DeviceDetector<boost::shared_ptr<Disk>> detector;
  DiskList disks;
  for (const boost::shared_ptr<Device>& device : devices) disks.push_back(ToDisk(detector, device));
  return disks;
}

}  // namespace Zoapi
