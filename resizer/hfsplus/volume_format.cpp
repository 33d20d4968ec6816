// A new, empty volume from the planned geometry. The old volume's headers
// are cleared first and the new primary header goes last, with a barrier
// between the steps: a cut anywhere leaves the old volume, none, or the
// new one, never new structures under an old header.
#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/local_time.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/journal_formats.h"
#include "resizer/hfsplus/name_conversion.h"

namespace resizer {

using Common::PutBE16;
using Common::PutBE32;
using Common::PutBE64;

namespace {

constexpr uint64_t kJournalThresholdBytes = 0x880000;
constexpr uint32_t kAttributeUnmounted = 0x0100;
constexpr uint32_t kLastMountedVersion = 0x31302E30;  // "10.0"
constexpr uint32_t kBitmapChunkBytes = 1u << 20;
constexpr uint32_t kHeaderRecordOffset = 14;
constexpr uint32_t kUserDataRecordOffset = 120;
constexpr uint32_t kMapRecordOffset = 248;
constexpr uint32_t kFolderRecordBytes = 88;
constexpr uint32_t kFileRecordBytes = 248;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kJournalFileId = 16;
constexpr uint32_t kJournalInfoFileId = 17;
constexpr uint32_t kJournalFileAttributes = 5;  // in this file system, needs initialisation

uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// Bits [first, end) of a most-significant-first bitmap whose bit 0 is
// `base`, clipped to the `bits` it holds.
void SetBitsMsbFirst(uint8_t* map, uint64_t base, uint64_t bits, uint64_t first, uint64_t end) {
  first = std::max(first, base);
  end = std::min(end, base + bits);
  for (uint64_t i = first; i < end;) {
    const uint64_t at = i - base;
    if (at % 8 == 0 && end - i >= 8) {
      const uint64_t whole = (end - i) / 8;
      std::memset(map + at / 8, 0xFF, static_cast<size_t>(whole));
      i += whole * 8;
    } else {
      map[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
      ++i;
    }
  }
}

void PutNodeOffsets(uint8_t* node, uint32_t nodeSize, const uint32_t* offsets, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PutBE16(node + nodeSize - 2 * (i + 1), static_cast<uint16_t>(offsets[i]));
}

// A catalog key (keyLength first) of `parent` and `name`; its bytes.
uint32_t PutCatalogKey(uint8_t* at, uint32_t parent, const char* name) {
  const uint32_t units = hfsplus::ConvertName(name, at + 8, 255);
  PutBE16(at, static_cast<uint16_t>(6 + 2 * units));
  PutBE32(at + 2, parent);
  PutBE16(at + 6, static_cast<uint16_t>(units));
  return 8 + 2 * units;
}

uint32_t PutThread(uint8_t* at, int16_t recordType, uint32_t parent, const char* name) {
  PutBE16(at, static_cast<uint16_t>(recordType));
  PutBE32(at + 4, parent);
  const uint32_t units = hfsplus::ConvertName(name, at + 10, 255);
  PutBE16(at + 8, static_cast<uint16_t>(units));
  return 10 + 2 * units;
}

// The units of a label up to its last non-zero one.
uint32_t LabelUnits(const char16_t* label) {
  uint32_t units = 0;
  for (uint32_t i = 0; i < 255; ++i)
    if (label[i] != 0) units = i + 1;
  return units;
}

void PutUnits(uint8_t* at, const char16_t* units, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PutBE16(at + 2 * i, static_cast<uint16_t>(units[i]));
}

// The root folder's key and thread name the label; no label leaves the
// volume "untitled".
uint32_t PutRootKey(uint8_t* at, uint32_t parent, const char16_t* label) {
  const uint32_t units = LabelUnits(label);
  if (units == 0) return PutCatalogKey(at, parent, "untitled");
  PutBE16(at, static_cast<uint16_t>(6 + 2 * units));
  PutBE32(at + 2, parent);
  PutBE16(at + 6, static_cast<uint16_t>(units));
  PutUnits(at + 8, label, units);
  return 8 + 2 * units;
}

uint32_t PutRootThread(uint8_t* at, uint32_t parent, const char16_t* label) {
  const uint32_t units = LabelUnits(label);
  if (units == 0) return PutThread(at, 3, parent, "untitled");
  PutBE16(at, 3);
  PutBE32(at + 4, parent);
  PutBE16(at + 8, static_cast<uint16_t>(units));
  PutUnits(at + 10, label, units);
  return 10 + 2 * units;
}

struct FileRecordValues {
  uint32_t fileId;
  uint32_t date;
  uint64_t logicalSize;
  uint32_t totalBlocks;
  uint32_t startBlock;
};

uint32_t PutJournalFileRecord(uint8_t* r, const FileRecordValues& v) {
  std::memset(r, 0, kFileRecordBytes);
  PutBE16(r, 2);
  PutBE16(r + 2, 0x0002);
  PutBE32(r + 8, v.fileId);
  PutBE32(r + 12, v.date);
  PutBE32(r + 16, v.date);
  r[41] = 1;
  PutBE16(r + 42, 0x8000);
  std::memcpy(r + 48, "jrnl", 4);
  std::memcpy(r + 52, "hfs+", 4);
  PutBE16(r + 56, 0x5000);
  uint8_t* fork = r + 88;
  PutBE64(fork, v.logicalSize);
  PutBE32(fork + 12, v.totalBlocks);
  PutBE32(fork + 16, v.startBlock);
  PutBE32(fork + 20, v.totalBlocks);
  return kFileRecordBytes;
}

}  // namespace

bool HFSPlusProcessor::FormatJournaled() const {
  return journalBlocks != 0 && fsSize_ >= kJournalThresholdBytes / sectorSize_;
}

uint32_t HFSPlusProcessor::MapNodesFor(uint32_t totalNodes, uint32_t nodeSize) {
  const uint64_t described = 8ull * nodeSize - 2048;
  if (totalNodes <= described) return 0;
  const uint64_t perMapNode = 8ull * (nodeSize - 20);
  return static_cast<uint32_t>((totalNodes - described + perMapNode - 1) / perMapNode);
}

void HFSPlusProcessor::BuildNewVolumeHeader(uint8_t* h) {
  const uint32_t b = BlockBytes();
  const uint32_t t = blockCount_;
  const bool journaled = FormatJournaled();
  const uint32_t bootBlocks = 1024 / b + 1;
  const uint32_t tail = (1024 + b - 1) / b;
  formatAllocationBlocks = static_cast<uint32_t>(((uint64_t{t} + 7) / 8 + b - 1) / b);
  const uint32_t a = formatAllocationBlocks;
  const uint32_t e = static_cast<uint32_t>(uint64_t{extentsTree.totalNodes} * extentsTree.nodeSize / b);
  const uint32_t c = static_cast<uint32_t>(uint64_t{catalogTree.totalNodes} * catalogTree.nodeSize / b);
  if (e == 0 || c == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: HFS+ parameters are incorrectly calculated");
  uint64_t used = uint64_t{bootBlocks} + a + tail + e + c;
  journalInfoBlock = 0;
  uint64_t next = uint64_t{bootBlocks} + a;
  if (journaled) {
    journalInfoBlock = static_cast<uint32_t>(next);
    next += 1 + uint64_t{journalBlocks};
    used += 1 + uint64_t{journalBlocks};
  }
  if (used > t) throw FormatImpossible(COMMON_LINE_TAG);
  const uint32_t extentsFirst = static_cast<uint32_t>(next);
  const uint32_t catalogFirst = extentsFirst + e;
  firstFreeBlock = catalogFirst + c;

  const uint32_t now = GetCurrentTime() + hfsplus::kHfsEpochOffset;
  uint32_t created = now;
  if (Common::UseLocalTimeVolumeDates != 0) created = static_cast<uint32_t>(now - Common::UtcOffsetMs() / 1000);
  attributes = journaled ? (kAttributeUnmounted | hfsplus::kAttributeJournaled) : kAttributeUnmounted;
  lastMountedVersion = kLastMountedVersion;
  createDate = created;
  checkedDate = now;
  backupDate = 0;
  fileCount = journaled ? 2 : 0;
  folderCount = 0;
  files_ = fileCount;
  directories_ = folderCount;
  freeBlocks_ = static_cast<uint32_t>(t - used);
  rsrcClumpSize = dataClumpSize = 16 * b;
  nextFormatCatalogId = journaled ? 18 : 16;
  nextCatalogID = nextFormatCatalogId;
  writeCount = 0;
  encodingsBitmap = 1;
  std::memset(finderInfo, 0, sizeof finderInfo);
  struct NewFork {
    uint8_t* fork;
    uint32_t first;
    uint32_t blocks;
  };
  const NewFork forks[] = {
      {allocationFile, bootBlocks, a}, {extentsFile, extentsFirst, e}, {catalogFile, catalogFirst, c}};
  for (const NewFork& f : forks) {
    std::memset(f.fork, 0, hfsplus::kForkBytes);
    PutBE64(f.fork, uint64_t{f.blocks} * b);
    PutBE32(f.fork + 8, f.blocks * b);
    PutBE32(f.fork + 12, f.blocks);
    PutBE32(f.fork + 16, f.first);
    PutBE32(f.fork + 20, f.blocks);
  }
  std::memset(attributesFile, 0, sizeof attributesFile);
  std::memset(startupFile, 0, sizeof startupFile);
  const uint64_t hint = (10ull * c * b) / b - 1024 / b + used;
  nextAllocation = SkipMetadataZone(static_cast<uint32_t>(std::min<uint64_t>(hint, 0xFFFFFFFFu)));
  BuildVolumeHeader(h);
  currentTime = now;
  PutBE32(h + 20, now);
}

void HFSPlusProcessor::WriteMapNodes(uint8_t* nodes, uint32_t nodeSize, uint32_t firstMapNode, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* node = nodes + uint64_t{firstMapNode + i} * nodeSize;
    std::memset(node, 0, nodeSize);
    PutBE32(node, i + 1 < count ? firstMapNode + i + 1 : 0);
    node[8] = 2;
    PutBE16(node + 10, 1);
    const uint32_t offsets[] = {kHeaderRecordOffset, nodeSize - 6};
    PutNodeOffsets(node, nodeSize, offsets, 2);
  }
}

namespace {

// The header node of a new tree: the fields both trees share.
void PutHeaderNode(uint8_t* node, uint32_t nodeSize, uint32_t totalNodes, uint32_t usedNodes, uint32_t firstMapNode,
                   uint32_t fileBytes, uint16_t maxKeyLength, uint32_t btreeAttributes) {
  std::memset(node, 0, nodeSize);
  PutBE32(node, firstMapNode);
  node[8] = 1;
  PutBE16(node + 10, 3);
  uint8_t* r = node + kHeaderRecordOffset;
  PutBE16(r + 18, static_cast<uint16_t>(nodeSize));
  PutBE16(r + 20, maxKeyLength);
  PutBE32(r + 22, totalNodes);
  PutBE32(r + 26, totalNodes - usedNodes);
  PutBE32(r + 32, fileBytes);
  PutBE32(r + 38, btreeAttributes);
  const uint64_t mapBits = 8ull * (nodeSize - kMapRecordOffset - 8);
  SetBitsMsbFirst(node + kMapRecordOffset, 0, mapBits, 0, usedNodes);
  const uint32_t offsets[] = {kHeaderRecordOffset, kUserDataRecordOffset, kMapRecordOffset, nodeSize - 8};
  PutNodeOffsets(node, nodeSize, offsets, 4);
}

// The first `leading` nodes of a new tree with its map nodes, zeroed, in
// whole sectors.
uint32_t NewTreeBytes(uint32_t nodeSize, uint32_t fileBytes, uint32_t leading, uint32_t sectorSize) {
  return RoundUp((leading + HFSPlusProcessor::MapNodesFor(fileBytes / nodeSize, nodeSize)) * nodeSize, sectorSize);
}

struct NewTreeNodes {
  NewTreeNodes(uint32_t nodeSize, uint32_t fileBytes, uint32_t leading, uint32_t sectorSize)
      : totalNodes(fileBytes / nodeSize),
        maps(HFSPlusProcessor::MapNodesFor(totalNodes, nodeSize)),
        bytes(NewTreeBytes(nodeSize, fileBytes, leading, sectorSize)) {
    AllocateAlignedBuffer(buffer, bytes, std::max<uint32_t>(sectorSize, 4));
    std::memset(buffer.data, 0, bytes);
  }
  uint32_t totalNodes;
  uint32_t maps;
  uint32_t bytes;
  Buffer buffer;
};

}  // namespace

void HFSPlusProcessor::WriteExtentsTreeHeader(uint32_t firstBlock, uint32_t fileBytes) {
  const uint32_t n = extentsTree.nodeSize;
  NewTreeNodes tree(n, fileBytes, 1, sectorSize_);
  PutHeaderNode(tree.buffer.data, n, tree.totalNodes, 1 + tree.maps, tree.maps != 0 ? 1 : 0, fileBytes, 10,
                hfsplus::kBTreeBigKeys);
  WriteMapNodes(tree.buffer.data, n, 1, tree.maps);
  WriteSectors(uint64_t{firstBlock} * sectorsPerBlock_, tree.bytes / sectorSize_, tree.buffer.data);
  UpdateProgress();
}

void HFSPlusProcessor::WriteCatalogTree(uint32_t firstBlock, uint32_t fileBytes) {
  const uint32_t n = catalogTree.nodeSize;
  NewTreeNodes tree(n, fileBytes, 2, sectorSize_);
  uint8_t* header = tree.buffer.data;
  PutHeaderNode(header, n, tree.totalNodes, 2 + tree.maps, tree.maps != 0 ? 2 : 0, fileBytes, 516,
                hfsplus::kBTreeBigKeys | hfsplus::kBTreeVariableIndexKeys);
  uint8_t* r = header + kHeaderRecordOffset;
  PutBE16(r, 1);
  PutBE32(r + 2, 1);
  PutBE32(r + 6, FormatJournaled() ? 6 : 2);
  PutBE32(r + 10, 1);
  PutBE32(r + 14, 1);
  SetKeyCompareType(r);
  WriteCatalogRootLeaf(header + n);
  WriteMapNodes(header, n, 2, tree.maps);
  WriteSectors(uint64_t{firstBlock} * sectorsPerBlock_, tree.bytes / sectorSize_, header);
  UpdateProgress();
}

void HFSPlusProcessor::WriteCatalogRootLeaf(uint8_t* node) {
  const uint32_t n = catalogTree.nodeSize;
  const bool journaled = FormatJournaled();
  const uint32_t b = BlockBytes();
  std::memset(node, 0, n);
  node[8] = 0xFF;
  node[9] = 1;
  uint32_t offsets[7] = {};
  uint32_t count = 0;
  uint32_t at = kHeaderRecordOffset;
  auto begin = [&]() { offsets[count++] = at; };

  begin();
  at += PutRootKey(node + at, kRootParentId, label_);
  uint8_t* folder = node + at;
  PutBE16(folder, 1);
  InitFolderFlags(folder);
  PutBE32(folder + 4, journaled ? 2 : 0);
  PutBE32(folder + 8, kRootFolderId);
  PutBE32(folder + 12, currentTime);
  PutBE32(folder + 16, currentTime);
  at += kFolderRecordBytes;

  begin();
  at += PutCatalogKey(node + at, kRootFolderId, "");
  at += PutRootThread(node + at, kRootParentId, label_);

  if (journaled) {
    const uint32_t journalId = kJournalFileId;
    const uint32_t infoId = kJournalInfoFileId;
    begin();
    at += PutCatalogKey(node + at, kRootFolderId, ".journal");
    at += PutJournalFileRecord(node + at, {journalId, currentTime + 1, uint64_t{journalBlocks} * b, journalBlocks,
                                           journalInfoBlock + 1});
    begin();
    at += PutCatalogKey(node + at, kRootFolderId, ".journal_info_block");
    at += PutJournalFileRecord(node + at, {infoId, currentTime + 1, b, 1, journalInfoBlock});
    begin();
    at += PutCatalogKey(node + at, journalId, "");
    at += PutThread(node + at, 4, kRootFolderId, ".journal");
    begin();
    at += PutCatalogKey(node + at, infoId, "");
    at += PutThread(node + at, 4, kRootFolderId, ".journal_info_block");
    journalFileId = journalId;
    journalInfoBlockFileId = infoId;
  }
  PutBE16(node + 10, static_cast<uint16_t>(count));
  offsets[count] = at;
  PutNodeOffsets(node, n, offsets, count + 1);
}

void HFSPlusProcessor::Format() {
  const uint32_t ss = sectorSize_;
  const uint32_t spb = sectorsPerBlock_;
  const uint32_t b = BlockBytes();
  if (ss == 0 || b == 0 || blockCount_ == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: HFS+ parameters are incorrectly calculated");
  const uint32_t alignment = std::max<uint32_t>(ss, 4);

  // The primary header's sectors with the boot blocks before it, and the
  // alternate's one sector.
  const uint32_t headSectors = (1536 + ss - 1) / ss;
  const uint32_t headerFirst = hfsplus::kHeaderOffset / ss;
  const uint32_t headerSectors = headSectors - headerFirst;
  const uint64_t alternateByte = fsSize_ * ss - 1024;
  const uint64_t alternateSector = alternateByte / ss;
  Buffer head;
  AllocateAlignedBuffer(head, headSectors * ss, alignment);
  std::memset(head.data, 0, headSectors * ss);
  BuildNewVolumeHeader(head.data + hfsplus::kHeaderOffset);
  Buffer alternate;
  AllocateAlignedBuffer(alternate, ss, alignment);
  std::memset(alternate.data, 0, ss);

  const bool journaled = FormatJournaled();
  const uint32_t a = formatAllocationBlocks;
  const uint32_t extentsFirst = Common::GetBE32(extentsFile + 16);
  const uint32_t extentsBytes = Common::GetBE32(extentsFile + 12) * b;
  const uint32_t catalogFirst = Common::GetBE32(catalogFile + 16);
  const uint32_t catalogBytes = Common::GetBE32(catalogFile + 12) * b;
  const uint64_t extentsSectors = NewTreeBytes(extentsTree.nodeSize, extentsBytes, 1, ss) / ss;
  const uint64_t catalogSectors = NewTreeBytes(catalogTree.nodeSize, catalogBytes, 2, ss) / ss;
  countedSectors_ = uint64_t{headerSectors} + 1 + (journaled ? spb : 0) + uint64_t{a} * spb + extentsSectors +
                    catalogSectors + 1 + headSectors;
  progress_.Begin(countedSectors_, ss);

  // No old header is left over the new structures.
  Buffer zeros;
  AllocateAlignedBuffer(zeros, headerSectors * ss, alignment);
  std::memset(zeros.data, 0, headerSectors * ss);
  WriteSectors(headerFirst, headerSectors, zeros.data);
  UpdateProgress();
  WriteSectors(alternateSector, 1, alternate.data);
  UpdateProgress();
  FlushWrites();

  if (journaled) {
    Buffer info;
    AllocateAlignedBuffer(info, b, alignment);
    std::memset(info.data, 0xDB, b);
    hfsplus::JournalInfoBlock block;
    block.flags = kJournalFileAttributes;
    block.offset = (uint64_t{journalInfoBlock} + 1) * b;
    block.size = uint64_t{journalBlocks} * b;
    block.Build(info.data);
    WriteSectors(uint64_t{journalInfoBlock} * spb, spb, info.data);
    UpdateProgress();
  }

  const uint32_t bootBlocks = 1024 / b + 1;
  const uint32_t tail = (1024 + b - 1) / b;
  const uint64_t bitmapBits = uint64_t{a} * b * 8;
  const uint32_t chunkBlocks = std::min<uint32_t>(a, std::max<uint32_t>(1, kBitmapChunkBytes / b));
  Buffer bitmap;
  AllocateAlignedBuffer(bitmap, chunkBlocks * b, alignment);
  for (uint32_t done = 0; done < a;) {
    const uint32_t blocks = std::min(chunkBlocks, a - done);
    std::memset(bitmap.data, 0, uint64_t{blocks} * b);
    const uint64_t base = uint64_t{done} * b * 8;
    const uint64_t bits = std::min<uint64_t>(uint64_t{blocks} * b * 8, bitmapBits - base);
    SetBitsMsbFirst(bitmap.data, base, bits, 0, firstFreeBlock);
    SetBitsMsbFirst(bitmap.data, base, bits, uint64_t{blockCount_} - tail, blockCount_);
    WriteSectors(uint64_t{bootBlocks + done} * spb, blocks * spb, bitmap.data);
    UpdateProgress();
    done += blocks;
  }
  bitmap.Free();

  WriteExtentsTreeHeader(extentsFirst, extentsBytes);
  WriteCatalogTree(catalogFirst, catalogBytes);
  FlushWrites();

  std::memcpy(alternate.data + alternateByte % ss, head.data + hfsplus::kHeaderOffset, hfsplus::kHeaderBytes);
  WriteSectors(alternateSector, 1, alternate.data);
  UpdateProgress();
  FlushWrites();

  WriteSectors(0, headSectors, head.data);
  UpdateProgress();
  FlushWrites();
  CheckCopiedSectors();
}

}  // namespace resizer
