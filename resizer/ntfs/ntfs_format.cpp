#include "resizer/ntfs/ntfs_format.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_boot_code.h"
#include "resizer/ntfs/ntfs_parameters.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {
namespace ntfs {

using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

namespace {

constexpr uint32_t kUpcaseBytes = 131072;
constexpr uint32_t kAttrDefBytes = 36000;
constexpr uint32_t kAttrDefRecordBytes = 160;
constexpr uint32_t kChunkBytes = 4u << 20;
constexpr uint32_t kRecordUsaOffset = 42;
constexpr uint32_t kIndexUsaOffset = 40;
constexpr uint32_t kRootRecord = record::kRoot;
constexpr uint32_t kNamedSystemRecords = 11;
constexpr uint32_t kHiddenSystem = 6;
constexpr uint32_t kDirectoryIndex = 0x10000000u;

uint32_t RoundUp8(uint32_t n) { return (n + 7) & ~7u; }

uint32_t CeilDiv(uint64_t n, uint64_t d) { return static_cast<uint32_t>((n + d - 1) / d); }

// Security identifiers and descriptors of the system files.
struct Sid {
  uint8_t authority;
  uint32_t sub[2];
  uint8_t count;
};
constexpr Sid kLocalSystem = {5, {18, 0}, 1};
constexpr Sid kAdministrators = {5, {32, 544}, 2};
constexpr Sid kEveryone = {1, {0, 0}, 1};

uint32_t SidBytes(const Sid& sid) { return 8 + 4u * sid.count; }

uint32_t PutSid(uint8_t* p, const Sid& sid) {
  p[0] = 1;
  p[1] = sid.count;
  std::memset(p + 2, 0, 6);
  p[7] = sid.authority;  // the 48-bit authority is big-endian
  for (uint32_t i = 0; i < sid.count; ++i) PutLE32(p + 8 + 4 * i, sid.sub[i]);
  return SidBytes(sid);
}

struct Ace {
  const Sid* sid;
  uint32_t mask;
  uint8_t flags;
};

std::vector<uint8_t> BuildDescriptor(const Ace* aces, uint32_t count) {
  constexpr uint32_t kHeader = 20;
  constexpr uint32_t kAclHeader = 8;
  uint32_t aclBytes = kAclHeader;
  for (uint32_t i = 0; i < count; ++i) aclBytes += 8 + SidBytes(*aces[i].sid);
  const uint32_t owner = kHeader + aclBytes;
  const uint32_t group = owner + SidBytes(kAdministrators);
  std::vector<uint8_t> d(group + SidBytes(kAdministrators), 0);
  d[0] = 1;
  PutLE16(&d[2], 0x8004);  // self-relative, discretionary list present
  PutLE32(&d[4], owner);
  PutLE32(&d[8], group);
  PutLE32(&d[16], kHeader);
  uint8_t* acl = &d[kHeader];
  acl[0] = 2;
  PutLE16(acl + 2, static_cast<uint16_t>(aclBytes));
  PutLE16(acl + 4, static_cast<uint16_t>(count));
  uint8_t* ace = acl + kAclHeader;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = 8 + SidBytes(*aces[i].sid);
    ace[0] = 0;  // allow
    ace[1] = aces[i].flags;
    PutLE16(ace + 2, static_cast<uint16_t>(size));
    PutLE32(ace + 4, aces[i].mask);
    PutSid(ace + 8, *aces[i].sid);
    ace += size;
  }
  PutSid(&d[owner], kAdministrators);
  PutSid(&d[group], kAdministrators);
  return d;
}

const std::vector<uint8_t>& DescriptorOf(uint32_t record) {
  static const Ace kReadAces[] = {{&kLocalSystem, 0x00120089, 0}, {&kAdministrators, 0x00120089, 0}};
  static const Ace kWriteAces[] = {{&kLocalSystem, 0x0012019F, 0}, {&kAdministrators, 0x0012019F, 0}};
  static const Ace kRootAces[] = {{&kEveryone, 0x001F01FF, 0x03}};
  static const std::vector<uint8_t> kRead = BuildDescriptor(kReadAces, 2);
  static const std::vector<uint8_t> kWrite = BuildDescriptor(kWriteAces, 2);
  static const std::vector<uint8_t> kRoot = BuildDescriptor(kRootAces, 1);
  switch (record) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
      return kRead;
    case kRootRecord:
      return kRoot;
    default:
      return kWrite;
  }
}

