#include "boot/restore_linux/partition_mapping.h"

#include "boot/workspace/partition_helper.h"

namespace RestoreAnywhere {

namespace {

class PartitionInfoImpl : public PartitionInfo {
 public:
  PartitionInfoImpl(const boost::shared_ptr<qir::partition_info>& partition, const GrubLocation& location,
                    uint32_t role)
      : location_(location),
        helper_(qir::CreatePartitionHelper(partition)),
        role_(role),
        id_(new PartitionID(partition->get_identifier())) {
    const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
    if (disk) {
      diskName_ = disk->get_display_name();
      diskSchemeType_ = disk->get_scheme_type();
      diskText_ = disk->get_name();
    }
  }

  GrubLocation GetLocation() const override { return location_; }
  std::string GetDeviceName() override { return helper_->GetLinuxDeviceName(); }
  std::u16string GetLabel() override { return helper_->GetTextA(); }
  std::string GetUuid() override { return helper_->GetFileSystemUuid(); }
  i_dir* GetRoot() override { return helper_->GetRootDirectory(); }
  uint32_t GetRole() const override { return role_; }
  uint32_t GetFileSystemType() override { return helper_->GetFileSystemType(); }
  std::u16string GetDiskName() const override { return diskName_; }
  uint32_t GetDiskSchemeType() const override { return diskSchemeType_; }
  std::string GetDiskText() const override { return diskText_; }
  boost::shared_ptr<PartitionID> GetPartitionID() const override { return id_; }
  // The partition record applies label changes with the restore's other
  // changes; nothing is written here.
  Common::Error SetLabel(const std::u16string&) override { return Common::Error(); }
  void SetRole(uint32_t role) override { role_ = role; }

 private:
  const GrubLocation location_;
  const std::unique_ptr<qir::PartitionHelper> helper_;
  uint32_t role_;
  std::u16string diskName_;
  uint32_t diskSchemeType_ = 0;
  std::string diskText_;
  const boost::shared_ptr<PartitionID> id_;
};

}  // namespace

boost::shared_ptr<PartitionInfo> CreatePartitionInfo(const boost::shared_ptr<qir::partition_info>& partition,
                                                     const GrubLocation& location, uint32_t role) {
  return boost::shared_ptr<PartitionInfo>(new PartitionInfoImpl(partition, location, role));
}

bool PartitionMappingImpl::SetRolePartition(uint32_t role, const PartitionInfoPtr& target) {
  PartitionInfoPtr* slot = nullptr;
  switch (role) {
    case kRoleLinuxRoot:
      roots_.push_back(target);
      return true;
    case kRoleSwap:
      swaps_.push_back(target);
      return true;
    case kRoleBoot: slot = &boot_; break;
    case kRoleUsr: slot = &usr_; break;
    case kRoleVar: slot = &var_; break;
    case kRoleHome: slot = &home_; break;
    case kRoleEsp: slot = &esp_; break;
    default: return true;
  }
  if (*slot) return false;
  *slot = target;
  return true;
}

PartitionInfoPtr PartitionMappingImpl::FindByDevice(const std::string& path) const {
  const auto found = byDevice_.find(path);
  return found == byDevice_.end() ? PartitionInfoPtr() : found->second;
}

PartitionInfoPtr PartitionMappingImpl::FindByLocation(const GrubLocation& location) const {
  const PartitionInfoPtr* found = byLocation_.Find(location);
  return found ? *found : PartitionInfoPtr();
}

PartitionInfoPtr PartitionMappingImpl::FindPreferringDisk(const TextIndex& index, const std::string& key,
                                                          const std::u16string& diskName) {
  const auto range = index.equal_range(key);
  for (auto i = range.first; i != range.second; ++i)
    if (i->second && i->second->GetDiskName() == diskName) return i->second;
  return range.first == range.second ? PartitionInfoPtr() : range.first->second;
}

PartitionInfoPtr PartitionMappingImpl::FindByLabel(const std::string& label, const std::u16string& diskName) const {
  return FindPreferringDisk(byLabel_, label, diskName);
}

PartitionInfoPtr PartitionMappingImpl::FindByUuid(const std::string& uuid, const std::u16string& diskName) const {
  return FindPreferringDisk(byUuid_, uuid, diskName);
}

PartitionInfoPtr PartitionMappingImpl::FindByMountPoint(const std::string& mountPoint,
                                                        const std::u16string& diskName) const {
  if (mountPoint == "/") return FindRoot(diskName);
  if (mountPoint == "/boot") return boot_;
  if (mountPoint == "/home") return home_;
  if (mountPoint == "/var") return var_;
  if (mountPoint == "/usr") return usr_;
  if (mountPoint == "/boot/efi") return esp_;
  return PartitionInfoPtr();
}

PartitionInfoPtr PartitionMappingImpl::FindRoot(const std::u16string& diskName) const {
  for (const PartitionInfoPtr& root : roots_)
    if (root->GetDiskName() == diskName) return root;
  return roots_.empty() ? PartitionInfoPtr() : roots_.back();
}

}  // namespace RestoreAnywhere
