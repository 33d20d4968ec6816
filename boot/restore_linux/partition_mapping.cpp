/*
 * Implements the record of a single partition and the lookups over the finished mapping. A record
 * combines what the partition helper reports with identities read from the disk itself, fetched on
 * first need and then remembered. Lookups return an empty pointer when nothing matches. Where
 * several partitions share a label, a UUID or the root role, the caller's disk name picks among
 * them, and a fixed fallback applies if no candidate is on that disk.
 */
#include "boot/restore_linux/partition_mapping.h"

#include <vector>

#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/swap_header.h"
#include "boot/restore_linux/volume_label.h"
#include "boot/workspace/partition_helper.h"
#include "common/text.h"

namespace RestoreAnywhere {

namespace {

class PartitionInfoImpl : public PartitionInfo {
 public:
  PartitionInfoImpl(const boost::shared_ptr<qir::partition_info>& partition, const GrubLocation& location,
                    uint32_t role)
      : partition_(partition),
        location_(location),
        helper_(qir::CreatePartitionHelper(partition)),
        role_(role),
        id_(new PartitionID(partition->get_identifier())) {
    const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
    // A partition without a disk keeps an empty disk name and text and scheme type 0.
    if (disk) {
      diskName_ = disk->get_display_name();
      diskSchemeType_ = disk->get_scheme_type();
      diskText_ = disk->get_name();
    }
  }

  GrubLocation GetLocation() const override { return location_; }
  std::string GetDeviceName() override { return helper_->GetLinuxDeviceName(); }
  std::u16string GetLabel() override {
    // Sources are tried in order: the helper's label, then the swap header, then the file system.
    // A valid swap header ends the search even if its label is empty, so no volume label is read
    // from a swap area.
    const std::u16string label = helper_->GetTextA();
    if (!label.empty()) return label;
    if (ReadSwap()) return WideLabel(swap_.label);
    // The engine's records keep no ext or FAT label; the file system does.
    if (!fsLabelRead_) {
      // Set before reading, so a volume without a label is read once and not at every call.
      fsLabelRead_ = true;
      fsLabel_ = WideLabel(ReadVolumeLabel(partition_));
    }
    return fsLabel_;
  }
  std::string GetUuid() override {
    const std::string uuid = helper_->GetFileSystemUuid();
    // The swap header is read only when the helper has no UUID, so a partition with a known UUID
    // costs no extra disk access here.
    return !uuid.empty() || !ReadSwap() ? uuid : swap_.uuid;
  }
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
  // The engine reads no identity of a swap area; its first page has one.
  bool ReadSwap() {
    if (!swapRead_) {
      // Marks the attempt, not its success: a failed read is not repeated for this record.
      swapRead_ = true;
      const uint32_t sectorSize = partition_->get_sector_size();
      // A sector size of 0 would divide by zero below, and one above 4096 would give a count of 0
      // sectors.
      if (helper_->GetFileSystemType() == qir::kFsTypeLinuxSwap && sectorSize != 0 && sectorSize <= kSwapPage) {
        std::vector<uint8_t> page(kSwapPage);
        // Reads the first page from sector 0 of the partition: 8 sectors of 512 bytes, or 1 sector
        // of 4096. The header is decoded only if the whole transfer succeeded.
        if (!partition_->transfer_sectors(qir::SectorOps::kRead, 0, page.data(), kSwapPage / sectorSize).Failed())
          swap_ = DecodeSwapHeader(page.data(), page.size());
      }
    }
    return swap_.valid;
  }

  // Bytes that are no UTF-8 are kept one to a character.
  static std::u16string WideLabel(const std::string& bytes) {
    std::u16string wide;
    if (!Common::Utf8ToUtf16(wide, bytes)) wide = detail::WidenText(bytes);
    return wide;
  }

  static constexpr uint32_t kSwapPage = 4096;
  const boost::shared_ptr<qir::partition_info> partition_;
  bool swapRead_ = false;
  SwapIdentity swap_;
  bool fsLabelRead_ = false;
  std::u16string fsLabel_;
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
  // Points at the member for a single-partition role, so the check for an occupied slot is written
  // once below. Root and swap return earlier because they are collected in lists.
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
    // A role without a slot is no conflict, so the caller must not take it for a duplicate.
    default: return true;
  }
  // The first partition with a role keeps the slot; later ones are refused.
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
  // Equal keys of a multimap stay in the order they were inserted. If "data" was indexed for disk
  // A and then for disk B, asking with B gives the second record, and asking with A or an unknown
  // disk gives the first.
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
  // Only the root is chosen by disk; the other mount points have one slot each and ignore the disk
  // name. The text must match exactly, so "/home/" finds nothing.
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
  // Without a root on the named disk the last one added answers, unlike labels and UUIDs, which
  // fall back to the first.
  return roots_.empty() ? PartitionInfoPtr() : roots_.back();
}

}  // namespace RestoreAnywhere
