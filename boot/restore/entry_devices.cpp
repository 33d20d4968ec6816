// Points one device of a Windows boot entry at a partition of the current
// layout: the MBR form (signature, number, start) or the GPT form (disk and
// partition GUID), converted when the partition's disk uses the other
// scheme, and the loader switched between ".exe" and ".efi" to match.
#include "boot/restore/boot_stores.h"

#include "boot/bootcfg/bcd_device.h"
#include "boot/bootcfg/bcd_store.h"
#include "boot/registry/engine_reg_key.h"
#include "common/line_tag.h"

namespace qir {

namespace {

Common::Error NotFixed(uint64_t lineTag, const Common::Error* reason = nullptr) {
  Common::Error error(lineTag, StoreCodes::kNotFixed);
  if (reason != nullptr) error.SetReason(*reason);
  return error;
}

// Boot data counts starts in 512-byte units whatever the disk's sector.
uint64_t StartIn512(const partition_info& partition, const disk_info& disk) {
  uint32_t sector = partition.get_sector_size();
  if (sector == 0) sector = SectorSizeOf(disk);
  return partition.get_start() * sector / 512u;
}

bool IsNilGuid(const Common::Guid& guid) { return guid == Common::Guid(); }

// A device of the other form. A BCD device is made in memory and written
// once it holds the target's fields, so that a cut never leaves a blank
// device in the store; other entries convert through their own operation.
struct Conversion {
  vista_bmgr_entry_impl* bcd = nullptr;
  BcdBytes bytes;
};

bool Convert(nt_boot_entry& entry, uint32_t selector, bool mbr, BootDeviceInfo& location, Conversion& pending) {
  pending.bcd = dynamic_cast<vista_bmgr_entry_impl*>(&entry);
  if (pending.bcd == nullptr) {
    if (!entry.CreateDevice(selector, mbr)) return false;
    entry.GetDevice(selector, location);
    return true;
  }
  if (BcdDeviceElement(selector) == 0 ||
      BuildBcdDevice(pending.bytes, BcdDeviceLayout::kPartitionExType, 0, 0,
                     mbr ? BcdDeviceLayout::kMbrStyle : BcdDeviceLayout::kGptStyle)
          .Failed())
    return false;
  location.Clear();
  ParseBcdDevice(pending.bytes, location);
  return true;
}

Common::Error WriteLocation(nt_boot_entry& entry, uint32_t selector, const BootDeviceInfo& location,
                            Conversion& pending) {
  if (pending.bcd == nullptr) return entry.SetDevice(selector, location);
  const Common::Error updated = UpdateBcdDevice(pending.bytes, location);
  if (updated.Failed()) return updated;
  const bool written = WriteBcdBinary(*pending.bcd, BcdDeviceElement(selector), pending.bytes);
  if (!WriteBackBcdHive(pending.bcd->Elements()) || !written)
    return Common::Error(COMMON_LINE_TAG, BcdDeviceCodes::kBadDevice);
  return Common::Error();
}

}  // namespace

void UpdateOptionalGuid(bool engaged, Common::Guid& field, bool& changed, const Common::Guid& guid) {
  if (!engaged || IsNilGuid(guid) || field == guid) return;
  field = guid;
  changed = true;
}

Common::Error UpdateEntryLocation(nt_boot_entry& entry, const boost::shared_ptr<partition_info>& target,
                                  uint32_t generation, uint32_t selector) {
  BootDeviceInfo location;
  entry.GetDevice(selector, location);
  if (!location.AnySet()) return Common::Error();
  bool changed = false;
  const boost::shared_ptr<disk_info> disk = target ? target->get_disk() : boost::shared_ptr<disk_info>();
  const uint32_t scheme = disk ? disk->get_scheme_type() : 0;
  uint32_t wantedKind = kBiosApplication;
  Conversion pending;
  if (scheme == kMbrDiskScheme) {
    if (location.hasDiskId || location.hasPartitionId) {
      if (!Convert(entry, selector, true, location, pending)) return NotFixed(COMMON_LINE_TAG);
      changed = true;
    }
    const uint32_t number = target->get_number(generation);
    if (location.hasPartitionNumber && number != 0 && number != location.partitionNumber) {
      location.partitionNumber = number;
      changed = true;
    }
    const uint32_t signature = disk->get_nt_signature();
    if (location.hasDiskSignature && signature != 0 && signature != location.diskSignature) {
      location.diskSignature = signature;
      changed = true;
    }
    const uint64_t start = StartIn512(*target, *disk);
    if (location.hasPartitionStart && start != location.partitionStart) {
      location.partitionStart = start;
      changed = true;
    }
  } else if (scheme == kGptDiskScheme) {
    if (!location.hasDiskId && !location.hasPartitionId) {
      if (!Convert(entry, selector, false, location, pending)) return NotFixed(COMMON_LINE_TAG);
      changed = true;
    }
    UpdateOptionalGuid(location.hasDiskId, location.diskId, changed, disk->get_gpt_signature());
    UpdateOptionalGuid(location.hasPartitionId, location.partitionId, changed, target->get_partition_guid());
    wantedKind = kUefiApplication;
  } else {
    return NotFixed(COMMON_LINE_TAG);
  }
  if (changed) {
    const Common::Error written = WriteLocation(entry, selector, location, pending);
    if (written.Failed()) return NotFixed(COMMON_LINE_TAG, &written);
  }
  uint32_t kind = 0;
  if (entry.GetApplicationType(kind) && kind != wantedKind) {
    changed = true;
    if (!entry.SetApplicationType(wantedKind)) return NotFixed(COMMON_LINE_TAG);
  }
  return changed ? Common::Error() : Common::Error(COMMON_LINE_TAG, StoreCodes::kAlreadyRight);
}

Common::Error RetargetEntryDevice(NtBootEntriesFixer& fixer, nt_boot_entry& entry,
                                  const boost::shared_ptr<partition_info>& target, uint32_t selector) {
  const uint32_t generation = fixer.store ? fixer.store->GetLoaderKind() : kLastStoreGeneration + 1;
  if (generation > kLastStoreGeneration) return Common::Error(COMMON_LINE_TAG, StoreCodes::kGenerationNotSupported);
  return UpdateEntryLocation(entry, target, generation, selector);
}

Common::Error CreateWindowsBootEntry(NtBootEntriesFixer& fixer, const boost::shared_ptr<partition_info>& target,
                                     boost::shared_ptr<nt_boot_entry>& entry) {
  const auto notCreated = [](uint64_t lineTag, const Common::Error& reason) {
    Common::Error error(lineTag, StoreCodes::kEntryNotCreated);
    if (!reason.Empty()) error.SetReason(reason);
    return error;
  };
  entry.reset();
  if (!fixer.store) return notCreated(COMMON_LINE_TAG, Common::Error());
  HeldStoreWrites held(fixer.store.get());
  const Common::Error made = fixer.store->CreateEntry(u"Windows", entry);
  if (made.Failed() || !entry) return notCreated(COMMON_LINE_TAG, made);
  for (const uint32_t selector : {kOsDevice, kApplicationDevice}) {
    const Common::Error pointed = RetargetEntryDevice(fixer, *entry, target, selector);
    if (pointed.Failed()) return notCreated(COMMON_LINE_TAG, pointed);
  }
  if (!held.Release()) return notCreated(COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, StoreCodes::kEntryNotCreated));
  return Common::Error();
}

HeldStoreWrites::HeldStoreWrites(nt_boot_parser* store, bool copy) {
  auto* bcd = dynamic_cast<vista_bmgr_parser_base*>(store);
  auto* raw = bcd ? dynamic_cast<RawRegKey*>(bcd->Root()) : nullptr;
  if (raw && copy) (void)raw->LeaveFlushesToWriter();
  if (raw && raw->HoldWriteBacks()) key_ = raw;
}

bool HeldStoreWrites::Release() {
  RawRegKey* raw = static_cast<RawRegKey*>(key_);
  key_ = nullptr;
  return raw == nullptr || raw->ReleaseWriteBacks();
}

}  // namespace qir
