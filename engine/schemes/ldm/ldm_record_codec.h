#pragma once
// Records of the dynamic-disk database and their VBLK blocks: one record is
// one or more 128-byte fragments sharing a group number; the codec turns a
// decoded record into its fragments and gathered fragments back into it.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/schemes/ldm/ldm_disk.h"

namespace Fdisk {

// Every field starts zero; fields of other kinds stay zero. The layout has
// no padding, so two records compare by their bytes.
struct LdmRecordData {
  enum Kind : uint32_t { kVolume = 1, kPlex = 2, kSubDisk = 3, kDisk = 4, kDiskGroup = 5 };

  struct Volume {
    uint64_t commitId, commitId2, size, spare, number08, number20, number40, number80;
    uint32_t number, flags, plexCount, partitionType, word10;
    char typeText[32];
    char auxText[17];
    char state[14];
    uint8_t typeCode;
    uint8_t guid[16];
    uint8_t bytes01[16];
    char hint[255];
    uint8_t pad[5];
  };
  struct Plex {
    uint64_t commitId, commitId2, parentRid, spare, stripeSize, number20, number80;
    uint32_t flags, subDiskCount, columnCount;
    char state[15];
    uint8_t type;
    uint8_t bytes40[16];
    uint8_t pad[4];
  };
  struct SubDisk {
    uint64_t commitId, diskStart, volumeOffset, size, parentRid, diskRid, number10, number20, number02, number80,
        number80b;
    uint32_t flags, column, number40, pad;
  };
  struct Disk {
    uint64_t commitId;
    uint32_t flags;
    char guidText[64];
    uint8_t guid[16];
    uint8_t guid2[16];
    char altName[255];
    uint8_t pad[5];
  };
  struct DiskGroup {
    uint64_t commitId;
    uint32_t word, number08a, number08b, number20, number01;
    char guidText[64];
    uint8_t guid[16];
    uint8_t guid2[16];
    uint8_t pad[4];
  };

  uint64_t rid;
  uint32_t kind;
  uint32_t flags;
  uint8_t revision;
  char name[32];
  uint8_t pad[7];
  Volume volume;
  Plex plex;
  SubDisk subDisk;
  Disk disk;
  DiskGroup group;

  LdmRecordData() noexcept;
  bool operator==(const LdmRecordData& other) const noexcept;
  bool operator!=(const LdmRecordData& other) const noexcept { return !(*this == other); }
};

class LdmRecordCodec {
 public:
  LdmRecordCodec();
  ~LdmRecordCodec();
  LdmRecordCodec(const LdmRecordCodec&) = delete;
  LdmRecordCodec& operator=(const LdmRecordCodec&) = delete;

  // The fragments in order; bytes 0x00-0x0F of every block stay zero for
  // the packer.
  std::vector<VblkBlock> Encode(const LdmRecordData& record);
  // All gathered fragments of one record, in any order. Elements that run
  // past the last block leave their fields and every later one zero.
  LdmRecordData Decode(const std::vector<VblkBlock>& blocks);

 private:
  struct State;
  State* state_;
};

}  // namespace Fdisk
