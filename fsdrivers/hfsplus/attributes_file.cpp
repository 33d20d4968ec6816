/*
 * Builds attribute keys and reads one file's records from the attributes B-tree: by exact key for
 * a single value, or by a walk from the file's lowest key for a listing. ExactRecord is the shared
 * lookup under the inline, fork and extents readers, and a record that breaks the expected layout
 * throws. For removal, CollectFileRecords first checks the records and gathers keys and blocks
 * without touching the tree; RemoveRecords then deletes by those keys.
 */
#include "fsdrivers/hfsplus/attributes_file.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

// The length field at byte 0 leaves out its own two bytes; the file id is at 4, the start block at
// 8, the unit count at 12 and the name at 14. A name of 3 units gives a 20-byte key with 18 in the
// length field.
std::vector<uint8_t> AttributeKey(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name) {
  const uint32_t units = name.Length();
  if (units > kMaxAttributeNameUnits) HFSPLUS_NOT_SUPPORTED();
  std::vector<uint8_t> key(14 + 2 * units, 0);
  Common::PutBE16(key.data(), static_cast<uint16_t>(12 + 2 * units));
  Common::PutBE32(key.data() + 4, fileId);
  Common::PutBE32(key.data() + 8, startBlock);
  Common::PutBE16(key.data() + 12, static_cast<uint16_t>(units));
  std::memcpy(key.data() + 14, name.Raw() + 2, 2 * units);
  return key;
}

std::vector<AttributeNameAndTypePair> AttributesFile::ListAttributes(uint32_t fileId) {
  std::vector<AttributeNameAndTypePair> list;
  // Block 0 and the empty name make the lowest key this file can have, so none of its records
  // sorts before the starting point.
  const std::vector<uint8_t> first = AttributeKey(fileId, 0, HFSPlusString());
  tree_.WalkFrom(first.data(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
    if (keySize < 14 || dataSize < 4) HFSPLUS_CORRUPTED();
    const uint32_t id = Common::GetBE32(key + 4);
    if (id < fileId) return true;
    if (id > fileId) return false;
    AttributeNameAndTypePair pair;
    pair.type = Common::GetBE32(data);
    pair.name = HFSPlusString::FromAttributeKey(key, keySize);
    // The extents records of a fork attribute repeat its name right behind it, so a look at the
    // last element is enough. The pair keeps the type of the name's first record.
    if (list.empty() || list.back().name != pair.name) list.push_back(pair);
    return true;
  });
  return list;
}

std::vector<uint8_t> AttributesFile::ExactRecord(uint32_t fileId, uint32_t startBlock, const HFSPlusString& name) {
  const std::vector<uint8_t> key = AttributeKey(fileId, startBlock, name);
  const RecordPosition at = tree_.Find(key.data());
  if (at.IsNull()) HFSPLUS_NOT_FOUND();
  std::vector<uint8_t> data = tree_.ReadData(at);
  // Callers read the 4-byte type before they check the size their own type needs.
  if (data.size() < 4) HFSPLUS_CORRUPTED();
  return data;
}

std::vector<uint8_t> AttributesFile::GetInlineAttribute(uint32_t fileId, const HFSPlusString& name) {
  const std::vector<uint8_t> data = ExactRecord(fileId, 0, name);
  if (Common::GetBE32(data.data()) != kInlineAttribute || data.size() < 16) HFSPLUS_CORRUPTED();
  const uint32_t size = Common::GetBE32(data.data() + 12);
  // The value starts at byte 16: a size of 5 needs a record of at least 21 bytes, and bytes behind
  // the value are left out.
  if (size > kMaxInlineValueBytes || 16 + static_cast<uint64_t>(size) > data.size()) HFSPLUS_CORRUPTED();
  return std::vector<uint8_t>(data.begin() + 16, data.begin() + 16 + size);
}

std::vector<uint8_t> AttributesFile::GetForkAttribute(uint32_t fileId, const HFSPlusString& name) {
  const std::vector<uint8_t> data = ExactRecord(fileId, 0, name);
  if (Common::GetBE32(data.data()) != kForkAttribute || data.size() < 88) HFSPLUS_CORRUPTED();
  // Eight bytes precede the fork data, whose total is at 12 and whose eight 8-byte descriptors
  // start at 16: 16 + 64 = 80.
  return std::vector<uint8_t>(data.begin() + 8, data.begin() + 88);
}