struct AttrDefEntry {
  const char* name;
  uint32_t type;
  uint32_t flags;
  uint64_t minimum;
  int64_t maximum;
};

const AttrDefEntry kAttrDefs[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},
    {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {"$DATA", 0x80, 0, 0, -1},
    {"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {"$BITMAP", 0xB0, 0x80, 0, -1},
    {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, -1},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {"$EA", 0xE0, 0, 0, 65536},
};

const char* const kSystemNames[kNamedSystemRecords] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                                       "$Bitmap", "$Boot",    "$BadClus", "$Quota",  "$UpCase"};

// The root index lists the named records in the upper-case order of their
// names.
const uint32_t kRootOrder[kNamedSystemRecords] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};

uint16_t SequenceOf(uint32_t record) { return static_cast<uint16_t>(record == 0 ? 1 : record); }

uint64_t ReferenceOf(uint32_t record) { return uint64_t{record} | uint64_t{SequenceOf(record)} << 48; }

// One run of `length` clusters at `lcn`, or a sparse one without `lcn`,
// with the terminator: the bytes written.
uint32_t PutSingleRun(uint8_t* p, uint32_t length, const uint32_t* lcn) {
  auto bytesOf = [](int64_t v) {
    uint32_t n = 1;
    while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1)))) ++n;
    return n;
  };
  const uint32_t n = bytesOf(length);
  const uint32_t m = lcn == nullptr ? 0 : bytesOf(*lcn);
  p[0] = static_cast<uint8_t>(m << 4 | n);
  for (uint32_t i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(uint64_t{length} >> (8 * i));
  for (uint32_t i = 0; i < m; ++i) p[1 + n + i] = static_cast<uint8_t>(uint64_t{*lcn} >> (8 * i));
  p[1 + n + m] = 0;
  return 2 + n + m;
}

// Builds a new record attribute by attribute; the end marker follows the
// last one.
class RecordWriter {
 public:
  RecordWriter(uint8_t* bytes, uint32_t size) : p_(bytes), size_(size) {}

  void Init(uint32_t record) {
    std::memset(p_, 0, size_);
    PutLE32(p_, 0x454C4946);  // "FILE"
    const uint32_t count = size_ / kFixupBlock + 1;
    PutLE16(p_ + 4, kRecordUsaOffset);
    PutLE16(p_ + 6, static_cast<uint16_t>(count));
    PutLE16(p_ + 16, SequenceOf(record));
    const uint32_t first = (2 * count + 49) & ~7u;
    PutLE16(p_ + 20, static_cast<uint16_t>(first));
    used_ = first + 8;
    PutLE16(p_ + 22, 1);
    PutLE32(p_ + 28, size_);
    PutLE16(p_ + 40, 1);
    Finish();
  }

  void SetLinkCount(uint16_t links) { PutLE16(p_ + 18, links); }
  void SetFlag(uint16_t flag) { PutLE16(p_ + 22, static_cast<uint16_t>(Common::GetLE16(p_ + 22) | flag)); }
  void SetInUse(bool inUse) {
    const uint16_t flags = Common::GetLE16(p_ + 22);
    PutLE16(p_ + 22, static_cast<uint16_t>(inUse ? flags | 1 : flags & ~1));
  }

  // A resident attribute; the value is zeroed and returned.
  uint8_t* AddResident(uint32_t type, const char* name, uint32_t valueLength, bool indexed) {
    const uint32_t nameLength = name == nullptr ? 0 : static_cast<uint32_t>(std::strlen(name));
    const uint32_t valueOffset = 24 + RoundUp8(2 * nameLength);
    uint8_t* a = Begin(type, RoundUp8(valueOffset + valueLength), nameLength, 24, name);
    PutLE32(a + 16, valueLength);
    PutLE16(a + 20, static_cast<uint16_t>(valueOffset));
    a[22] = indexed ? 1 : 0;
    return a + valueOffset;
  }

