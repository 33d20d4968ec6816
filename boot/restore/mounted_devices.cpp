/*
 * Brings the MountedDevices records of a restored Windows into line with the new disk layout.
 * RewriteMountedDevices decodes each record, finds the old partition it designates, asks the
 * lookups for its counterpart and writes that partition's record under the same value name.
 * AddBootPartitionRecord then covers what no rewriting can: a boot partition that has no
 * predecessor, and so no record to rewrite. Both walk the key through ForEachRecord.
 */
#include "boot/restore/boot_restore.h"

#include <memory>
#include <vector>

#include "boot/registry/engine_reg_key.h"
#include "boot/restore/hive_records.h"
#include "boot/restore/record_lookups.h"
#include "engine/core/base/named_vars.h"

namespace qir {

namespace {

using Fdisk::NamedVars::Var;

// The partition a record designates among the computer's disks. Offsets
// are bytes: the disk's own sector size turns them into sectors.
boost::shared_ptr<partition_info> FindRecordPartition(const MountedRecord& record, const RecordLookups& lookups) {
  if (record.kind == MountedRecord::kNtSignature) {
    const boost::shared_ptr<disk_info> disk = lookups.DiskBySignature(record.signature);
    if (!disk) return boost::shared_ptr<partition_info>();
    const uint32_t sectorSize = SectorSizeOf(*disk);
    // An offset that falls inside a sector can't be the start of a partition. Offset 1048576 is
    // sector 2048 on a disk with 512-byte sectors, but sector 256 with 4096-byte ones.
    if (record.offset % sectorSize != 0) return boost::shared_ptr<partition_info>();
    return lookups.PartitionAt(record.signature, record.offset / sectorSize);
  }
  if (record.kind == MountedRecord::kGuid) return lookups.PartitionByGuid(record.guid);
  return boost::shared_ptr<partition_info>();
}

bool IsZero(const Guid& guid) { return guid == Guid(); }

// The record that designates `partition` in the form its kind calls for;
// empty when it cannot be made.
std::vector<char> RecordFor(const partition_info& partition) {
  const Guid guid = partition.get_partition_guid();
  // The form follows the partition, not the record being replaced: a 12-byte record becomes a
  // 24-byte one when the counterpart has a GUID, and the other way round.
  if (!IsZero(guid)) return EncodeGuidRecord(guid);
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  if (!disk) return std::vector<char>();
  // The cast keeps the product 64 bits wide: start 8388608 with 512-byte sectors is 4294967296
  // bytes, one more than 32 bits can hold.
  return EncodeNtSignatureRecord(disk->get_nt_signature(),
                                 partition.get_start() * static_cast<uint64_t>(SectorSizeOf(*disk)));
}

// Each binary value of the key that reads as a record, with its value. The
// names are taken first: rewriting a value may reorder the key's list.
template <class Visit>
void ForEachRecord(Fdisk::RegKey& key, Visit visit) {
  std::vector<std::u16string> names;
  const std::unique_ptr<Fdisk::RegKey::ValueIterator> values = key.CreateValueIterator();
  for (; values && values->IsValid(); values->Next()) {
    const std::unique_ptr<Fdisk::RegValue> value = values->OpenCurrent();
    if (value) names.push_back(value->GetName());
  }
  for (const std::u16string& name : names) {
    // Each value is fetched afresh by name, and one that is gone by now is skipped. The visitor
    // may write to it, and returns false to end the walk.
    const std::unique_ptr<Fdisk::RegValue> value = key.GetValue(name);
    if (!value) continue;
    const Var data = value->Read();
    if (data.GetName() != Fdisk::RegKinds::kBinary) continue;
    const MountedRecord record = DecodeMountedRecord(data.Get<std::vector<char>>());
    if (record.kind != MountedRecord::kNone && !visit(record, *value)) return;
  }
}

}  // namespace

void boot_restore_impl::RewriteMountedDevices(const boost::shared_ptr<computer_info>& sourceComputer,
                                              const DiskFilterPtr& filter,
                                              const boost::shared_ptr<partition_info>& windowsPartition,
                                              const boost::shared_ptr<disk_info>& windowsDisk, bool sameIdentity,
                                              Fdisk::RegKey& mountedDevices) {
  if (!sourceComputer) return;
  RecordLookups lookups(*this, DiskScope{sourceComputer, filter}, windowsPartition, windowsDisk, sameIdentity);
  ForEachRecord(mountedDevices, [&](const MountedRecord& record, Fdisk::RegValue& value) {
    const boost::shared_ptr<partition_info> old = FindRecordPartition(record, lookups);
    // Returning true only moves on to the next record. One with no old partition or no counterpart
    // keeps its bytes as they are.
    if (!old) return true;
    const boost::shared_ptr<partition_info> now = lookups.CounterpartOf(old);
    if (!now) return true;
    const std::vector<char> rewritten = RecordFor(*now);
    // A record that already names its place is written again all the same.
    if (!rewritten.empty()) WriteBinaryValue(value, rewritten);
    return true;
  });
}

void boot_restore_impl::AddBootPartitionRecord(const boost::shared_ptr<computer_info>& sourceComputer,
                                               const boost::shared_ptr<computer_info>& computer,
                                               const boost::shared_ptr<partition_info>& bootPartition,
                                               Fdisk::RegKey& systemHive, Fdisk::RegKey& mountedDevices) {
  (void)systemHive;
  if (!sourceComputer || !computer || !bootPartition) return;
  // Applies only when the source's firmware type is 1 and the target's is 0; every other pairing
  // leaves the key alone.
  if (GetFirmwareType(*sourceComputer) != 1 || GetFirmwareType(*computer) != 0) return;
  // A partition that was there before, or was restored from a source partition, gets no extra
  // record.
  if (FindPartitionBefore(bootPartition) || FindSourcePartition(bootPartition)) return;
  const boost::shared_ptr<disk_info> disk = bootPartition->get_disk();
  if (!disk) return;
  const uint32_t signature = disk->get_nt_signature();
  const uint64_t offset = bootPartition->get_start() * static_cast<uint64_t>(SectorSizeOf(*disk));
  bool present = false;
  ForEachRecord(mountedDevices, [&](const MountedRecord& record, Fdisk::RegValue&) {
    // `present` is assigned anew for each record, so the walk has to stop at the first match;
    // otherwise the next record would reset it to false. Signature and offset must both agree,
    // which keeps a repeated run from adding a second record for the same place.
    present = record.kind == MountedRecord::kNtSignature && record.signature == signature && record.offset == offset;
    return !present;
  });
  if (present) return;
  Guid name;
  // The fresh GUID gives the value a name of its own, so no existing record is overwritten. If
  // none can be generated, nothing is added and the caller isn't told.
  if (!Guid::Generate(name)) return;
  const std::u16string valueName = u"#{" + WidenName(name.ToString()) + u"}";
  const std::unique_ptr<Fdisk::RegValue> value = mountedDevices.GetValue(valueName);
  if (value) WriteBinaryValue(*value, EncodeNtSignatureRecord(signature, offset));
}

}  // namespace qir
