// The full check: every fork of the volume entered into a bitmap of its
// own and held against the allocation file; and the catalog walk that
// checks order, records, threads, the journal files and hard links.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/btree/node_block.h"
#include "resizer/hfsplus/btree_node_view.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/name_conversion.h"
#include "resizer/hfsplus/swap_file_excluder.h"

namespace resizer {

namespace {

constexpr uint32_t kFirstUserId = 16;
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootFolderId = 2;
constexpr uint16_t kFolderRecord = 1;
constexpr uint16_t kFileRecord = 2;
constexpr uint16_t kFolderThread = 3;
constexpr uint16_t kFileThread = 4;
constexpr uint32_t kFolderRecordBytes = 88;
constexpr uint32_t kFileRecordBytes = 248;
constexpr uint32_t kDataForkAt = 88;
constexpr uint32_t kResourceForkAt = 168;
constexpr uint32_t kMaxNameUnits = 255;
constexpr uint32_t kMaxKeyBytes = 2 + 6 + 2 * kMaxNameUnits;

[[noreturn]] void InvalidRecord(uint64_t tag) { ThrowInternal(tag, "Internal error: Invalid record"); }
[[noreturn]] void InvalidKey(uint64_t tag) { ThrowInternal(tag, "Internal error: Invalid record key"); }

bool FourCharsAre(const uint8_t* at, const char* text) { return std::memcmp(at, text, 4) == 0; }

// The name of a key, compared in the case-folding order.
bool NameIs(const uint8_t* key, const char* text) {
  uint8_t units[2 * 32];
  const uint32_t length = hfsplus::ConvertName(text, units, 32);
  return hfsplus::CompareNamesFolding(key + 8, Common::GetBE16(key + 6), units, length) == 0;
}

std::vector<uint8_t> MakeKey(uint32_t parent, const uint8_t* units, uint32_t count) {
  std::vector<uint8_t> key(8 + 2 * count);
  Common::PutBE16(key.data(), static_cast<uint16_t>(6 + 2 * count));
  Common::PutBE32(key.data() + 2, parent);
  Common::PutBE16(key.data() + 6, static_cast<uint16_t>(count));
  std::memcpy(key.data() + 8, units, 2 * count);
  return key;
}

}  // namespace

void HFSPlusProcessor::CheckControlStructures() {
  PrepareJournal();
  fileCount = folderCount = 0;
  usefulInformation_ = 0;
  hardLinkCount = symlinkCount = blockDeviceCount = charDeviceCount = socketCount = fifoCount = 0;
  userDataBlocks = 0;
  checkBitmap.Reset(blockCount_);
  checkBitmap.SetRange(0, BlocksFor(1536), true);
  checkBitmap.SetRange(blockCount_ - BlocksFor(1024), blockCount_, true);
  // The overflow tree first, so that a startup file continued there is
  // checked against the volume's own records.
  extentsTree.SetFile(hfsplus::kExtentsFileId, Common::GetBE32(extentsFile + 16));
  ReadBTreeHeader(extentsTree);
  CheckFork(startupFile, hfsplus::kStartupFileId, 0, false);
  CheckFork(extentsFile, hfsplus::kExtentsFileId, 0, false);
  ReadBadBlocks();
  catalogTree.SetFile(hfsplus::kCatalogFileId, Common::GetBE32(catalogFile + 16));
  ReadBTreeHeader(catalogTree);
  CheckFork(catalogFile, hfsplus::kCatalogFileId, 0, true);
  CheckCatalog();
  fileCount += hardLinkCount + symlinkCount + blockDeviceCount + charDeviceCount + socketCount + fifoCount;
  if (Common::GetBE32(attributesFile + 12) != 0) {
    attributesTree.SetFile(hfsplus::kAttributesFileId, Common::GetBE32(attributesFile + 16));
    ReadBTreeHeader(attributesTree);
    CheckFork(attributesFile, hfsplus::kAttributesFileId, 0, true);
    CheckAttributesTree();
  }
  ReadOptionalSpecialFiles();
  Bitmap allocation;
  ReadAllocationFile(allocation, true);
  // Byte by byte; the last byte only as far as the volume's blocks go.
  const uint32_t whole = blockCount_ / 8;
  const uint8_t* formed = checkBitmap.Bytes();
  const uint8_t* original = allocation.Bytes();
  bool same = std::memcmp(formed, original, whole) == 0;
  if (same && blockCount_ % 8 != 0) {
    const uint8_t mask = static_cast<uint8_t>((1u << (blockCount_ % 8)) - 1);
    same = ((formed[whole] ^ original[whole]) & mask) == 0;
  }
  if (!same) ThrowInternal(COMMON_LINE_TAG, "Internal error: Bitmap formed by check differs from original");
  // Swap files are left out of what is copied, once the comparison saw them.
  if (excludeSwapFiles) {
    for (const SwapFileExcluder::Extent& extent : GetSwapFileExcluder().swapExtents) {
      const uint32_t start = Common::GetBE32(extent.data());
      const uint32_t count = Common::GetBE32(extent.data() + 4);
      if (start == 0 || count == 0) continue;
      const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + count, checkBitmap.BitCount());
      if (start < end) checkBitmap.SetRange(start, static_cast<uint32_t>(end), false);
    }
  }
  ReleaseNodeBuffers();
  checkDone = true;
}

