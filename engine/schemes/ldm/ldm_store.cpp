// Writing a group's database back: pack the record tree, write the primary
// disk's copy, then each replica's. A copy is rewritten in four steps with a
// flush after each: its VMDB header marked inconsistent, the VBLK area, the
// header with the new values, the stamps. A cut anywhere leaves every copy
// either whole (old or new) or marked inconsistent, never a mix that
// passes for valid.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/schemes/file_time.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_guid_text.h"

namespace Fdisk {

namespace {

constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kInvalidDiskTypeMessage = 2524;

Common::Error Flush(LdmDisk& disk) {
  WiseObject<SimpleDisk> device = disk.device.Lock();
  if (!device) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kDiskGone);
  Common::Error error = FlushWrites(*device);
  if (error.Failed()) return Ldm::IoError(COMMON_LINE_TAG, error);
  return Common::Error();
}

// A header sector with the consistency flag cleared: from here until the
// new header lands, no reader takes this copy.
Common::Error MarkInconsistent(LdmDisk& disk, const uint8_t* header512) {
  uint8_t sector[LdmVmdb::kSectorBytes];
  std::memcpy(sector, header512, sizeof sector);
  Common::PutBE16(sector + Ldm::Vmdb::kConsistent, 0);
  Common::Error error = disk.WriteBytes(disk.vmdbSector, 0, sector, sizeof sector, false);
  if (error.Failed()) return error;
  return Flush(disk);
}

// Steps 2 to 4 of a copy: the area (the header sector read and patched on
// 4096-byte disks, keeping the cleared flag), the header, the stamps.
Common::Error WriteCopy(LdmDgAccess& group, LdmDisk& disk, const std::vector<VblkBlock>& blocks,
                        const uint8_t* header512, uint64_t sequence, uint64_t commitId) {
  Common::Error error = disk.WriteVblkArea(blocks, false);
  if (error.Failed()) return error;
  if ((error = Flush(disk)).Failed()) return error;
  error = disk.WriteBytes(disk.vmdbSector, 0, header512, LdmVmdb::kSectorBytes, false);
  if (error.Failed()) {
    Ldm::Trace("PackAndStoreDB: Update VMDB failed");
    return error;
  }
  if ((error = Flush(disk)).Failed()) return error;
  WiseObject<LdmDisk> self = disk.WiseFromThis();
  (void)group.UpdateDiskTimestamp(self, GetFileTimeNow(), sequence);
  if ((error = Flush(disk)).Failed()) return error;
  if ((error = disk.UpdateTocBlocks(sequence)).Failed()) return error;
  if ((error = disk.UpdateKlog(commitId)).Failed()) return error;
  return Flush(disk);
}

uint64_t KeptSequence(const LdmDisk& disk) {
  const WiseObject<LdmPrivhead>& head = disk.GetPrivHead();
  return head ? Common::GetBE64(head->bytes + Ldm::Privhead::kSequence) : 0;
}

}  // namespace

Common::Error LdmDgAccess::StoreDB() {
  if (!primary_) return Common::Error();
  (void)PackAndStoreDB();
  for (WiseObject<LdmDisk> d = disks_; d; d = d->GetNextDisk())
    if (d != primary_) (void)ReplicateDB(d);
  return Common::Error();
}