  // A non-resident attribute of one run at `lcn`.
  void AddNonResident(uint32_t type, const char* name, uint32_t lcn, uint64_t dataSize, uint32_t clusterBytes) {
    if (dataSize == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: non-resident attribute can't have zero size");
    const uint32_t clusters = static_cast<uint32_t>((dataSize - 1) / clusterBytes + 1);
    AddRuns(type, name, clusters, &lcn, uint64_t{clusters} * clusterBytes, dataSize, dataSize);
  }

  // A non-resident attribute with one run of `clusters` (sparse without
  // `lcn`) and the sizes given.
  void AddRuns(uint32_t type, const char* name, uint32_t clusters, const uint32_t* lcn, uint64_t allocated,
               uint64_t dataSize, uint64_t initialized) {
    const uint32_t nameLength = name == nullptr ? 0 : static_cast<uint32_t>(std::strlen(name));
    const uint32_t runsOffset = 64 + RoundUp8(2 * nameLength);
    uint8_t runs[24];
    const uint32_t runBytes = PutSingleRun(runs, clusters, lcn);
    uint8_t* a = Begin(type, RoundUp8(runsOffset + runBytes), nameLength, 64, name);
    a[8] = 1;
    PutLE64(a + 16, 0);
    PutLE64(a + 24, uint64_t{clusters} - 1);
    PutLE16(a + 32, static_cast<uint16_t>(runsOffset));
    PutLE64(a + 40, allocated);
    PutLE64(a + 48, dataSize);
    PutLE64(a + 56, initialized);
    std::memcpy(a + runsOffset, runs, runBytes);
  }

 private:
  uint8_t* Begin(uint32_t type, uint32_t length, uint32_t nameLength, uint32_t nameOffset, const char* name) {
    // Room for the attribute and the end marker after it.
    if (used_ - 8 + length + 8 > size_) ThrowInternal(COMMON_LINE_TAG, "Internal error: system record overflowed");
    uint8_t* a = p_ + used_ - 8;
    std::memset(a, 0, length);
    PutLE32(a, type);
    PutLE32(a + 4, length);
    a[9] = static_cast<uint8_t>(nameLength);
    PutLE16(a + 10, static_cast<uint16_t>(nameOffset));
    const uint16_t id = Common::GetLE16(p_ + 40);
    PutLE16(a + 14, id);
    PutLE16(p_ + 40, static_cast<uint16_t>(id + 1));
    for (uint32_t i = 0; i < nameLength; ++i) PutLE16(a + nameOffset + 2 * i, static_cast<uint8_t>(name[i]));
    used_ += length;
    Finish();
    return a;
  }

  void Finish() {
    PutLE32(p_ + used_ - 8, type::kEnd);
    PutLE32(p_ + used_ - 4, 0);
    PutLE32(p_ + 24, used_);
  }

  uint8_t* p_;
  uint32_t size_;
  uint32_t used_ = 0;  // up to and including the end marker
};

uint64_t AllocatedOf(uint64_t dataSize, uint32_t clusterBytes) {
  return (dataSize + clusterBytes - 1) / clusterBytes * clusterBytes;
}

}  // namespace