ExtentsDescriptorArray AttributesFile::LoadAttributeExtents(uint32_t fileId, const HFSPlusString& name) {
  const std::vector<uint8_t> fork = GetForkAttribute(fileId, name);
  const uint32_t total = Common::GetBE32(fork.data() + 12);
  ExtentsDescriptorArray list;
  list.AppendDescriptors(fork.data() + 16, 8);
  // Each extents record continues at the blocks covered so far, so the walk
  // ends within total records.
  while (list.TotalBlocks() < total) {
    const uint64_t covered = list.TotalBlocks();
    const size_t before = list.Extents().size();
    std::vector<uint8_t> data;
    try {
      // covered is below the 32-bit total here, so the cast loses nothing. With 60 of 100 blocks
      // listed, the record with start block 60 is fetched.
      data = ExactRecord(fileId, static_cast<uint32_t>(covered), name);
    } catch (const Common::Error& e) {
      // A missing record here is a gap in an existing fork, so it must not reach the caller as an
      // absent attribute.
      if (e.Code() == Common::kErrFileNotFound) HFSPLUS_CORRUPTED();
      throw;
    }
    if (Common::GetBE32(data.data()) != kExtentsAttribute || data.size() < 72) HFSPLUS_CORRUPTED();
    list.AppendDescriptors(data.data() + 8, 8);
    // A record that adds no extent would leave covered unchanged and be fetched again without end.
    if (list.Extents().size() == before) HFSPLUS_CORRUPTED();
  }
  if (list.TotalBlocks() > total) HFSPLUS_CORRUPTED();
  return list;
}

// Both lists grow during the walk, so after a throw they may hold only part of the file.
void AttributesFile::CollectFileRecords(uint32_t fileId, std::vector<std::vector<uint8_t>>& keys,
                                        ExtentsDescriptorArray& blocks) {
  const std::vector<uint8_t> first = AttributeKey(fileId, 0, HFSPlusString());
  ExtentsDescriptorArray fork;
  uint64_t forkTotal = 0;
  bool inFork = false;
  HFSPlusString forkName;
  // Hands a fork's blocks over only once they match its total exactly. It runs when an inline or
  // fork record follows, and once after the walk for a fork that comes last.
  const auto closeFork = [&] {
    if (inFork && fork.TotalBlocks() != forkTotal) HFSPLUS_CORRUPTED();
    for (const ExtentDescriptor& e : fork.Extents()) blocks.Append(e);
    fork = ExtentsDescriptorArray();
    inFork = false;
  };
  tree_.WalkFrom(first.data(), [&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
    if (keySize < 14 || dataSize < 4) HFSPLUS_CORRUPTED();
    const uint32_t id = Common::GetBE32(key + 4);
    // A damaged order may show a smaller id here: it is no record of this file.
    if (id < fileId) return true;
    if (id > fileId) return false;
    const HFSPlusString name = HFSPlusString::FromAttributeKey(key, keySize);
    const uint32_t startBlock = Common::GetBE32(key + 8);
    switch (Common::GetBE32(data)) {
      case kInlineAttribute:
        closeFork();
        break;
      case kForkAttribute:
        closeFork();
        if (dataSize < 88 || startBlock != 0) HFSPLUS_CORRUPTED();
        forkTotal = Common::GetBE32(data + 8 + 12);
        fork.AppendDescriptors(data + 8 + 16, 8);
        inFork = true;
        forkName = name;
        break;
      case kExtentsAttribute:
        // Continues the fork just before it, at the blocks it covers so far.
        if (!inFork || name != forkName || dataSize < 72 || startBlock != fork.TotalBlocks()) HFSPLUS_CORRUPTED();
        fork.AppendDescriptors(data + 8, 8);
        break;
      default:
        HFSPLUS_CORRUPTED();
    }
    // Too many blocks show at once; too few only when the fork closes, since more extents records
    // may follow.
    if (inFork && fork.TotalBlocks() > forkTotal) HFSPLUS_CORRUPTED();
    keys.emplace_back(key, key + keySize);
    return true;
  });
  closeFork();
}

// Stops at the first missing key; the records before it are deleted by then.
void AttributesFile::RemoveRecords(const std::vector<std::vector<uint8_t>>& keys) {
  for (const std::vector<uint8_t>& key : keys)
    if (!tree_.DeleteRecord(key.data())) HFSPLUS_CORRUPTED();
}

}  // namespace hfsplus
