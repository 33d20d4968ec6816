#pragma once
// Dynamic-disk databases built byte by byte from the format's tables, on
// memory sector devices, for the reader's tests. Nothing here uses the
// reader's own code: records are laid out with a writer of their own.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace LdmRig {

// Sectors in memory. A run that does not lie on the device is refused and
// remembered; every read and write is counted.
class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(uint64_t sectors, uint32_t sectorSize) : bytes(sectors * sectorSize, 0) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    uint64_t sectors = bytes.size() / sectorSize_;
    if (first > sectors || count > sectors - first) {
      outside = true;
      return Common::Error(1, 0x1234);
    }
    if (op == Fdisk::DiskOp::Read) {
      ++reads;
      if (failReads) return Common::Error(1, 0x4321);
      std::memcpy(buffer, bytes.data() + first * sectorSize_, count * sectorSize_);
    } else if (op == Fdisk::DiskOp::Write) {
      ++writes;
      if (failWrites) return Common::Error(1, 0x4322);
      std::memcpy(bytes.data() + first * sectorSize_, buffer, count * sectorSize_);
    }
    return Common::Error();
  }
  uint8_t* At(uint64_t sector, uint64_t offset = 0) { return bytes.data() + sector * sectorSize_ + offset; }

  std::vector<uint8_t> bytes;
  uint64_t reads = 0, writes = 0;
  bool outside = false, failReads = false, failWrites = false;
};