FormatLayout PlanFormatLayout(const FormatRequest& request) {
  const uint32_t ss = request.sectorSize;
  if (ss < 512) throw FormatImpossible(COMMON_LINE_TAG);
  const uint32_t m =
      NTFSProcessor::IsValidClusterFactor(request.minimumSectorsPerCluster) ? request.minimumSectorsPerCluster : 1;
  uint32_t c = request.sectorsPerCluster;
  if (c == 0) {
    if (request.minimalVolume) {
      c = 1;
    } else {
      // Small volumes get smaller clusters.
      c = 4095 / ss + 1;
      const uint64_t u = std::max<uint64_t>(request.sectors >> 19, 1);
      while (u < c) c >>= 1;
    }
    c = std::max(c, m);
  }
  if (!NTFSProcessor::IsValidClusterFactor(c)) throw FormatImpossible(COMMON_LINE_TAG);

  FormatLayout l;
  l.sectorSize = ss;
  l.sectorsPerCluster = c;
  l.sectorsPerRecord = 1023 / ss + 1;
  const uint32_t r = l.sectorsPerRecord;
  l.indexBlockSectors = std::max(m > c ? 1 : m, 4096 / ss);
  const uint32_t ib = l.indexBlockSectors;
  const uint64_t wanted = std::max<uint32_t>(kSystemRecords, request.mftRecords);
  l.mftRecords = static_cast<uint32_t>((wanted * r + c - 1) / c * c / r);
  const uint32_t n = l.mftRecords;
  l.firstRunRecords = kSystemRecords;
  l.mirrorRecords = 4;

  uint32_t log2c = Log2(c);
  for (int32_t k = static_cast<int32_t>(7 - log2c); k >= 0; --k) {
    const uint32_t ck = c << k;
    const uint32_t bk = ck * ss;
    const uint32_t bt = 8191 / bk + 1;
    const uint32_t mb = CeilDiv(n, 8ull * bk);
    // Whole clusters at every scale: at a scale whose cluster is larger
    // than the whole MFT, the MFT still takes one.
    const uint32_t mft = CeilDiv(uint64_t{n} * r, ck);
    const uint32_t mirror = bt + mb + mft + (131071 / bk + 1) + (35999 / bk + 1) + ((ib - 1) / ck + 1);
    l.required[k] = mirror + (4 * r - 1) / ck + 1 - mb;
    if (k == 0) {
      l.bootClusters = bt;
      l.mftBitmapCluster = bt;
      l.mftBitmapClusters = mb;
      l.mftCluster = bt + mb;
      l.mftClusters = mft;
      l.upcaseCluster = l.mftCluster + mft;
      l.attrDefCluster = l.upcaseCluster + 131071 / bk + 1;
      l.rootBlockCluster = l.attrDefCluster + 35999 / bk + 1;
      l.mirrCluster = mirror;
      l.metadataEnd = mirror + (4 * r - 1) / ck + 1;
    }
  }
  return l;
}

uint32_t FormatVolume::BitmapClusters() const { return ntfs::BitmapClusters(clusters, layout.ClusterBytes()); }

uint64_t FormatTimeOf(uint32_t seconds) { return uint64_t{seconds} * 10000000ull + 116444736000000000ull; }

uint64_t FileDataSize(const FormatVolume& v, uint32_t record) {
  const FormatLayout& l = v.layout;
  switch (record) {
    case 0:
      return uint64_t{l.mftRecords} * l.RecordBytes();
    case 1:
      return uint64_t{l.mirrorRecords} * l.RecordBytes();
    case 2:
      return uint64_t{v.logClusters} * l.ClusterBytes();
    case 4:
      return kAttrDefBytes;
    case 6:
      return (uint64_t{v.clusters} + 63) / 64 * 8;
    case 7:
      return uint64_t{l.bootClusters} * l.ClusterBytes();
    case 10:
      return kUpcaseBytes;
    default:
      return 0;
  }
}

uint32_t FileFirstBlock(const FormatVolume& v, uint32_t record) {
  const FormatLayout& l = v.layout;
  switch (record) {
    case 0:
      return l.mftCluster;
    case 1:
      return l.mirrCluster;
    case 2:
      return l.metadataEnd;
    case 4:
      return l.attrDefCluster;
    case 6:
      return l.metadataEnd + v.logClusters;
    case 7:
      return 0;
    case 10:
      return l.upcaseCluster;
    default:
      ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FILE record number in FileFirstBlock");
  }
}

std::vector<uint8_t> GetFileNameStream(const FormatVolume& v, uint32_t record) {
  if (record >= kNamedSystemRecords)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FILE record number in GetFileNameStream");
  const char* name = kSystemNames[record];
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  std::vector<uint8_t> value(66 + 2 * length, 0);
  PutLE64(&value[0], ReferenceOf(kRootRecord));
  for (uint32_t t = 8; t <= 32; t += 8) PutLE64(&value[t], v.time);
  const uint64_t size = FileDataSize(v, record);
  PutLE64(&value[40], AllocatedOf(size, v.layout.ClusterBytes()));
  PutLE64(&value[48], size);
  PutLE32(&value[56], record == kRootRecord ? kDirectoryIndex | kHiddenSystem : kHiddenSystem);
  value[64] = static_cast<uint8_t>(length);
  value[65] = 3;
  for (uint32_t i = 0; i < length; ++i) PutLE16(&value[66 + 2 * i], static_cast<uint8_t>(name[i]));
  return value;
}

