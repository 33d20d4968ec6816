#pragma once
// A disk group built in memory over memory devices of 512-byte sectors:
// each disk's logical region starts at sector 64, its record is Disk<i+1>,
// and volumes are laid out sub-disk by sub-disk as a test names them.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"

namespace LdmRig {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;

// Extents as they lie on the disk.
class NoneFactory : public Fdisk::AlignerFactory {
 public:
  WiseObject<Fdisk::PSAligner> CreateAligner(const Fdisk::SimpleDisk&) const override {
    return WiseObject<Fdisk::PSAligner>(new Fdisk::NoneAligner(WiseObject<Fdisk::PSAligner>()));
  }
};

// One sub-disk: disk index, start from the logical start, size, volume
// offset, column.
struct Piece {
  size_t disk;
  uint64_t start, size, offset;
  uint32_t column;
};

struct MemoryGroup {
  static constexpr uint64_t kLogicalStart = 64;

  explicit MemoryGroup(size_t count, uint64_t sectors = 32768) : sectors(sectors) {
    group = Fdisk::MakeWise<LdmDgAccess>("Dg0", machine.DriverLink());
    for (size_t i = 0; i < count; ++i) {
      const uint32_t id = machine.AddDevice(sectors, 512);
      const WiseObject<LdmDisk> disk = machine.Disk(id);
      char guid[40];
      std::snprintf(guid, sizeof guid, "%08x-2222-4333-8444-0000000000%02x", 0x20 * static_cast<unsigned>(i + 1),
                    static_cast<unsigned>(i));
      std::strcpy(disk->diskId, guid);
      disk->kind = LdmDisk::kDynamic;
      disk->logicalStart = kLogicalStart;
      disk->logicalSize = sectors - 2 * kLogicalStart;
      group->AddDisk(disk);
      machine.driver->AddDisk(disk);
      const WiseObject<LdmRecord> record = group->NewDiskRecord(guid);
      disk->diskRecordId = record->GetRid();
      disks.push_back(disk);
      records.push_back(record);
    }
  }

  // A volume of `layout` whose plexes hold the pieces given; its size the
  // capacity of its extents.
  WiseObject<LdmRecord> Volume(LdmVolType layout, uint64_t stripe, const std::vector<std::vector<Piece>>& plexes) {
    const uint8_t fresh[16] = {};
    const WiseObject<LdmRecord> v = group->NewVolumeRecord(layout, 0, 7, fresh);
    for (const std::vector<Piece>& pieces : plexes) {
      std::set<uint32_t> columns;
      for (const Piece& p : pieces) columns.insert(p.column);
      const WiseObject<LdmRecord> plex =
          group->NewPlexRecord(v, layout, stripe, static_cast<uint32_t>(columns.size()));
      for (const Piece& p : pieces) group->NewSubDiskRecord(records.at(p.disk), plex, p.start, p.size, p.offset, p.column);
    }
    LdmDgAccess::RecountVolume(v);
    v->Data().volume.size = group->GetVolumeCapacity(v);
    for (const WiseObject<LdmDisk>& d : disks) d->UpdateFreeSpaces();
    return v;
  }

  size_t DiskIndex(uint64_t rid) const {
    for (size_t i = 0; i < disks.size(); ++i)
      if (records[i]->GetRid() == rid) return i;
    return disks.size();
  }

  // "c<column> @<offset> +<size> d<disk>:<start>" of every sub-disk.
  std::multiset<std::string> Pieces(const WiseObject<LdmRecord>& volume, bool withStart = true) const {
    std::multiset<std::string> out;
    for (WiseObject<LdmRecord> p = volume->GetFirstChild(); p; p = p->GetNextSibling())
      for (WiseObject<LdmRecord> s = p->GetFirstChild(); s; s = s->GetNextSibling()) {
        const LdmRecordData::SubDisk& sd = s->Data().subDisk;
        std::string text = "c" + std::to_string(sd.column) + " @" + std::to_string(sd.volumeOffset) + " +" +
                           std::to_string(sd.size) + " d" + std::to_string(DiskIndex(sd.diskRid));
        if (withStart) text += ":" + std::to_string(sd.diskStart);
        out.insert(text);
      }
    return out;
  }

  MemoryDisk& Device(size_t disk) { return *machine.devices.at(disk); }

  Machine machine;
  uint64_t sectors;
  WiseObject<LdmDgAccess> group;
  std::vector<WiseObject<LdmDisk>> disks;
  std::vector<WiseObject<LdmRecord>> records;
};

}  // namespace LdmRig
