#pragma once
// Writes small read-only-volume images for the driver's tests, laid out
// from the on-disk format alone (it shares no code with the driver): boot
// sector, the superblock pair, two checkpoints, the object table, the
// volume-information table with label and upcase table, and a root
// directory holding only its own row. Images are sparse files.
#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace RefsTestImage {

constexpr uint32_t kPage = 16384;
constexpr uint32_t kNodeAt = 0x30;
constexpr uint32_t kNodeLength = kPage - kNodeAt;

inline uint64_t Crc64(const void* data, size_t length) {
  // CRC-64/NVME in its normal (unreflected) polynomial form.
  boost::crc_optimal<64, 0xAD93D23594C93659ULL, ~0ULL, ~0ULL, true, true> crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

inline void Put16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using Bytes = std::vector<uint8_t>;

inline Bytes Le64Key(uint64_t v) {
  Bytes b(8);
  Put64(b.data(), v);
  return b;
}
inline Bytes ObjectIdKey(uint64_t id) {
  Bytes b(16, 0);
  Put64(b.data() + 8, id);
  return b;
}

struct Row {
  Bytes key;
  Bytes value;
  uint16_t flags = 0;
};

inline uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// A node: u32 header offset H, the owner's bytes up to H, the index header,
// rows, then the row-offset array. `length` 0 makes it exactly as long as
// it needs (an embedded table); otherwise it is zero-padded to `length`.
inline Bytes BuildNode(const std::vector<Row>& rows, uint32_t length = 0, uint32_t headerAt = 0x20,
                       const Bytes& ownerHeader = {}) {
  const uint32_t dataStart = 0x20;  // relative to the index header
  Bytes data;
  std::vector<uint32_t> offsets;
  for (const Row& r : rows) {
    const uint32_t keyAt = 16;
    const uint32_t valueAt = keyAt + Align8(static_cast<uint32_t>(r.key.size()));
    const uint32_t rowLength = valueAt + Align8(static_cast<uint32_t>(r.value.size()));
    Bytes row(rowLength, 0);
    Put32(&row[0], rowLength);
    Put16(&row[4], static_cast<uint16_t>(keyAt));
    Put16(&row[6], static_cast<uint16_t>(r.key.size()));
    Put16(&row[8], r.flags);
    Put16(&row[10], static_cast<uint16_t>(valueAt));
    Put32(&row[12], static_cast<uint32_t>(r.value.size()));
    std::memcpy(&row[keyAt], r.key.data(), r.key.size());
    if (!r.value.empty()) std::memcpy(&row[valueAt], r.value.data(), r.value.size());
    offsets.push_back(dataStart + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), row.begin(), row.end());
  }
  const uint32_t dataEnd = dataStart + static_cast<uint32_t>(data.size());
  const uint32_t arrayAt = Align8(dataEnd);
  const uint32_t arrayEnd = arrayAt + 4 * static_cast<uint32_t>(rows.size());
  const uint32_t need = headerAt + arrayEnd;
  if (length == 0) length = need;
  if (need > length || ownerHeader.size() + 4 > headerAt) throw std::logic_error("node does not fit");
  Bytes node(length, 0);
  Put32(&node[0], headerAt);
  if (!ownerHeader.empty()) std::memcpy(&node[4], ownerHeader.data(), ownerHeader.size());
  uint8_t* h = &node[headerAt];
  Put32(h + 0, dataStart);
  Put32(h + 4, dataEnd);
  Put32(h + 16, arrayAt);
  Put32(h + 20, static_cast<uint32_t>(rows.size()));
  Put32(h + 24, arrayEnd);
  if (!data.empty()) std::memcpy(h + dataStart, data.data(), data.size());
  for (size_t i = 0; i < offsets.size(); ++i) Put32(h + arrayAt + 4 * i, offsets[i]);
  return node;
}

struct Options {
  uint32_t sectorSize = 512;
  uint64_t volumeBytes = 512ull << 20;
  // Sectors the boot sector claims; 0 takes the whole volume.
  uint64_t claimedSectors = 0;
  uint32_t checkedLength = 0x58;
  uint8_t majorVersion = 1;
  bool hasLabel = true;
  std::u16string label = u"GenVolume";
  // The second checkpoint names a second object table whose label is this.
  std::u16string secondLabel = u"Second";
  uint64_t firstSequence = 7;
  uint64_t secondSequence = 6;
  uint64_t upcasePage = 0x40;
  uint32_t upcaseChecksumKind = 0x08020001;
  uint32_t upcaseChecksumBytes = 64;
  // Index levels put above the first object table's leaf, each a page of
  // one index row naming the level below.
  uint32_t objectTableLevels = 0;
  // Called on each metadata page (by number) before its checksum is taken.
  std::function<void(uint64_t page, Bytes& bytes)> tweak;
};