std::vector<uint8_t> BuildBootArea(const FormatVolume& v) {
  const FormatLayout& l = v.layout;
  std::vector<uint8_t> area(uint64_t{l.bootClusters} * l.ClusterBytes(), 0);
  const BootCodeImage image = BootImageOf(BootLoader::kNtldr);
  std::memcpy(area.data(), image.bytes, std::min<uint64_t>(image.length, area.size()));
  uint8_t* b = area.data();

  PutLE16(b + 0x0B, static_cast<uint16_t>(l.sectorSize));
  b[0x0D] = static_cast<uint8_t>(l.sectorsPerCluster);
  PutLE32(b + 0x18, v.geometry);
  PutLE32(b + 0x1C, v.hiddenSectors);
  PutLE64(b + 0x28, uint64_t{l.sectorsPerCluster} * v.clusters);
  PutLE64(b + 0x30, l.mftCluster);
  PutLE64(b + 0x38, l.mirrCluster);
  const uint32_t recordClusters = l.RecordBytes() / l.ClusterBytes();
  b[0x40] = static_cast<uint8_t>(recordClusters >= 1 ? recordClusters : 0x100 - Log2(l.RecordBytes()));
  const uint32_t blockClusters = l.indexBlockSectors / l.sectorsPerCluster;
  b[0x44] = static_cast<uint8_t>(blockClusters >= 1 ? blockClusters : 0x100 - Log2(l.IndexBlockBytes()));
  PutLE64(b + 0x48, v.serialNumber);
  return area;
}

void BuildSystemRecord(const FormatVolume& v, uint32_t record, uint8_t* bytes) {
  const FormatLayout& l = v.layout;
  const uint32_t cb = l.ClusterBytes();
  RecordWriter w(bytes, l.RecordBytes());
  w.Init(record);

  uint8_t* si = w.AddResident(type::kStandardInformation, nullptr, 48, false);
  for (uint32_t t = 0; t <= 24; t += 8) PutLE64(si + t, v.time);
  PutLE32(si + 32, record == kRootRecord ? kDirectoryIndex | kHiddenSystem : kHiddenSystem);
  if (record >= kSystemRecords) {
    w.SetInUse(false);
    return;
  }
  if (record < kNamedSystemRecords) {
    w.SetLinkCount(1);
    const std::vector<uint8_t> name = GetFileNameStream(v, record);
    std::memcpy(w.AddResident(type::kFileName, nullptr, static_cast<uint32_t>(name.size()), true), name.data(),
                name.size());
  }
  const std::vector<uint8_t>& descriptor = DescriptorOf(record);
  std::memcpy(w.AddResident(type::kSecurityDescriptor, nullptr, static_cast<uint32_t>(descriptor.size()), false),
              descriptor.data(), descriptor.size());

  if (record == 3) {
    size_t units = std::min<size_t>(v.label.find(u'\0'), v.label.size());
    units = std::min<size_t>(units, 32);
    // Never half of a surrogate pair.
    if (units == 32 && v.label[31] >= 0xD800 && v.label[31] <= 0xDBFF) units = 31;
    uint8_t* name = w.AddResident(type::kVolumeName, nullptr, static_cast<uint32_t>(2 * units), false);
    for (size_t i = 0; i < units; ++i) PutLE16(name + 2 * i, static_cast<uint16_t>(v.label[i]));
    uint8_t* info = w.AddResident(type::kVolumeInformation, nullptr, 12, false);
    info[8] = 1;
    info[9] = 2;
    PutLE16(info + 10, v.volumeFlags);
  }

  switch (record) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 10:
      w.AddNonResident(type::kData, nullptr, FileFirstBlock(v, record), FileDataSize(v, record), cb);
      break;
    case kRootRecord:
      break;
    default:
      w.AddResident(type::kData, nullptr, 0, false);
      break;
  }

  if (record == 8) {
    // Every cluster of the volume, none of them bad.
    w.AddRuns(type::kData, "$Bad", v.clusters, nullptr, uint64_t{v.clusters} * cb, uint64_t{v.clusters} * cb, 0);
  }

  if (record == kRootRecord) {
    const uint32_t block = l.IndexBlockBytes();
    uint8_t* root = w.AddResident(type::kIndexRoot, "$I30", 56, false);
    PutLE32(root + 0, type::kFileName);
    PutLE32(root + 4, 1);
    PutLE32(root + 8, block);
    root[12] = static_cast<uint8_t>(block / (cb <= block ? cb : 512));
    uint8_t* header = root + 16;
    PutLE32(header + 0, 16);
    PutLE32(header + 4, 40);
    PutLE32(header + 8, 40);
    header[12] = 1;  // the entries lie in index blocks
    uint8_t* end = header + 16;
    PutLE16(end + 8, 24);
    PutLE32(end + 12, 3);  // last entry, with a child
    PutLE64(end + 16, 0);
    w.AddNonResident(type::kIndexAllocation, "$I30", l.rootBlockCluster, block, cb);
    w.AddResident(type::kBitmap, "$I30", 8, false)[0] = 1;
    w.SetFlag(2);
  }
  if (record == 0)
    w.AddNonResident(type::kBitmap, nullptr, l.mftBitmapCluster, (uint64_t{l.mftRecords} + 63) / 64 * 8, cb);
}

