#pragma once
// Builds ReFS volumes from the record layouts alone, for tests and fuzz
// seeds (Linux has no tool that makes one): the boot sector with its 16-bit
// checksum and its copy in the last sector, the superblock pair at page
// count - 3 and - 2, two checkpoints, an object table, one
// volume-information object per checkpoint, and a two-level allocator tree
// whose usage bitmaps mark the metadata clusters, the superblocks' cluster
// and a seeded choice of data clusters. Every page is sealed with its CRC-64
// in the reference that names it. It shares no code with the processor.
#include <boost/crc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace RefsImage {

using Crc64 = boost::crc_optimal<64, 0xAD93D23594C93659ULL, ~0ULL, ~0ULL, true, true>;

inline uint64_t Crc(const uint8_t* data, size_t length) {
  Crc64 crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kPage = 16384;

// Pages of the generated metadata; clusters 0 to 11 hold them.
enum PageSlot : uint32_t {
  kCheckpoint0,
  kCheckpoint1,
  kObjects0,
  kObjects1,
  kInformation0,
  kInformation1,
  kAllocatorRoot,
  kAllocatorLeaf0,
  kAllocatorLeaf1,
  kSpare,
  kSuperblock0,
  kSuperblock1,
  kSlots
};

struct Patch {
  uint32_t slot;
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

struct Spec {
  uint64_t bytes = 512 * kMiB;  // the boot sector's size
  uint32_t sectorSize = 512;
  uint32_t clusterBytes = 65536;
  uint64_t serial = 0x1122334455667788ull;
  // The label each checkpoint's volume-information object holds.
  std::u16string labels[2] = {u"older", u"Corvane ReFS"};
  bool withLabel = true;
  bool withVolumeInformation = true;
  uint64_t sequence[2] = {41, 42};
  bool damageCheckpoint[2] = {false, false};
  bool damageSuperblock[2] = {false, false};
  bool wrongBootChecksum = false;
  bool rangesOutOfOrder = false;
  bool rangesOverlap = false;
  bool rangeOffCluster = false;
  bool damageAllocatorLeaf = false;
  // The boot sector gives no sectors per cluster.
  bool zeroClusterFactor = false;
  // The allocator root's second child lies past the volume's end.
  bool childPastTheEnd = false;
  // The allocator root's first child is the root itself.
  bool allocatorRootLoops = false;
  uint32_t seed = 1;
  uint32_t usedPercent = 2;
  // Applied to the unsealed pages, so their checksums still hold.
  std::vector<Patch> patches;
};

struct Result {
  uint32_t clusters = 0;
  std::vector<bool> used;
  uint32_t usedCount = 0;
  // A free cluster whose bytes are not zero.
  uint32_t strayCluster = 0;
  uint64_t pageOf[kSlots] = {};
};

using Sink = std::function<void(uint64_t offset, const uint8_t* data, size_t length)>;

namespace detail {

inline void Le16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Record {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  uint16_t flags = 0;
  // The value begins with the key (allocator records).
  bool keyInValue = false;
};

inline std::vector<uint8_t> Key64(uint64_t a) {
  std::vector<uint8_t> k(8);
  Le64(k.data(), a);
  return k;
}
inline std::vector<uint8_t> Key128(uint64_t a, uint64_t b) {
  std::vector<uint8_t> k(16);
  Le64(k.data(), a);
  Le64(k.data() + 8, b);
  return k;
}

// A tree page: own number, tree identity, and the node at 48.
// Returns where each record's value lies in the page.
inline std::vector<uint32_t> WriteNode(std::vector<uint8_t>& page, uint64_t number, uint64_t tree,
                                       const std::vector<Record>& records) {
  std::vector<uint32_t> values;
  Le64(&page[0], number);
  Le64(&page[16], 0);
  Le64(&page[24], tree);
  uint8_t* node = &page[48];
  const uint32_t h = 32;
  Le32(node, h);
  uint8_t* header = node + h;
  const uint32_t e = 40;
  uint32_t at = e;
  std::vector<uint32_t> offsets;
  for (const Record& r : records) {
    offsets.push_back(at);
    uint8_t* entry = header + at;
    uint32_t keyOffset = 16, valueOffset;
    if (r.keyInValue) {
      valueOffset = 16;
    } else {
      valueOffset = (16 + static_cast<uint32_t>(r.key.size()) + 7) & ~7u;
    }
    uint32_t length = valueOffset + static_cast<uint32_t>(r.value.size());
    if (!r.keyInValue) std::memcpy(entry + keyOffset, r.key.data(), r.key.size());
    std::memcpy(entry + valueOffset, r.value.data(), r.value.size());
    values.push_back(static_cast<uint32_t>(entry + valueOffset - page.data()));
    length = (length + 7) & ~7u;
    Le32(entry + 0, length);
    Le16(entry + 4, static_cast<uint16_t>(keyOffset));
    Le16(entry + 6, static_cast<uint16_t>(r.key.size()));
    Le16(entry + 8, r.flags);
    Le16(entry + 10, static_cast<uint16_t>(valueOffset));
    Le32(entry + 12, static_cast<uint32_t>(r.value.size()));
    at += length;
  }
  const uint32_t x = at;
  const uint32_t a = (x + 7) & ~7u;
  for (size_t i = 0; i < offsets.size(); ++i) Le32(header + a + 4 * i, offsets[i]);
  const uint32_t total = a + 4 * static_cast<uint32_t>(offsets.size());
  Le32(header + 0, e);
  Le32(header + 4, x);
  Le32(header + 16, a);
  Le32(header + 20, static_cast<uint32_t>(offsets.size()));
  Le32(header + 24, total);
  return values;
}

// Sets the 8 bytes at `free` so that the page's CRC-64 becomes `wanted`:
// the CRC is affine in those bits and their map is invertible.
inline void ForceCrc(std::vector<uint8_t>& page, uint32_t free, uint64_t wanted) {
  auto crcWith = [&](uint64_t f) {
    Le64(&page[free], f);
    return Crc(page.data(), page.size());
  };
  const uint64_t base = crcWith(0);
  uint64_t column[64];
  for (int i = 0; i < 64; ++i) column[i] = crcWith(1ull << i) ^ base;
  // Solve sum of column[i] * f_i = wanted ^ base by elimination.
  uint64_t rows[64];
  uint64_t target = wanted ^ base;
  for (int r = 0; r < 64; ++r) {
    rows[r] = 0;
    for (int i = 0; i < 64; ++i) rows[r] |= ((column[i] >> r) & 1) << i;
  }
  uint64_t rhs = target;
  int pivotRow[64];
  int rank = 0;
  for (int col = 0; col < 64; ++col) {
    int pick = -1;
    for (int r = rank; r < 64; ++r)
      if ((rows[r] >> col) & 1) {
        pick = r;
        break;
      }
    if (pick < 0) continue;
    std::swap(rows[pick], rows[rank]);
    const uint64_t a = (rhs >> pick) & 1, b = (rhs >> rank) & 1;
    rhs = (rhs & ~((1ull << pick) | (1ull << rank))) | (a << rank) | (b << pick);
    for (int r = 0; r < 64; ++r)
      if (r != rank && ((rows[r] >> col) & 1)) {
        rows[r] ^= rows[rank];
        rhs ^= ((rhs >> rank) & 1) << r;
      }
    pivotRow[rank++] = col;
  }
  uint64_t f = 0;
  for (int r = 0; r < rank; ++r) f |= ((rhs >> r) & 1) << pivotRow[r];
  if (crcWith(f) != wanted) throw std::logic_error("no bytes give the wanted checksum");
}

// The 24-byte reference of a sealed page.
inline std::vector<uint8_t> Reference(const std::vector<uint8_t>& page, uint64_t number) {
  std::vector<uint8_t> r(24);
  Le64(&r[0], number);
  Le32(&r[8], 0x08020000);
  Le32(&r[12], 8);
  Le64(&r[16], Crc(page.data(), page.size()));
  return r;
}

// Writes the page's own reference at `offset`, its CRC taken with those
// bytes zero.
inline void SealSelf(std::vector<uint8_t>& page, uint64_t number, uint32_t offset) {
  std::memset(&page[offset], 0, 24);
  const std::vector<uint8_t> r = Reference(page, number);
  std::memcpy(&page[offset], r.data(), 24);
}

}  // namespace detail

inline Result Generate(const Spec& spec, const Sink& sink) {
  using namespace detail;
  Result out;
  const uint64_t sectors = spec.bytes / spec.sectorSize;
  out.clusters = static_cast<uint32_t>(spec.bytes / spec.clusterBytes);
  const uint64_t pages = static_cast<uint64_t>(out.clusters) * 4;

  // Sector 0 and its copy at the end.
  std::vector<uint8_t> boot(spec.sectorSize, 0);
  std::memcpy(&boot[3], "ReFS\0\0\0\0", 8);
  std::memcpy(&boot[16], "FSRS", 4);
  const uint16_t covered = 88;
  Le16(&boot[20], covered);
  Le64(&boot[24], sectors);
  Le32(&boot[32], spec.sectorSize);
  Le32(&boot[36], spec.zeroClusterFactor ? 0 : spec.clusterBytes / spec.sectorSize);
  boot[40] = 3;
  boot[41] = 4;
  Le64(&boot[56], spec.serial);
  uint16_t sum = 0;
  for (uint32_t i = 3; i < covered; ++i) {
    if (i == 22 || i == 23) continue;
    sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + boot[i]);
  }
  Le16(&boot[22], static_cast<uint16_t>(spec.wrongBootChecksum ? sum ^ 1 : sum));
  sink(0, boot.data(), boot.size());
  sink((sectors - 1) * spec.sectorSize, boot.data(), boot.size());
  if (spec.clusterBytes != 65536 || out.clusters < 16) return out;

  for (uint32_t s = 0; s < kSuperblock0; ++s) out.pageOf[s] = 8 + 4 * s;
  out.pageOf[kSuperblock0] = pages - 3;
  out.pageOf[kSuperblock1] = pages - 2;
  std::vector<std::vector<uint8_t>> page(kSlots, std::vector<uint8_t>(kPage, 0));
  auto applyPatches = [&](uint32_t slot) {
    for (const Patch& p : spec.patches) {
      if (p.slot != slot || p.offset >= kPage) continue;
      const size_t n = std::min<size_t>(p.bytes.size(), kPage - p.offset);
      std::memcpy(&page[slot][p.offset], p.bytes.data(), n);
    }
  };

  // Used clusters: the metadata, the superblocks' cluster, a seeded share
  // of the rest.
  out.used.assign(out.clusters, false);
  for (uint32_t c = 0; c < 12; ++c) out.used[c] = true;
  out.used[out.clusters - 1] = true;
  std::mt19937 random(spec.seed);
  for (uint32_t c = 12; c + 1 < out.clusters; ++c)
    if (random() % 100 < spec.usedPercent) out.used[c] = true;
  for (uint32_t c = 12; c + 1 < out.clusters; ++c)
    if (!out.used[c]) {
      out.strayCluster = c;
      break;
    }
  for (bool u : out.used) out.usedCount += u;

  // The spare page: referenced, never read as a tree.
  Le64(&page[kSpare][0], out.pageOf[kSpare]);

  // Allocator leaves: ranges of 1024 clusters, split over two leaves.
  const uint32_t rangeClusters = 1024;
  std::vector<Record> ranges;
  for (uint32_t first = 0; first < out.clusters; first += rangeClusters) {
    const uint32_t n = std::min(rangeClusters, out.clusters - first);
    std::vector<uint8_t> value(64 + rangeClusters / 8, 0);
    Le64(&value[0], static_cast<uint64_t>(first) * 4);
    Le64(&value[8], static_cast<uint64_t>(n) * 4);
    Le32(&value[24], 2);
    Le32(&value[48], 64);
    Le32(&value[52], rangeClusters / 8);
    for (uint32_t i = 0; i < n; ++i)
      if (out.used[first + i]) value[64 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    Record r;
    r.key.assign(value.begin(), value.begin() + 16);
    r.value = value;
    r.keyInValue = true;
    ranges.push_back(r);
  }
  auto rewriteKey = [](Record& r) { r.key.assign(r.value.begin(), r.value.begin() + 16); };
  if (spec.rangesOutOfOrder) std::swap(ranges[0], ranges[1]);
  if (spec.rangesOverlap) {
    Le64(&ranges[1].value[0], static_cast<uint64_t>(rangeClusters) * 4 - 4);
    rewriteKey(ranges[1]);
  }
  if (spec.rangeOffCluster) {
    Le64(&ranges[1].value[0], static_cast<uint64_t>(rangeClusters) * 4 + 2);
    rewriteKey(ranges[1]);
  }
  const size_t half = (ranges.size() + 1) / 2;
  const std::vector<Record> leaf0(ranges.begin(), ranges.begin() + half);
  const std::vector<Record> leaf1(ranges.begin() + half, ranges.end());
  WriteNode(page[kAllocatorLeaf0], out.pageOf[kAllocatorLeaf0], 13, leaf0);
  WriteNode(page[kAllocatorLeaf1], out.pageOf[kAllocatorLeaf1], 13, leaf1);
  applyPatches(kAllocatorLeaf0);
  applyPatches(kAllocatorLeaf1);
  std::vector<Record> children;
  for (const uint32_t slot : {kAllocatorLeaf0, kAllocatorLeaf1}) {
    Record r;
    r.key = Key128(slot == kAllocatorLeaf0 ? 0 : static_cast<uint64_t>(half) * rangeClusters * 4, 0);
    r.value = Reference(page[slot], out.pageOf[slot]);
    r.flags = 2;
    children.push_back(r);
  }
  if (spec.childPastTheEnd) Le64(&children[1].value[0], pages + 64);
  if (spec.allocatorRootLoops) {
    // A reference to the page itself whose checksum the page then takes.
    const uint64_t forced = 0x0123456789ABCDEFull;
    Record self = children[0];
    Le64(&self.value[0], out.pageOf[kAllocatorRoot]);
    Le64(&self.value[16], forced);
    children[0] = self;
    WriteNode(page[kAllocatorRoot], out.pageOf[kAllocatorRoot], 13, children);
    ForceCrc(page[kAllocatorRoot], 16000, forced);
  } else {
    WriteNode(page[kAllocatorRoot], out.pageOf[kAllocatorRoot], 13, children);
  }
  applyPatches(kAllocatorRoot);
  applyPatches(kSpare);
  const std::vector<uint8_t> spareReference = Reference(page[kSpare], out.pageOf[kSpare]);

  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t information = i == 0 ? kInformation0 : kInformation1;
    std::vector<Record> records;
    Record first;
    first.key = Key64(0x100);
    first.value = Key64(0x0102030405060708ull);
    records.push_back(first);
    if (spec.withLabel) {
      Record label;
      label.key = Key64(0x510);
      for (char16_t unit : spec.labels[i]) {
        label.value.push_back(static_cast<uint8_t>(unit));
        label.value.push_back(static_cast<uint8_t>(unit >> 8));
      }
      records.push_back(label);
    }
    Record last;
    last.key = Key64(0x520);
    last.value = {1, 2, 3, 4};
    records.push_back(last);
    WriteNode(page[information], out.pageOf[information], 0x500, records);
    applyPatches(information);

    const uint32_t objects = i == 0 ? kObjects0 : kObjects1;
    std::vector<Record> table;
    for (const uint64_t id : {uint64_t(0x100), uint64_t(spec.withVolumeInformation ? 0x500 : 0x501), uint64_t(0x600)}) {
      Record r;
      r.key = Key128(0, id);
      r.value = id == 0x500 ? Reference(page[information], out.pageOf[information]) : spareReference;
      table.push_back(r);
    }
    WriteNode(page[objects], out.pageOf[objects], 2, table);
    applyPatches(objects);

    const uint32_t checkpoint = i == 0 ? kCheckpoint0 : kCheckpoint1;
    std::vector<uint8_t>& cp = page[checkpoint];
    Le64(&cp[0], out.pageOf[checkpoint]);
    Le32(&cp[56], 280);
    Le32(&cp[60], 24);
    Le64(&cp[64], spec.sequence[i]);
    Le32(&cp[88], 6);
    const std::vector<uint8_t> tables[6] = {Reference(page[objects], out.pageOf[objects]), spareReference,
                                            Reference(page[kAllocatorRoot], out.pageOf[kAllocatorRoot]),
                                            spareReference, spareReference, spareReference};
    for (uint32_t t = 0; t < 6; ++t) {
      Le32(&cp[92 + 4 * t], 128 + 24 * t);
      std::memcpy(&cp[128 + 24 * t], tables[t].data(), 24);
    }
    applyPatches(checkpoint);
    SealSelf(cp, out.pageOf[checkpoint], 280);
  }

  for (const uint32_t slot : {kSuperblock0, kSuperblock1}) {
    std::vector<uint8_t>& sb = page[slot];
    Le64(&sb[0], out.pageOf[slot]);
    Le32(&sb[80], 208);
    Le32(&sb[84], 2);
    Le32(&sb[88], 176);
    Le32(&sb[92], 24);
    Le64(&sb[208], out.pageOf[kCheckpoint0]);
    Le64(&sb[216], out.pageOf[kCheckpoint1]);
    applyPatches(slot);
    SealSelf(sb, out.pageOf[slot], 176);
  }

  // Damage after sealing: the page no longer matches its reference.
  auto damage = [&](uint32_t slot) { page[slot][1000] ^= 0x5A; };
  for (uint32_t i = 0; i < 2; ++i) {
    if (spec.damageCheckpoint[i]) damage(i == 0 ? kCheckpoint0 : kCheckpoint1);
    if (spec.damageSuperblock[i]) damage(i == 0 ? kSuperblock0 : kSuperblock1);
  }
  if (spec.damageAllocatorLeaf) damage(kAllocatorLeaf1);

  for (uint32_t slot = 0; slot < kSlots; ++slot) sink(out.pageOf[slot] * kPage, page[slot].data(), kPage);

  // Data: the head and tail of every used data cluster, and one stray free
  // cluster that no copy may carry.
  std::vector<uint8_t> data(4096);
  for (uint32_t c = 12; c + 1 < out.clusters; ++c) {
    if (!out.used[c] && c != out.strayCluster) continue;
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    const uint64_t at = static_cast<uint64_t>(c) * spec.clusterBytes;
    sink(at, data.data(), data.size());
    sink(at + spec.clusterBytes - 512, data.data(), 512);
  }
  return out;
}

}  // namespace RefsImage
