#include "boot/restore/boot_restore.h"

#include <memory>
#include <string>
#include <vector>

#include "boot/registry/engine_reg_key.h"
#include "boot/restore/hive_records.h"
#include "boot/restore/record_lookups.h"
#include "common/number.h"

namespace qir {

namespace {

uint64_t ParseHex(const std::string& text) {
  uint64_t value = 0;
  if (text.empty() || !Common::ParseUInt64(value, text, 16)) return 0;
  return value;
}

std::vector<std::string> SubKeyNames(Fdisk::RegKey& key) {
  std::vector<std::string> names;
  const std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = key.CreateKeyIterator();
  for (; keys && keys->IsValid(); keys->Next()) {
    const std::unique_ptr<Fdisk::RegKey> subkey = keys->OpenCurrent();
    if (subkey) names.push_back(NarrowName(subkey->GetName()));
  }
  return names;
}

}  // namespace

void boot_restore_impl::RenameVolumeInstances(const boost::shared_ptr<computer_info>& computer,
                                              const DiskFilterPtr& filter,
                                              const boost::shared_ptr<partition_info>& windowsPartition,
                                              const boost::shared_ptr<disk_info>& windowsDisk, bool sameIdentity,
                                              Fdisk::RegKey& classKey, ClassInstanceNumbers& numbers,
                                              Fdisk::RegKey& volumeKey) {
  if (!computer) return;
  RecordLookups lookups(*this, DiskScope{computer, filter}, windowsPartition, windowsDisk, sameIdentity);
  // Taken first, so the instances made below are not visited.
  for (const std::string& name : SubKeyNames(volumeKey)) {
    if (IsDynamicInstanceName(name)) {
      Guid guid;
      const std::string text = LowerAscii(name.substr(kDynamicInstancePrefixSize + 1, 36));
      if (text.size() != 36 || !Guid::FromString(guid, text.c_str())) continue;
      const boost::shared_ptr<partition_info> now = lookups.CounterpartOf(lookups.PartitionByGuid(guid));
      if (!now) continue;
      const std::string renamed =
          std::string(kDynamicInstancePrefix) + "{" + LowerAscii(now->get_partition_guid().ToString()) + "}";
      if (renamed != name) CloneVolumeInstance(classKey, numbers, volumeKey, name, renamed);
      continue;
    }
    const uint32_t signature = static_cast<uint32_t>(ParseHex(GetInstanceField(name, "Signature", "Offset")));
    const boost::shared_ptr<disk_info> disk = lookups.DiskBySignature(signature);
    if (!disk) continue;
    // Bytes in the name, sectors of the disk the name designates.
    const uint64_t sectorSize = SectorSizeOf(*disk);
    const uint64_t byteOffset = ParseHex(GetInstanceField(name, "Offset", "Length"));
    const uint64_t byteLength = ParseHex(GetInstanceField(name, "Length", nullptr));
    if (byteOffset % sectorSize != 0) continue;
    const boost::shared_ptr<partition_info> named = lookups.PartitionAt(signature, byteOffset / sectorSize);
    if (!named || named->get_size() * sectorSize != byteLength) continue;
    const boost::shared_ptr<partition_info> now = lookups.CounterpartOf(named);
    if (!now) continue;
    const boost::shared_ptr<disk_info> newDisk = now->get_disk();
    if (!newDisk) continue;
    const uint32_t newSignature = newDisk->get_nt_signature();
    if (newSignature == 0) continue;
    const uint64_t newSectorSize = SectorSizeOf(*newDisk);
    std::string renamed = name;
    if (newSignature != signature) SetSignatureField(renamed, newSignature);
    if (now->get_start() * newSectorSize != byteOffset) SetOffsetField(renamed, now->get_start() * newSectorSize);
    if (now->get_size() * newSectorSize != byteLength) SetLengthField(renamed, now->get_size() * newSectorSize);
    if (renamed != name) CloneVolumeInstance(classKey, numbers, volumeKey, name, renamed);
  }
}

void AddMissingVolumeInstances(const boost::shared_ptr<computer_info>& computer, Fdisk::RegKey& classKey,
                               ClassInstanceNumbers& numbers, Fdisk::RegKey& volumeKey) {
  if (!computer) return;
  InstanceNameSet names(volumeKey);
  if (names.Empty()) return;
  const std::string templateName = names.First();
  std::string working = templateName;
  const boost::shared_ptr<disk_iterator> disks = computer->get_disks();
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
    if (!partitions || disk->get_nt_signature() == 0) continue;
    const uint64_t sectorSize = SectorSizeOf(*disk);
    SetSignatureField(working, disk->get_nt_signature());
    for (; partitions->is_valid(); partitions->next()) {
      const boost::shared_ptr<partition_info> partition = partitions->get();
      if (!partition) continue;
      SetOffsetField(working, partition->get_start() * sectorSize);
      SetLengthField(working, partition->get_size() * sectorSize);
      if (names.Contains(working)) continue;
      CloneVolumeInstance(classKey, numbers, volumeKey, templateName, working);
      names.Add(working);
    }
  }
}

}  // namespace qir