void ProtectStructure(uint8_t* bytes, uint32_t size) {
  const uint32_t offset = Common::GetLE16(bytes + 4);
  const uint32_t count = Common::GetLE16(bytes + 6);
  uint16_t number = static_cast<uint16_t>(Common::GetLE16(bytes + offset) + 1);
  if (number == 0) number = 1;
  PutLE16(bytes + offset, number);
  for (uint32_t i = 1; i < count && i * kFixupBlock <= size; ++i) {
    uint8_t* tail = bytes + i * kFixupBlock - 2;
    std::memcpy(bytes + offset + 2 * i, tail, 2);
    PutLE16(tail, number);
  }
}

void BuildRecordBatch(const FormatVolume& v, uint32_t first, uint32_t count, uint8_t* bytes) {
  const uint32_t size = v.layout.RecordBytes();
  for (uint32_t i = 0; i < count; ++i) {
    BuildSystemRecord(v, first + i, bytes + uint64_t{i} * size);
    ProtectStructure(bytes + uint64_t{i} * size, size);
  }
}

std::vector<uint8_t> BuildMftBitmap(const FormatVolume& v) {
  std::vector<uint8_t> bitmap(uint64_t{v.layout.mftBitmapClusters} * v.layout.ClusterBytes(), 0);
  PutLE32(bitmap.data(), 0x0000FFFF);
  return bitmap;
}

std::vector<uint8_t> BuildAttrDef(const FormatVolume& v) {
  const uint32_t cb = v.layout.ClusterBytes();
  std::vector<uint8_t> file(uint64_t{35999 / cb + 1} * cb, 0);
  uint8_t* p = file.data();
  for (const AttrDefEntry& e : kAttrDefs) {
    for (uint32_t i = 0; e.name[i] != 0; ++i) PutLE16(p + 2 * i, static_cast<uint8_t>(e.name[i]));
    PutLE32(p + 0x80, e.type);
    PutLE32(p + 0x8C, e.flags);
    PutLE64(p + 0x90, e.minimum);
    PutLE64(p + 0x98, static_cast<uint64_t>(e.maximum));
    p += kAttrDefRecordBytes;
  }
  return file;
}

std::vector<uint8_t> BuildRootIndexBlock(const FormatVolume& v) {
  const uint32_t size = v.layout.IndexBlockBytes();
  std::vector<uint8_t> block(size, 0);
  uint8_t* b = block.data();
  const uint32_t count = size / kFixupBlock + 1;
  PutLE32(b, 0x58444E49);  // "INDX"
  PutLE16(b + 4, kIndexUsaOffset);
  PutLE16(b + 6, static_cast<uint16_t>(count));
  PutLE64(b + 16, 0);
  const uint32_t entries = (2 * count + 47) & ~7u;
  PutLE32(b + 24, entries - 24);
  PutLE32(b + 32, size - 24);
  uint32_t at = entries;
  auto room = [&](uint32_t length) {
    // The last 512-byte block's tail belongs to the update sequence.
    if (at + length > size) ThrowInternal(COMMON_LINE_TAG, "Internal error: root directory overflowed");
  };
  for (uint32_t record : kRootOrder) {
    const std::vector<uint8_t> key = GetFileNameStream(v, record);
    const uint32_t length = 16 + RoundUp8(static_cast<uint32_t>(key.size()));
    room(length);
    PutLE64(b + at, ReferenceOf(record));
    PutLE16(b + at + 8, static_cast<uint16_t>(length));
    PutLE16(b + at + 10, static_cast<uint16_t>(key.size()));
    std::memcpy(b + at + 16, key.data(), key.size());
    at += length;
  }
  room(16);
  PutLE16(b + at + 8, 16);
  PutLE32(b + at + 12, 2);
  at += 16;
  PutLE32(b + 28, at - 24);
  ProtectStructure(b, size);
  return block;
}