Common::Error LdmDgAccess::PackRecords(std::vector<VblkBlock>& blocks, uint32_t counts[4]) const {
  blocks.clear();
  for (int i = 0; i < 4; ++i) counts[i] = 0;
  LdmRecordCodec codec;
  uint32_t sequence = Ldm::Vmdb::kHeaderBlocks;
  uint32_t groupNumber = 1;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext(), ++groupNumber) {
    LdmRecord::RecountChildren(r);
    LdmRecordData copy = r->Data();
    WiseObject<LdmDisk> disk;
    switch (copy.kind) {
      case LdmRecordData::kVolume:
        disk = FindDiskOfVolume(r);
        ++counts[0];
        break;
      case LdmRecordData::kPlex:
        ++counts[1];
        break;
      case LdmRecordData::kSubDisk:
        disk = FindDiskById(copy.subDisk.diskRid);
        ++counts[2];
        break;
      case LdmRecordData::kDisk:
        ++counts[3];
        break;
      default:
        break;
    }
    if (copy.kind == LdmRecordData::kVolume || copy.kind == LdmRecordData::kSubDisk) {
      if (!disk)
        return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound, Common::Msg(Fdisk::Messages::kDiskNotFound));
      // Records of a missing disk, or of one whose device has gone, stay in
      // the 512-byte units the scan left them in.
      const uint64_t factor = disk->kind == LdmDisk::kMissing ? 1 : disk->GetSectorSize() >> 9;
      if (factor > 1) {
        if (copy.kind == LdmRecordData::kVolume) {
          copy.volume.size *= factor;
          copy.volume.number40 *= factor;
        } else {
          copy.subDisk.diskStart *= factor;
          copy.subDisk.volumeOffset *= factor;
          copy.subDisk.size *= factor;
        }
      }
    }
    std::vector<VblkBlock> fragments = codec.Encode(copy);
    const uint16_t n = static_cast<uint16_t>(fragments.size());
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t* b = fragments[i].data();
      std::memcpy(b, "VBLK", 4);
      Common::PutBE32(b + 0x04, sequence++);
      Common::PutBE32(b + 0x08, groupNumber);
      Common::PutBE16(b + 0x0C, i);
      Common::PutBE16(b + 0x0E, n);
      blocks.push_back(fragments[i]);
    }
  }
  return Common::Error();
}

uint64_t LdmDgAccess::GetDatabaseCommitId() const {
  uint64_t largest = 0;
  for (WiseObject<LdmRecord> r = records_; r; r = r->GetNext()) {
    const LdmRecordData& d = r->Data();
    uint64_t id = 0;
    switch (d.kind) {
      case LdmRecordData::kVolume: id = d.volume.commitId; break;
      case LdmRecordData::kPlex: id = d.plex.commitId; break;
      case LdmRecordData::kSubDisk: id = d.subDisk.commitId; break;
      case LdmRecordData::kDisk: id = d.disk.commitId; break;
      default: id = d.group.commitId; break;
    }
    if (id > largest) largest = id;
  }
  const uint64_t next = Common::GetBE64(GetPrimaryVmdb()->bytes + Ldm::Vmdb::kCommitId) + 1;
  return largest > next ? largest : next;
}

Common::Error LdmDgAccess::PackAndStoreDB() {
  Ldm::Trace("PackAndStoreDB: Pack database");
  std::vector<VblkBlock> blocks;
  uint32_t counts[4];
  Common::Error error = PackRecords(blocks, counts);
  if (error.Failed()) return error;

  WiseObject<LdmVmdb> vmdb = GetPrimaryVmdb();
  LdmDisk& disk = *primary_;
  const uint64_t commitId = GetDatabaseCommitId();
  uint8_t* v = vmdb->bytes;
  Common::PutBE16(v + Ldm::Vmdb::kConsistent, 1);
  Common::PutBE64(v + Ldm::Vmdb::kCommitId, commitId);
  Common::PutBE64(v + Ldm::Vmdb::kCommitId2, commitId);
  for (int i = 0; i < 4; ++i) {
    Common::PutBE32(v + Ldm::Vmdb::kCounts + 4 * i, counts[i]);
    Common::PutBE32(v + Ldm::Vmdb::kCounts2 + 4 * i, counts[i]);
  }
  Common::PutBE64(v + Ldm::Vmdb::kTimestamp, GetFileTimeNow());
  // Marked with the new commit id already, so that while its blocks change
  // the copy matches none of the replicas, which still carry the old one.
  if ((error = MarkInconsistent(disk, v)).Failed()) return error;

  error = WriteCopy(*this, disk, blocks, v, KeptSequence(disk) + 1, commitId);
  if (error.Failed()) return error;
  Ldm::Trace("PackAndStoreDB: Complete");
  return Common::Error();
}