void HFSPlusProcessor::CheckFork(const uint8_t* fork, uint32_t fileId, uint8_t forkType, bool countNodes) {
  if ((forkType != 0 && forkType != 0xFF) || (forkType == 0xFF && countNodes))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid fork type");
  const uint32_t totalBlocks = Common::GetBE32(fork + 12);
  uint64_t sum = 0;
  const uint8_t* extents = fork + 16;
  hfsplus::SearchPosition position;
  for (;;) {
    for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i);
      const uint32_t count = Common::GetBE32(extents + 8 * i + 4);
      if (count == 0) {
        if (sum >= totalBlocks) goto walked;
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Extents overflow file is corrupted");
      }
      if (start <= HeaderBlocks() || static_cast<uint64_t>(start) + count > blockCount_)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
      MarkExtent(start, count);
      sum += count;
      if (excludeSwapFiles) {
        SwapFileExcluder& excluder = GetSwapFileExcluder();
        if (excluder.IsSwapFile(fileId)) excluder.AddSwapExtent(fileId, extents + 8 * i);
      }
    }
    if (sum >= totalBlocks) break;
    // Only the record of this fork that starts where the extents so far
    // end continues it.
    extents = FindOverflowExtents(forkType, fileId, static_cast<uint32_t>(sum), position);
    if (extents == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extents overflow file is corrupted");
  }
walked:
  if (sum > totalBlocks) ThrowInternal(COMMON_LINE_TAG, "Internal error: Extent is corrupted");
  if (fileId >= kFirstUserId && fileId != journalInfoBlockFileId && fileId != journalFileId)
    userDataBlocks += static_cast<uint32_t>(sum);
}