std::vector<uint8_t> BuildUpcaseFile() {
  std::vector<uint16_t> table(65536);
  BuildUpcaseTable(table.data());
  std::vector<uint8_t> file(kUpcaseBytes);
  for (uint32_t i = 0; i < 65536; ++i) PutLE16(&file[2 * i], table[i]);
  return file;
}

void FillLogAndBitmap(const FormatVolume& v, uint32_t first, uint32_t count, uint8_t* bytes) {
  const uint32_t cb = v.layout.ClusterBytes();
  std::memset(bytes, 0xFF, uint64_t{count} * cb);
  // Bit positions of the chunk inside $Bitmap's data.
  const uint64_t bitmapStart = uint64_t{v.logClusters} * cb * 8;
  const uint64_t chunkStart = uint64_t{first} * cb * 8;
  const uint64_t chunkEnd = chunkStart + uint64_t{count} * cb * 8;
  const uint64_t freeStart = bitmapStart + v.FirstFreeCluster();
  const uint64_t freeEnd = bitmapStart + v.clusters;
  for (uint64_t bit = std::max(chunkStart, freeStart); bit < std::min(chunkEnd, freeEnd);) {
    const uint64_t at = bit - chunkStart;
    if ((at & 7) == 0 && bit + 8 <= std::min(chunkEnd, freeEnd)) {
      // Whole bytes at once.
      const uint64_t bytesClear = (std::min(chunkEnd, freeEnd) - bit) / 8;
      std::memset(bytes + at / 8, 0, bytesClear);
      bit += bytesClear * 8;
    } else {
      bytes[at / 8] &= static_cast<uint8_t>(~(1u << (at & 7)));
      ++bit;
    }
  }
}

}  // namespace ntfs
}  // namespace resizer