// Page numbers the generator uses.
constexpr uint64_t kCheckpointA = 0x20, kCheckpointB = 0x21;
constexpr uint64_t kObjectTableA = 0x30, kVolumeInfoA = 0x31, kRootA = 0x32;
constexpr uint64_t kObjectTableB = 0x33, kVolumeInfoB = 0x34;
constexpr uint64_t kIndexLevelsFrom = 0x100;

class Generator {
 public:
  explicit Generator(Options o) : o_(std::move(o)) { n_ = o_.volumeBytes / kPage; }

  uint64_t PageCount() const { return n_; }
  const Options& Opts() const { return o_; }

  // The upcase table written: ASCII and Latin-1 letters fold to upper case.
  static uint16_t Upcase(uint16_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint16_t>(c - 32);
    return c;
  }

  // Every written byte run of the image, by byte offset: the boot sector
  // and the pages; the rest of the volume is zero.
  std::vector<std::pair<uint64_t, Bytes>> Pieces() {
    pages_.clear();
    BuildUpcase();
    const Bytes refA = PageRef(BuildObjectTable(kObjectTableA, kVolumeInfoA, o_.label, o_.hasLabel, o_.objectTableLevels));
    const Bytes refB = PageRef(BuildObjectTable(kObjectTableB, kVolumeInfoB, o_.secondLabel, true, 0));
    BuildCheckpoint(kCheckpointA, o_.firstSequence, refA);
    BuildCheckpoint(kCheckpointB, o_.secondSequence, refB);
    BuildSuperblock(n_ - 3);
    BuildSuperblock(n_ - 2);
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    pieces.emplace_back(0, BootSector());
    for (const auto& p : pages_) pieces.emplace_back(p.first * kPage, p.second);
    return pieces;
  }

  void Write(const std::string& path) {
    const auto pieces = Pieces();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    bool ok = ftruncate(fd, static_cast<off_t>(o_.volumeBytes)) == 0;
    for (const auto& p : pieces)
      ok = ok && pwrite(fd, p.second.data(), p.second.size(), static_cast<off_t>(p.first)) ==
                     static_cast<ssize_t>(p.second.size());
    ok = close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
  }