Common::Error LdmDgAccess::ReplicateDB(const WiseObject<LdmDisk>& disk) {
  if (disk == primary_) return Common::Error();
  if (disk->kind != LdmDisk::kDynamic)
    return Common::Error(COMMON_LINE_TAG, kInvalidDiskType, Common::Msg(kInvalidDiskTypeMessage));
  if (!primary_) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
  // A disk whose device has gone takes nothing; the reads below would throw.
  if (disk->GetSectorSize() == 0 || primary_->GetSectorSize() == 0) {
    Common::Error corrupted = Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
    corrupted.SetReason(Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kDiskGone));
    return corrupted;
  }

  uint8_t own[LdmVmdb::kSectorBytes];
  Common::Error error = disk->ReadBytes(disk->vmdbSector, 0, own, sizeof own);
  if (error.Failed()) {
    Common::Error corrupted = Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
    corrupted.SetReason(error);
    return corrupted;
  }
  uint8_t image[LdmVmdb::kSectorBytes];
  std::memcpy(image, GetPrimaryVmdb()->bytes, sizeof image);
  // Each disk keeps the size of its own area.
  std::memcpy(image + Ldm::Vmdb::kBlockCount, own + Ldm::Vmdb::kBlockCount, 4);

  if ((error = MarkInconsistent(*disk, own)).Failed()) {
    Common::Error corrupted = Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kCorrupted);
    corrupted.SetReason(error);
    return corrupted;
  }
  std::vector<VblkBlock> blocks;
  if ((error = primary_->ReadVblkArea(blocks)).Failed()) return error;
  // The replica's header in memory sizes its area while it is written.
  WiseObject<LdmVmdb> kept = disk->GetVmdbBuffer();
  WiseObject<LdmVmdb> sized = MakeWise<LdmVmdb>();
  std::memcpy(sized->bytes, image, sizeof image);
  disk->SetVmdbBuffer(sized);
  Ldm::Trace("ReplicateDB: Update Disk Timestamp");
  error = WriteCopy(*this, *disk, blocks, image, KeptSequence(*primary_) + 1,
                    Common::GetBE64(image + Ldm::Vmdb::kCommitId));
  if (kept) disk->SetVmdbBuffer(kept);
  return error;
}

Common::Error LdmDgAccess::UpdateDiskTimestamp(const WiseObject<LdmDisk>& disk, uint64_t timestamp,
                                               uint64_t sequence) {
  const std::string text = Ldm::GuidToLowerText(GetGroupGuid());
  const uint8_t copies = disk->IsGpt() ? 2 : 3;
  if (disk->GetSectorSize() == 0) return Common::Error();
  uint8_t block[LdmPrivhead::kSize];
  for (uint8_t i = 0; i < copies; ++i) {
    const uint64_t sector = disk->GetPrivHeadSector(i);
    if (disk->ReadBytes(sector, 0, block, sizeof block).Failed()) {
      Ldm::Trace("Error read PRIVHEAD for update timestamp");
      continue;
    }
    Common::PutBE64(block + Ldm::Privhead::kTimestamp, timestamp != 0 ? timestamp : GetFileTimeNow());
    Common::PutBE64(block + Ldm::Privhead::kSequence, sequence);
    std::memset(block + Ldm::Privhead::kGroupId, 0, Ldm::Privhead::kIdTextSize);
    std::memcpy(block + Ldm::Privhead::kGroupId, text.data(), std::min<size_t>(text.size(), Ldm::Privhead::kIdTextSize));
    SetPrivheadChecksum(block);
    if (disk->WriteBytes(sector, 0, block, sizeof block, true).Failed())
      Ldm::Trace("Error write PRIVHEAD for update timestamp");
  }
  return Common::Error();
}

}  // namespace Fdisk