// One record body, element by element.
struct Body {
  std::vector<uint8_t> b;
  Body& Var(uint64_t v) {
    int n = v == 0 ? 0 : v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : v <= 0xFFFFFFFFull ? 4 : 8;
    b.push_back(static_cast<uint8_t>(n));
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& Str(const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Body& U32(uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& U64(uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& Byte(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Body& Raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
};

using Block = std::vector<uint8_t>;

// The fragments of one record: the first carries 104 body bytes, the others
// 112 each; bytes 0-3 "VBLK", 4-7 left for the sequence number.
inline std::vector<Block> Fragments(uint32_t group, uint8_t flags, uint8_t revision, uint8_t kind, const Body& body) {
  size_t size = body.b.size();
  size_t count = size < 104 ? 1 : 1 + (size - 104) / 112 + 1;
  std::vector<Block> out(count, Block(128, 0));
  size_t at = 0;
  for (size_t f = 0; f < count; ++f) {
    Block& k = out[f];
    std::memcpy(k.data(), "VBLK", 4);
    Common::PutBE32(k.data() + 8, group);
    Common::PutBE16(k.data() + 12, static_cast<uint16_t>(f));
    Common::PutBE16(k.data() + 14, static_cast<uint16_t>(count));
    size_t offset = f == 0 ? 0x18 : 0x10;
    while (offset < 128 && at < size) k[offset++] = body.b[at++];
  }
  out[0][0x12] = flags;
  out[0][0x13] = static_cast<uint8_t>(revision << 4 | kind);
  Common::PutBE32(out[0].data() + 0x14, static_cast<uint32_t>(size));
  return out;
}

// Record bodies of the five kinds with the fields the tests look at.
inline Body VolumeBody(uint64_t rid, const std::string& name, uint64_t size, uint32_t plexes, bool raid5 = false,
                       uint32_t flagsWord = 0x11) {
  Body b;
  b.Var(rid).Str(name).Str(raid5 ? "raid5" : "gen").Str("");
  char state[14] = "ACTIVE";
  b.Raw(state, 14).Byte(raid5 ? 4 : 3).Var(5).U32(flagsWord).Var(plexes).U64(0x20).U64(0x21).Var(size).Var(0);
  return b;
}
inline Body PlexBody(uint64_t rid, const std::string& name, uint8_t type, uint32_t subDisks, uint64_t volume) {
  Body b;
  b.Var(rid).Str(name).Str("ACTIVE").Byte(type).U32(0).Var(subDisks).U64(0x22).U64(0).Var(volume).Var(0);
  return b;
}
inline Body SubDiskBody(uint64_t rid, const std::string& name, uint64_t start, uint64_t offset, uint64_t size,
                        uint64_t plex, uint64_t disk) {
  Body b;
  b.Var(rid).Str(name).U32(0).U64(0x24).U64(start).U64(offset).Var(size).Var(plex).Var(disk);
  return b;
}
inline Body DiskBody(uint64_t rid, const std::string& name, const std::string& guidText) {
  Body b;
  b.Var(rid).Str(name).Str(guidText).Str("").U32(0).U64(0x26);
  return b;
}
inline Body GroupBody(uint64_t rid, const std::string& name, const std::string& guidText) {
  Body b;
  b.Var(rid).Str(name).Str(guidText).U32(0).U64(0x28).Var(0xFFFFFFFF).Var(0xFFFFFFFF);
  return b;
}

// The copy of one group's database on one disk, laid out as a new database
// of the format's geometry: region of 2048 (512-byte) or 256 (4096-byte)
// sectors at the end of the disk.
struct Database {
  uint32_t sectorSize = 512;
  uint64_t diskSectors = 0;
  std::string diskId, hostId = "3f1c2a44-9b0e-4d6f-8a21-55c0e7d1b2a9", groupId, groupName = "TestDg0";
  uint16_t privMinor = 11, vmdbMinor = 10, consistent = 1;
  uint64_t privTime = 100, vmdbTime = 200, commitId = 0x30, tocSequence = 5;
  uint32_t blockCount = 5924;
  bool fourTocs = false;
  uint32_t counts[4] = {1, 1, 1, 1};
  std::vector<std::vector<Block>> records;

  bool Big() const { return sectorSize == 4096; }
  uint64_t DbSize() const { return Big() ? 256 : 2048; }
  uint64_t DbStart() const { return diskSectors - DbSize(); }
  uint64_t Pair1() const { return Big() ? 0 : 2; }
  uint64_t Pair2() const { return Big() ? 254 : 2045; }
  uint64_t VmdbRel() const { return Big() ? 2 : 17; }
  uint64_t LogRel() const { return Big() ? 188 : 1498; }

  void WritePrivhead(MemoryDisk& disk, uint64_t sector) const {
    uint8_t* h = disk.At(sector);
    std::memset(h, 0, 512);
    std::memcpy(h, "PRIVHEAD", 8);
    Common::PutBE16(h + 0x0C, 2);
    Common::PutBE16(h + 0x0E, privMinor);
    Common::PutBE64(h + 0x10, privTime);
    Common::PutBE64(h + 0x18, 1);
    Common::PutBE64(h + 0x20, DbSize() - 1);
    Common::PutBE64(h + 0x28, Big() ? 232 : 1856);
    std::memcpy(h + 0x30, diskId.data(), diskId.size());
    std::memcpy(h + 0x70, hostId.data(), hostId.size());
    std::memcpy(h + 0xB0, groupId.data(), groupId.size());
    std::memcpy(h + 0xF0, groupName.data(), groupName.size());
    Common::PutBE32(h + 0x10F, sectorSize);
    Common::PutBE64(h + 0x11B, Big() ? 256 : 2048);
    Common::PutBE64(h + 0x123, DbStart() - (Big() ? 256 : 2048));
    Common::PutBE64(h + 0x12B, DbStart());
    Common::PutBE64(h + 0x133, DbSize());
    Common::PutBE64(h + 0x13B, Pair1());
    Common::PutBE64(h + 0x143, Pair2());
  }

  void WriteToc(MemoryDisk& disk, uint64_t rel) const {
    uint8_t* t = disk.At(DbStart() + rel);
    std::memset(t, 0, 512);
    std::memcpy(t, "TOCBLOCK", 8);
    Common::PutBE64(t + 0x0C, tocSequence);
    std::memcpy(t + 0x24, "config", 6);
    Common::PutBE64(t + 0x24 + 10, VmdbRel());
    Common::PutBE64(t + 0x24 + 18, Big() ? 186 : 1481);
    std::memcpy(t + 0x46, "log", 3);
    Common::PutBE64(t + 0x46 + 10, LogRel());
    Common::PutBE64(t + 0x46 + 18, Big() ? 28 : 224);
  }

  // Byte offset of block k of the area from the start of the VMDB sector.
  uint64_t BlockByte(uint32_t k) const { return 512 + 128ull * k; }

  void WriteTo(MemoryDisk& disk) const {
    // Two copies as a conversion writes them, or all four places the
    // reader looks at; with 4096-byte sectors the fourth place is the last
    // private header's.
    WriteToc(disk, Pair1());
    WriteToc(disk, Pair2());
    if (fourTocs) {
      WriteToc(disk, Pair1() + 1);
      WriteToc(disk, Pair2() + 1);
    }
    WritePrivhead(disk, 6);
    WritePrivhead(disk, DbStart() + DbSize() - 1);
    WritePrivhead(disk, DbStart() + (Big() ? 232 : 1856));
    uint64_t vmdbSector = DbStart() + VmdbRel();
    uint8_t* v = disk.At(vmdbSector);
    std::memset(v, 0, 512);
    std::memcpy(v, "VMDB", 4);
    Common::PutBE32(v + 4, blockCount);
    Common::PutBE32(v + 8, 128);
    Common::PutBE32(v + 12, 512);
    Common::PutBE16(v + 0x10, consistent);
    Common::PutBE16(v + 0x12, 4);
    Common::PutBE16(v + 0x14, vmdbMinor);
    std::memcpy(v + 0x16, groupName.data(), groupName.size());
    std::memcpy(v + 0x35, groupId.data(), groupId.size());
    Common::PutBE64(v + 0x75, commitId);
    Common::PutBE64(v + 0x7D, commitId);
    for (int i = 0; i < 4; ++i) {
      Common::PutBE32(v + 0x85 + 4 * i, counts[i]);
      Common::PutBE32(v + 0xA1 + 4 * i, counts[i]);
    }
    Common::PutBE64(v + 0xBD, vmdbTime);
    // Every slot of the area carries its magic and number; records fill the
    // first ones.
    // A hostile count writes only what fits the database region.
    uint64_t fits = (DbSize() - VmdbRel()) * sectorSize / 128 - 4;
    uint64_t n = blockCount < 4 ? 0 : blockCount - 4;
    if (n > fits) n = fits;
    uint32_t k = 0;
    for (const std::vector<Block>& record : records) {
      for (const Block& block : record) {
        uint8_t* at = disk.At(vmdbSector, BlockByte(k));
        std::memcpy(at, block.data(), 128);
        Common::PutBE32(at + 4, k + 4);
        ++k;
      }
    }
    for (; k < n; ++k) {
      uint8_t* at = disk.At(vmdbSector, BlockByte(k));
      std::memset(at, 0, 128);
      std::memcpy(at, "VBLK", 4);
      Common::PutBE32(at + 4, k + 4);
    }
    uint64_t logSector = DbStart() + LogRel();
    for (int i = 0; i < 2; ++i) {
      uint8_t* l = Big() ? disk.At(logSector, 512 * i) : disk.At(logSector + i);
      std::memcpy(l, "KLOG", 4);
      Common::PutBE64(l + 4, 0x404);
      Common::PutBE32(l + 0x10, 2);
      Common::PutBE32(l + 0x14, i);
      l[0x18] = 3;
    }
  }
};

}  // namespace LdmRig