  Bytes BootSector() const {
    Bytes b(o_.sectorSize, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(&b[3], "ReFS", 4);
    std::memcpy(&b[0x10], "FSRS", 4);
    Put16(&b[0x14], static_cast<uint16_t>(o_.checkedLength));
    Put64(&b[0x18], o_.claimedSectors ? o_.claimedSectors : o_.volumeBytes / o_.sectorSize);
    Put32(&b[0x20], o_.sectorSize);
    Put32(&b[0x24], 65536 / o_.sectorSize);
    b[0x28] = o_.majorVersion;
    b[0x29] = 2;
    Put16(&b[0x16], BootChecksum(b.data(), std::min<uint32_t>(o_.checkedLength, o_.sectorSize)));
    return b;
  }

  static uint16_t BootChecksum(const uint8_t* b, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 3; i < length; ++i) {
      if (i == 0x16 || i == 0x17) continue;
      sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + b[i]);
    }
    return sum;
  }

 private:
  Bytes& NewPage(uint64_t number, uint64_t objectId) {
    Bytes& p = pages_[number];
    p.assign(kPage, 0);
    Put64(&p[0], number);
    Put64(&p[0x18], objectId);
    return p;
  }

  // Finishes a table page and answers its 24-byte reference.
  uint64_t Seal(uint64_t number) {
    if (o_.tweak) o_.tweak(number, pages_[number]);
    return number;
  }
  Bytes PageRef(uint64_t number) const {
    Bytes r(24, 0);
    Put64(&r[0], number);
    Put32(&r[8], 0x08020000);
    Put32(&r[12], 8);
    Put64(&r[16], Crc64(pages_.at(number).data(), kPage));
    return r;
  }

  uint64_t TablePage(uint64_t number, uint64_t objectId, const std::vector<Row>& rows) {
    Bytes& p = NewPage(number, objectId);
    const Bytes node = BuildNode(rows, kNodeLength);
    std::memcpy(&p[kNodeAt], node.data(), node.size());
    return Seal(number);
  }

  void BuildUpcase() {
    Bytes table(8 * kPage);
    for (uint32_t c = 0; c < 65536; ++c) Put16(&table[2 * c], Upcase(static_cast<uint16_t>(c)));
    for (uint32_t i = 0; i < 8; ++i) {
      Bytes& p = pages_[o_.upcasePage + i];
      p.assign(table.begin() + i * kPage, table.begin() + (i + 1) * kPage);
    }
  }

  uint64_t BuildObjectTable(uint64_t tablePage, uint64_t infoPage, const std::u16string& label, bool hasLabel,
                            uint32_t levels) {
    std::vector<Row> info;
    if (hasLabel) {
      Bytes v(label.size() * 2);
      for (size_t i = 0; i < label.size(); ++i) Put16(&v[2 * i], static_cast<uint16_t>(label[i]));
      info.push_back({Le64Key(0x510), v});
    }
    Bytes upcaseInfo(96, 0);
    Put64(&upcaseInfo[8], 8);
    Put64(&upcaseInfo[16], o_.upcasePage);
    Put32(&upcaseInfo[24], o_.upcaseChecksumKind);
    Put32(&upcaseInfo[28], o_.upcaseChecksumBytes);
    for (uint32_t i = 0; i < 8; ++i) {
      const auto it = pages_.find(o_.upcasePage + i);
      Put64(&upcaseInfo[32 + 8 * i], it == pages_.end() ? 0 : Crc64(it->second.data(), kPage));
    }
    info.push_back({Le64Key(0x530), BuildNode({{ObjectIdKey(8), upcaseInfo}}, 0, 0x10)});
    const Bytes infoRef = PageRef(TablePage(infoPage, 0x500, info));

    // The root: its own row only, an empty embedded table.
    Bytes selfKey(4, 0);
    Put16(&selfKey[0], 0x10);
    const Bytes rootRef = PageRef(TablePage(kRootA, 0x600, {{selfKey, BuildNode({}, 0, 0x10)}}));

    Bytes infoValue = infoRef, rootValue = rootRef;
    infoValue.resize(32, 0);
    rootValue.resize(32, 0);
    uint64_t top = TablePage(tablePage, 2, {{ObjectIdKey(0x500), infoValue}, {ObjectIdKey(0x600), rootValue}});
    for (uint32_t l = 0; l < levels; ++l) {
      const uint64_t number = kIndexLevelsFrom + tablePage * 64 + l;
      top = TablePage(number, 2, {{ObjectIdKey(0x600), PageRef(top), 0x0002}});
    }
    return top;
  }

  void BuildCheckpoint(uint64_t number, uint64_t sequence, const Bytes& objectTableRef) {
    Bytes& p = NewPage(number, 0);
    Put64(&p[0x18], 0);
    const uint32_t selfAt = 0x60, rootsAt = 0x80;
    Put32(&p[0x38], selfAt);
    Put32(&p[0x3C], 24);
    Put64(&p[0x40], sequence);
    Put32(&p[0x58], 6);
    Put32(&p[0x5C], rootsAt);
    std::memcpy(&p[rootsAt], objectTableRef.data(), 24);
    SealSelf(number, selfAt);
  }

  void BuildSuperblock(uint64_t number) {
    Bytes& p = NewPage(number, 0);
    Put64(&p[0x18], 0);
    const uint32_t listAt = 0xA0, selfAt = 0xB0;
    Put32(&p[0x50], listAt);
    Put32(&p[0x54], 2);
    Put32(&p[0x58], selfAt);
    Put32(&p[0x5C], 24);
    Put64(&p[listAt], kCheckpointA);
    Put64(&p[listAt + 8], kCheckpointB);
    SealSelf(number, selfAt);
  }

  void SealSelf(uint64_t number, uint32_t selfAt) {
    Bytes& p = pages_[number];
    if (o_.tweak) o_.tweak(number, p);
    std::memset(&p[selfAt], 0, 24);
    const uint64_t crc = Crc64(p.data(), kPage);
    Put64(&p[selfAt], number);
    Put32(&p[selfAt + 8], 0x08020000);
    Put32(&p[selfAt + 12], 8);
    Put64(&p[selfAt + 16], crc);
  }

  Options o_;
  uint64_t n_;
  std::map<uint64_t, Bytes> pages_;
};

}  // namespace RefsTestImage