namespace resizer {

namespace {

// Sectors missing to fill `sectors` up to whole clusters.
uint64_t Pad(uint64_t sectors, uint32_t sectorsPerCluster) {
  const uint64_t rest = sectors % sectorsPerCluster;
  return rest == 0 ? 0 : sectorsPerCluster - rest;
}

}  // namespace

void NTFSProcessor::Format() {
  const uint32_t c = sectorsPerBlock_;
  const uint32_t ss = sectorSize_;
  ntfs::FormatRequest request;
  request.sectorSize = ss;
  request.sectors = fsSize_;
  request.sectorsPerCluster = c;
  request.minimumSectorsPerCluster = minimumSectorsPerCluster_;
  request.mftRecords = mftRecordCount_;
  request.minimalVolume = minimalVolume_ != 0;
  ntfs::FormatVolume v;
  v.layout = ntfs::PlanFormatLayout(request);
  const ntfs::FormatLayout& l = v.layout;
  v.sectors = fsSize_;
  v.clusters = blockCount_;
  v.freeClusters = freeBlocks_;
  v.logClusters = logFileClusters_;
  if (l.mftCluster != mftCluster_ || l.mirrCluster != mftMirrCluster_ || l.mftRecords != mftRecordCount_ ||
      l.indexBlockSectors != indexBlockSectors_ || v.FirstFreeCluster() != blockCount_ - freeBlocks_ ||
      uint64_t{c} * blockCount_ >= fsSize_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: format layout differs from the calculated one");
  v.hiddenSectors = hiddenSectors_;
  v.geometry = GetDriveGeometry();
  if (formatTime_ == 0) formatTime_ = ntfs::FormatTimeOf(GetCurrentTime());
  v.time = formatTime_;
  v.serialNumber = Common::GetLE64(volumeId_);
  for (uint32_t i = 0; i < PartitionInformation::kLabelUnits && label_[i] != 0; ++i) v.label.push_back(label_[i]);
  v.volumeFlags = markDirty_;
  totalSectors_ = uint64_t{c} * blockCount_;

  // Sector 0 and the copy are zeroed first and written last: a format cut
  // anywhere leaves no boot sector over half-written records.
  const uint64_t backup = v.BackupBootSector();
  const uint64_t usedSectors = uint64_t{blockCount_ - freeBlocks_} * c;
  uint64_t total =
      usedSectors - Pad(4ull * l.sectorsPerRecord, c) - Pad(131072 / ss, c) - Pad(l.indexBlockSectors, c) + 1 + 2;
  countedSectors_ = total;
  progress_.Begin(total, ss);

  const uint32_t cb = l.ClusterBytes();
  const uint32_t chunkClusters = std::max<uint32_t>(1, (4u << 20) / cb);
  const uint32_t batchRecords = std::min<uint32_t>(
      l.mftRecords, static_cast<uint32_t>(uint64_t{(4u << 20) + cb - 1} / cb * c / l.sectorsPerRecord));
  const std::vector<uint8_t> bootArea = ntfs::BuildBootArea(v);
  const std::vector<uint8_t> mftBitmap = ntfs::BuildMftBitmap(v);
  const uint32_t ioBytes =
      std::max<uint32_t>({chunkClusters * cb, batchRecords * l.RecordBytes(), static_cast<uint32_t>(bootArea.size()),
                          static_cast<uint32_t>(mftBitmap.size()), 131072u, 36000u + cb});
  Buffer io;
  AllocateAlignedBuffer(io, ioBytes, ss);
  auto write = [&](uint64_t sector, const uint8_t* bytes, uint64_t size) {
    if (bytes != io.data) std::memcpy(io.data, bytes, size);
    WriteSectors(sector, static_cast<uint32_t>(size / ss), io.data);
    UpdateProgress();
  };

  std::memset(io.data, 0, ss);
  WriteSectors(0, 1, io.data);
  WriteSectors(backup, 1, io.data);
  FlushWrites();

  if (bootArea.size() > ss) write(1, bootArea.data() + ss, bootArea.size() - ss);
  write(uint64_t{l.mftBitmapCluster} * c, mftBitmap.data(), mftBitmap.size());

  for (uint32_t first = 0; first < l.mftRecords; first += batchRecords) {
    const uint32_t count = std::min(batchRecords, l.mftRecords - first);
    ntfs::BuildRecordBatch(v, first, count, io.data);
    const uint64_t recordSectors = uint64_t{count} * l.sectorsPerRecord;
    WriteSectors(uint64_t{first} * l.sectorsPerRecord + uint64_t{l.mftCluster} * c,
                 static_cast<uint32_t>(recordSectors), io.data);
    if (first < l.mirrorRecords) {
      const uint32_t mirrored = std::min(count, l.mirrorRecords - first);
      WriteSectors(uint64_t{first} * l.sectorsPerRecord + uint64_t{l.mirrCluster} * c, mirrored * l.sectorsPerRecord,
                   io.data);
    }
    UpdateProgress();
  }

  const std::vector<uint8_t> upcase = ntfs::BuildUpcaseFile();
  write(uint64_t{ntfs::FileFirstBlock(v, ntfs::record::kUpCase)} * c, upcase.data(), upcase.size());
  const std::vector<uint8_t> attrDef = ntfs::BuildAttrDef(v);
  write(uint64_t{ntfs::FileFirstBlock(v, ntfs::record::kAttrDef)} * c, attrDef.data(), attrDef.size());

  const uint32_t areaClusters = v.logClusters + v.BitmapClusters();
  for (uint32_t first = 0; first < areaClusters; first += chunkClusters) {
    const uint32_t count = std::min(chunkClusters, areaClusters - first);
    ntfs::FillLogAndBitmap(v, first, count, io.data);
    write((uint64_t{v.LogCluster()} + first) * c, io.data, uint64_t{count} * cb);
  }

  const std::vector<uint8_t> rootBlock = ntfs::BuildRootIndexBlock(v);
  write(uint64_t{l.rootBlockCluster} * c, rootBlock.data(), rootBlock.size());
  FlushWrites();

  std::memcpy(io.data, bootArea.data(), ss);
  WriteSectors(0, 1, io.data);
  WriteSectors(backup, 1, io.data);
  FlushWrites();
  UpdateProgress();
  CheckCopiedSectors();
}

}  // namespace resizer