void HFSPlusProcessor::CheckCatalog() {
  if ((catalogTree.btreeAttributes & hfsplus::kBTreeVariableIndexKeys) == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree header is corrupted");
  pendingItems.clear();
  pendingThreads.clear();
  hardLinkCounts.clear();
  std::vector<uint8_t> previous;
  catalogNodesWalked.Reset(catalogTree.totalNodes);
  WalkCatalogNode(catalogTree.rootNode, catalogTree.treeDepth, previous);
  catalogNodesWalked.Reset(0);
  const auto compare = IsBinaryCompare(catalogTree.keyCompareType) ? hfsplus::CompareCatalogKeysBinary
                                                                    : hfsplus::CompareCatalogKeysFolding;
  bool paired = pendingItems.size() == pendingThreads.size();
  for (auto item = pendingItems.begin(), thread = pendingThreads.begin(); paired && item != pendingItems.end();
       ++item, ++thread)
    paired = item->first == thread->first && compare(item->second.data(), thread->second.data()) == 0;
  pendingItems.clear();
  pendingThreads.clear();
  if (!paired) ThrowInternal(COMMON_LINE_TAG, "Internal error: Special file of the volume is corrupted");
  if (hardLinkCounts.empty()) return;
  // Four null units, then "HFS+ Private Data": 21 units.
  uint8_t units[2 * 21] = {};
  hfsplus::ConvertName("HFS+ Private Data", units + 8, 17);
  const std::vector<uint8_t> folderKey = MakeKey(kRootFolderId, units, 21);
  hfsplus::SearchPosition at;
  if (!Search(catalogTree, folderKey.data(), at)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Private directory is corrupted");
  NodeBuffer& buffer = GetNodeBuffer(catalogTree, at.node, at.level);
  if (at.dataOffset + 12 > catalogTree.nodeSize || Common::GetBE16(buffer.Data() + at.dataOffset) != kFolderRecord)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Private directory is corrupted");
  const uint32_t privateFolder = Common::GetBE32(buffer.Data() + at.dataOffset + 8);
  for (const auto& link : hardLinkCounts) {
    const std::string name = "iNode" + std::to_string(link.first);
    uint8_t inode[2 * 32];
    const uint32_t length = hfsplus::ConvertName(name.c_str(), inode, 32);
    const std::vector<uint8_t> key = MakeKey(privateFolder, inode, length);
    hfsplus::SearchPosition from;
    if (!Search(catalogTree, key.data(), from)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Hardlink is corrupted");
  }
}

void HFSPlusProcessor::WalkCatalogNode(uint32_t node, uint32_t height, std::vector<uint8_t>& previousKey) {
  if (node < catalogNodesWalked.BitCount()) {
    if (catalogNodesWalked.Test(node)) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
    catalogNodesWalked.Set(node, true);
  }
  NodeBuffer& buffer = GetNodeBuffer(catalogTree, node, height);
  const NodeBufferReference pin(buffer);
  const hfsplus::NodeView view(buffer.Data(), catalogTree.nodeSize);
  if (view.Height() != height) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid btree level");
  const auto compare = IsBinaryCompare(catalogTree.keyCompareType) ? hfsplus::CompareCatalogKeysBinary
                                                                    : hfsplus::CompareCatalogKeysFolding;
  for (uint16_t r = 0; r < view.Count(); ++r) {
    const uint32_t keyLength = view.KeyLength(r);
    const uint32_t rounded = (keyLength + 1) & ~1u;
    if (rounded < 6 || rounded > 516) InvalidKey(COMMON_LINE_TAG);
    const uint8_t* key = view.Record(r);
    if (8u + 2u * Common::GetBE16(key + 6) > 2u + keyLength) InvalidKey(COMMON_LINE_TAG);
    if (!previousKey.empty() && compare(previousKey.data(), key) >= 0) InvalidKey(COMMON_LINE_TAG);
    if (view.Kind() == hfsplus::kIndexNode) {
      const uint32_t child = view.ChildPointer(r);
      if (child == 0 || child >= catalogTree.totalNodes)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid node number");
      WalkCatalogNode(child, height - 1, previousKey);
    } else if (view.Kind() == hfsplus::kLeafNode) {
      const uint8_t* data = view.Data(r);
      const uint32_t size = view.DataSize(r);
      if (size < 2) InvalidRecord(COMMON_LINE_TAG);
      const uint16_t type = Common::GetBE16(data);
      // The root folder's name is the volume's, which may be empty; its key
      // (parent 1) is no thread's.
      const bool named = Common::GetBE16(key + 6) != 0 || Common::GetBE32(key + 2) == kRootParentId;
      if (named ? (type != kFolderRecord && type != kFileRecord) : (type != kFolderThread && type != kFileThread))
        InvalidRecord(COMMON_LINE_TAG);
      if (type == kFolderThread || type == kFileThread) {
        if (size < 10) InvalidRecord(COMMON_LINE_TAG);
        const uint32_t units = Common::GetBE16(data + 8);
        if (units > kMaxNameUnits || 10 + 2 * units > size) InvalidRecord(COMMON_LINE_TAG);
        const uint32_t id = Common::GetBE32(key + 2);
        std::vector<uint8_t> threadKey = MakeKey(Common::GetBE32(data + 4), data + 10, units);
        const auto item = pendingItems.find(id);
        if (item != pendingItems.end()) {
          if (compare(item->second.data(), threadKey.data()) != 0) InvalidKey(COMMON_LINE_TAG);
          pendingItems.erase(item);
        } else {
          pendingThreads[id] = std::move(threadKey);
        }
        if (id == kRootFolderId) {
          std::memset(label_, 0, sizeof label_);
          for (uint32_t i = 0; i < units; ++i) label_[i] = static_cast<char16_t>(Common::GetBE16(data + 10 + 2 * i));
        }
      } else {
        uint32_t id = 0;
        if (type == kFileRecord) {
          if (size < kFileRecordBytes) InvalidRecord(COMMON_LINE_TAG);
          id = Common::GetBE32(data + 8);
          if (id < kFirstUserId) InvalidRecord(COMMON_LINE_TAG);
          switch (Common::GetBE16(data + 42) & 0xF000) {
            case 0x8000:
              if (excludeSwapFiles) GetSwapFileExcluder().NoteFile(key, data);
              if (FourCharsAre(data + 48, "hlnk") && FourCharsAre(data + 52, "hfs+")) {
                ++hardLinkCounts[Common::GetBE32(data + 44)];
                ++hardLinkCount;
                break;
              }
              if (FourCharsAre(data + 48, "jrnl") && journalInfoBlock != 0) {
                const uint8_t* fork = data + kDataForkAt;
                const uint64_t blockBytes = BlockBytes();
                if (NameIs(key, ".journal_info_block")) {
                  if (Common::GetBE32(fork + 16) != journalInfoBlock || Common::GetBE32(fork + 20) != 1)
                    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal info block is corrupted");
                  journalInfoBlockFileId = id;
                  std::memcpy(journalInfoBlockFork, fork, hfsplus::kForkBytes);
                } else if (NameIs(key, ".journal")) {
                  const hfsplus::JournalInfoBlock& info = Journal().InfoBlock();
                  if (Common::GetBE32(fork + 16) * blockBytes != info.offset ||
                      Common::GetBE32(fork + 20) * blockBytes != info.size)
                    ThrowInternal(COMMON_LINE_TAG, "Internal error: Journal info block is corrupted");
                  journalFileId = id;
                  std::memcpy(journalFork, fork, hfsplus::kForkBytes);
                }
              }
              CheckFork(data + kDataForkAt, id, 0, false);
              CheckFork(data + kResourceForkAt, id, 0xFF, false);
              ++fileCount;
              break;
            case 0xA000:
              CheckFork(data + kDataForkAt, id, 0, false);
              ++symlinkCount;
              break;
            case 0x2000:
              ++charDeviceCount;
              break;
            case 0x6000:
              ++blockDeviceCount;
              break;
            case 0xC000:
              ++socketCount;
              break;
            case 0x1000:
              ++fifoCount;
              break;
            default:
              InvalidRecord(COMMON_LINE_TAG);
          }
        } else {
          if (size < kFolderRecordBytes) InvalidRecord(COMMON_LINE_TAG);
          id = Common::GetBE32(data + 8);
          if ((id < kFirstUserId && id != kRootFolderId) || (Common::GetBE16(data + 2) & 0x0300) != 0)
            InvalidRecord(COMMON_LINE_TAG);
          if ((Common::GetBE16(data + 42) & 0xF000) == 0x4000) {
            if (id != kRootFolderId) ++folderCount;
          } else if (id != kRootFolderId) {
            InvalidRecord(COMMON_LINE_TAG);
          }
          if (excludeSwapFiles) GetSwapFileExcluder().NoteFolder(key, data);
        }
        if (pendingItems.count(id) != 0) InvalidKey(COMMON_LINE_TAG);
        pendingItems[id].assign(key, key + 2 + keyLength);
      }
    } else {
      ThrowInternal(COMMON_LINE_TAG, "Internal error: BTree node descriptor is corrupted");
    }
    previousKey.assign(key, key + std::min<uint32_t>(2 + keyLength, kMaxKeyBytes + 2));
  }
}

}  // namespace resizer
