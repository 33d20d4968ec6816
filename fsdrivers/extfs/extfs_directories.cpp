// Directories: lookups by name through the iterator, subdirectory ids, and
// the changes: entries added, dropped and moved, objects made and released.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_dirhash.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;

namespace extfs {

namespace {

constexpr uint32_t kHashedFlag = 0x1000;
constexpr uint32_t kExtentsFlag = 0x80000;
// Counts at or above this are not raised further.
constexpr uint32_t kLinkMax = 65000;

uint32_t RecordFor(size_t nameLength) { return static_cast<uint32_t>((8 + nameLength + 3) & ~size_t{3}); }

// The entry type byte of a node type.
uint8_t EntryType(uint32_t type) {
  switch (type) {
    case ExtfsInode::kRegular:
      return 1;
    case ExtfsInode::kDirectory:
      return 2;
    case ExtfsInode::kCharDevice:
      return 3;
    case ExtfsInode::kBlockDevice:
      return 4;
    case ExtfsInode::kFifo:
      return 5;
    case ExtfsInode::kSocket:
      return 6;
    case ExtfsInode::kSymlink:
      return 7;
    default:
      EXTFS_FAIL(Common::kErrNotSupported);
  }
}

uint16_t TypeBits(uint32_t type) {
  static const uint16_t kBits[8] = {0x8000, 0x4000, 0x2000, 0x6000, 0x1000, 0xC000, 0xA000, 0};
  return kBits[EntryType(type) - 1];
}

uint32_t RecordLength(const uint8_t* e, uint32_t blockSize) {
  const uint32_t length = GetLE16(e + 4);
  return blockSize == 65536 && (length == 0 || length == 65535) ? 65536 : length;
}

void PutRecordLength(uint8_t* e, uint32_t length) {
  PutLE16(e + 4, static_cast<uint16_t>(length == 65536 ? 65535 : length));
}

void PutEntry(ExtfsDriver* driver, uint8_t* e, uint32_t inode, const std::string& name, uint32_t type) {
  PutLE32(e, inode);
  if (driver->HasFileType()) {
    e[6] = static_cast<uint8_t>(name.size());
    e[7] = EntryType(type);
  } else {
    PutLE16(e + 6, static_cast<uint16_t>(name.size()));
  }
  std::memcpy(e + 8, name.data(), name.size());
}

uint32_t NameLength(ExtfsDriver* driver, const uint8_t* e) { return driver->HasFileType() ? e[6] : GetLE16(e + 6); }

// A checksum tail takes one entry's room at the end of every index block.
constexpr uint32_t kMetadataChecksums = 0x400;

// The count of the index entry array at `p` (limit, count, then the
// entries), checked against the room its block gives.
uint32_t IndexCount(const uint8_t* p, uint32_t room) {
  const uint32_t limit = GetLE16(p), count = GetLE16(p + 2);
  if (limit != room || count == 0 || count > limit) EXTFS_CORRUPTED();
  return count;
}

// Adds the blocks of the `count` entries at `p` that may hold names of
// hash `target`: the last entry at or below it (entry 0 has none), then
// those after it marked as continuing that hash. More than `most` in all
// would name some block twice: a hostile index cannot make a lookup read
// more than the directory holds.
void IndexCandidates(const uint8_t* p, uint32_t count, uint32_t target, uint64_t most, std::vector<uint32_t>* blocks) {
  uint32_t low = 1, high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (GetLE32(p + 8 * middle) > target)
      high = middle;
    else
      low = middle + 1;
  }
  blocks->push_back(GetLE32(p + 8 * (low - 1) + 4));
  for (uint32_t i = low; i < count && GetLE32(p + 8 * i) == (target | 1); ++i) blocks->push_back(GetLE32(p + 8 * i + 4));
  if (blocks->size() > most) EXTFS_CORRUPTED();
}

}  // namespace

bool LookupIndexed(ExtfsDriver& driver, const ExtfsInode& directory, const std::string& name, uint64_t* block,
                   uint32_t* offset) {
  const uint32_t blockSize = driver.BlockSize();
  const uint64_t blocks = directory.Size() / blockSize;
  const uint32_t tail = (driver.RoCompatFeatures() & kMetadataChecksums) ? 1 : 0;
  auto read = [&](uint64_t logical) {
    if (logical >= blocks) EXTFS_CORRUPTED();
    uint64_t run = 0;
    const uint64_t volumeBlock = directory.LookupRun(logical, &run);
    if (volumeBlock == 0) EXTFS_CORRUPTED();
    return driver.ReadBlock(volumeBlock);
  };
  std::vector<uint32_t> candidates;
  uint32_t levels = 0;
  NameHash hash;
  {
    FileSystemDriver::BlockRef root = read(0);
    const uint8_t* r = root.Data();
    const HashContext context = IndexHashContext(driver, r[28]);
    const uint32_t infoLength = r[29];
    levels = r[30];
    if (levels > 1) EXTFS_FAIL(Common::kErrNotSupported);
    if (24 + infoLength + 8 > blockSize) EXTFS_CORRUPTED();
    const uint8_t* entries = r + 24 + infoLength;
    const uint32_t count = IndexCount(entries, (blockSize - 24 - infoLength) / 8 - tail);
    hash = DirHash(name, context);
    IndexCandidates(entries, count, hash.hash, blocks, &candidates);
  }
  if (levels == 1) {
    std::vector<uint32_t> nodes;
    nodes.swap(candidates);
    for (const uint32_t n : nodes) {
      FileSystemDriver::BlockRef node = read(n);
      const uint8_t* p = node.Data();
      // A node hides behind one unused record over the whole block.
      if (GetLE32(p) != 0 || RecordLength(p, blockSize) != blockSize || p[6] != 0 || p[7] != 0) EXTFS_CORRUPTED();
      const uint32_t count = IndexCount(p + 8, (blockSize - 8) / 8 - tail);
      IndexCandidates(p + 8, count, hash.hash, blocks, &candidates);
    }
  }
  for (const uint32_t leaf : candidates) {
    FileSystemDriver::BlockRef b = read(leaf);
    for (uint32_t at = 0; at < blockSize;) {
      if (blockSize - at < 8) EXTFS_CORRUPTED();
      const uint8_t* e = b.Data() + at;
      const uint32_t length = RecordLength(e, blockSize), nameLength = NameLength(&driver, e);
      if (length < 8 || length % 4 != 0 || length > blockSize - at || 8 + nameLength > length) EXTFS_CORRUPTED();
      if (GetLE32(e) != 0 && nameLength == name.size() && std::memcmp(e + 8, name.data(), nameLength) == 0) {
        *block = leaf;
        *offset = at;
        return true;
      }
      at += length;
    }
  }
  return false;
}

ExtfsDriver::ExtfsDirectory::ExtfsDirectory(ExtfsDriver* driver, uint64_t id)
    : DirectoryObject(driver, id),
      inode_(driver, id == 0 ? kRootInode : (id > driver->InodesCount() ? 0 : static_cast<uint32_t>(id))) {
  if (!inode_.IsDirectory()) EXTFS_CORRUPTED();
}

bool ExtfsDriver::ExtfsDirectory::Find(const std::string& name, Place* place) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  const bool current = indexed_ && generation_ == driver->DirectoryGeneration(inode_.Number());
  if (!current && (inode_.Flags() & kHashedFlag)) {
    // The stale name index goes, so that a change made after this lookup
    // never makes it look current. An index this reader cannot follow
    // leaves the name to the scan.
    indexed_ = false;
    places_.clear();
    try {
      uint64_t block = 0;
      uint32_t offset = 0;
      if (!LookupIndexed(*driver, inode_, name, &block, &offset)) return false;
      *place = Place{block, offset};
      return true;
    } catch (const Common::Error& e) {
      if (e.Code() != Common::kErrFileCorrupted && e.Code() != Common::kErrNotSupported) throw;
    }
  }
  Index();
  const auto found = places_.find(name);
  if (found == places_.end()) return false;
  *place = found->second;
  return true;
}

ExtfsDriver::ExtfsIterator* ExtfsDriver::ExtfsDirectory::Positioned(const std::u16string& leaf) {
  const std::string name = EntryNameBytes(leaf);
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  Place place{0, 0};
  if (!Find(name, &place)) EXTFS_FAIL(Common::kErrFileNotFound);
  std::unique_ptr<ExtfsIterator> it(new ExtfsIterator(driver, inode_));
  it->PositionAt(place.block, place.offset);
  return it.release();
}

void ExtfsDriver::ExtfsDirectory::Index() {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  const uint64_t generation = driver->DirectoryGeneration(inode_.Number());
  if (indexed_ && generation == generation_) return;
  std::map<std::string, Place> places;
  std::unique_ptr<ExtfsIterator> all(new ExtfsIterator(driver, inode_));
  // A name met twice keeps its first entry, as a scan from the start finds.
  while (all->Next()) places.emplace(all->RawName(), Place{all->EntryBlock(), all->EntryOffset()});
  places_.swap(places);
  indexed_ = true;
  generation_ = generation;
  roomFrom_ = 0;
}

FileSystemDriver::IteratorObject* ExtfsDriver::ExtfsDirectory::CreateIterator() {
  std::unique_ptr<ExtfsIterator> it(new ExtfsIterator(static_cast<ExtfsDriver*>(Driver()), inode_));
  if (!it->Next()) return nullptr;
  return it.release();
}

FileSystemDriver::IteratorObject* ExtfsDriver::ExtfsDirectory::GetEntryIterator(const std::u16string& leaf) {
  return Positioned(leaf);
}

FileSystemDriver::IteratorObject* ExtfsDriver::ExtfsDirectory::GetEntryIteratorById(const file_identifier* id) {
  return Positioned(id ? std::u16string(id->GetName()) : std::u16string());
}

uint64_t ExtfsDriver::ExtfsDirectory::LookupDirectory(const std::u16string& leaf) {
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  if (it->Entry().NodeType() != ExtfsInode::kDirectory) EXTFS_FAIL(Common::kErrFileOpen);
  const uint32_t child = it->InodeNumber();
  // The root, or this directory, below itself would make every walk endless.
  if (child == kRootInode || child == inode_.Number()) EXTFS_CORRUPTED();
  return child;
}

FileSystemDriver::FileObject* ExtfsDriver::ExtfsDirectory::OpenFile(const std::u16string& leaf) {
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  return OpenFileAt(it.get());
}

FileSystemDriver::FileObject* ExtfsDriver::ExtfsDirectory::OpenFileAt(IteratorObject* entry) {
  auto* it = dynamic_cast<ExtfsIterator*>(entry);
  if (!it) EXTFS_FAIL(Common::kErrFileOpen);
  const ExtfsInode& inode = it->Entry();
  if (inode.NodeType() != ExtfsInode::kRegular) EXTFS_FAIL(Common::kErrFileOpen);
  return new ExtfsFile(static_cast<ExtfsDriver*>(Driver()), inode);
}

FileSystemDriver::FileObject* ExtfsDriver::ExtfsDirectory::OpenFileById(const file_identifier* id) {
  return OpenFile(id ? std::u16string(id->GetName()) : std::u16string());
}


// ---- changes ----
//
// Entries are found through the hash index or the name index and added
// linearly. A directory with a hash index loses its index flag when it
// gains an entry, before the entry lands: the index blocks read as empty
// entry blocks, so the directory is then read as a plain one ("e2fsck -fD"
// builds a new index). Dropping an entry keeps the index true.

ExtfsDriver::ExtfsIterator* ExtfsDriver::ExtfsDirectory::Require(const std::string& name) {
  std::u16string leaf;
  if (!Common::Utf8ToUtf16(leaf, name.c_str(), static_cast<uint32_t>(name.size()))) EXTFS_FAIL(Common::kErrFileNotFound);
  return Positioned(leaf);
}

void ExtfsDriver::ExtfsDirectory::Touch(uint32_t writeClass) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  const uint64_t now = driver->NowMs();
  inode_.SetTime(1, now);
  inode_.SetTime(2, now);
  inode_.Store(writeClass);
}

void ExtfsDriver::ExtfsDirectory::AddEntry(const std::string& name, uint32_t child, uint32_t type) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  if (name.empty() || name.size() > 255 || name == "." || name == "..") EXTFS_FAIL(Common::kErrFileCreate);
  Index();
  if (places_.count(name)) EXTFS_FAIL(Common::kErrFileExists);
  if (inode_.Flags() & kHashedFlag) {
    // Plain from before the entry lands, so that no index misses it.
    inode_.SetFlags(inode_.Flags() & ~kHashedFlag);
    inode_.Store(kWriteInodes);
  }
  const uint32_t blockSize = driver->BlockSize();
  const uint32_t need = RecordFor(name.size());
  const uint64_t blocks = inode_.Size() / blockSize;
  Place place{0, 0};
  bool found = false;
  // A block still to lose entries in this batch is taken last: gaining an
  // entry there would sync it first.
  bool skipLosing = true;
  for (uint64_t logical = roomFrom_; !found;) {
    if (logical >= blocks) {
      if (!skipLosing) break;
      skipLosing = false;
      logical = roomFrom_;
      continue;
    }
    uint64_t run = 0;
    const uint64_t volumeBlock = inode_.LookupRun(logical, &run);
    if (volumeBlock == 0) {
      logical += run;
      continue;
    }
    if (skipLosing && driver->PendingLoss(volumeBlock)) {
      ++logical;
      continue;
    }
    FileSystemDriver::BlockRef b = driver->ReadBlock(volumeBlock);
    for (uint32_t offset = 0; offset + 8 <= blockSize;) {
      const uint8_t* e = b.Data() + offset;
      const uint32_t length = RecordLength(e, blockSize);
      if (length < 8 || length % 4 != 0 || length > blockSize - offset) EXTFS_CORRUPTED();
      const uint32_t used = GetLE32(e) ? RecordFor(NameLength(driver, e)) : 0;
      if (used > length) EXTFS_CORRUPTED();
      if (length - used >= need) {
        FileSystemDriver::BlockRef w = driver->Modify(volumeBlock, kWriteGainEntries);
        uint8_t* at = w.Data() + offset;
        if (used == 0) {
          PutEntry(driver, at, child, name, type);
          place = Place{logical, offset};
        } else {
          PutRecordLength(at, used);
          uint8_t* fresh = at + used;
          std::memset(fresh, 0, length - used);
          PutRecordLength(fresh, length - used);
          PutEntry(driver, fresh, child, name, type);
          place = Place{logical, offset + used};
        }
        found = true;
        roomFrom_ = logical;
        break;
      }
      offset += length;
    }
    ++logical;
  }
  if (!found) {
    // A new block, whole before the directory names it.
    uint64_t goal = driver->InodeGoal(inode_.Number());
    if (blocks > 0) {
      uint64_t run = 0;
      const uint64_t last = inode_.LookupRun(blocks - 1, &run);
      if (last) goal = last + 1;
    }
    const uint64_t volumeBlock = driver->GetBlockMap(inode_.Flags()).Map(inode_, blocks, goal);
    FileSystemDriver::BlockRef w = driver->Modify(volumeBlock, kWriteData, false);
    PutRecordLength(w.Data(), blockSize);
    PutEntry(driver, w.Data(), child, name, type);
    inode_.SetSize(inode_.Size() + blockSize);
    place = Place{blocks, 0};
    roomFrom_ = blocks;
  }
  // A directory that did not grow changes only its times: its inode goes
  // with the new inode, which often shares its block, so that nothing
  // syncs the entry out before the new inode has its final bytes.
  Touch(found ? kWriteInodes : kWriteGainEntries);
  places_[name] = place;
  driver->DirectoryChanged(inode_.Number());
  generation_ = driver->DirectoryGeneration(inode_.Number());
}

void ExtfsDriver::ExtfsDirectory::RemoveEntry(const std::string& name, bool withGain) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  Place found{0, 0};
  if (!Find(name, &found)) EXTFS_FAIL(Common::kErrFileNotFound);
  const uint32_t blockSize = driver->BlockSize();
  uint64_t run = 0;
  const uint64_t volumeBlock = inode_.LookupRun(found.block, &run);
  if (volumeBlock == 0) EXTFS_CORRUPTED();
  FileSystemDriver::BlockRef w = driver->Modify(volumeBlock, withGain ? kWriteGainEntries : kWriteLoseEntries);
  // The record before it in the block takes its room; a first one stays as
  // an unused record.
  uint32_t previous = blockSize;
  for (uint32_t offset = 0; offset < found.offset;) {
    const uint32_t length = RecordLength(w.Data() + offset, blockSize);
    if (length < 8 || length > blockSize - offset) EXTFS_CORRUPTED();
    previous = offset;
    offset += length;
  }
  uint8_t* e = w.Data() + found.offset;
  if (previous == blockSize) {
    // Without its name too: some readers list a named record of inode 0.
    PutLE32(e, 0);
    PutLE16(e + 6, 0);
  } else {
    uint8_t* p = w.Data() + previous;
    if (previous + RecordLength(p, blockSize) != found.offset) EXTFS_CORRUPTED();
    PutRecordLength(p, RecordLength(p, blockSize) + RecordLength(e, blockSize));
  }
  roomFrom_ = std::min(roomFrom_, found.block);
  places_.erase(name);
  // Only the times change when another name took its place.
  Touch(withGain ? kWriteInodes : kWriteLoseEntries);
  driver->DirectoryChanged(inode_.Number());
  generation_ = driver->DirectoryGeneration(inode_.Number());
}

namespace {

// Gives back an inode left without links: its blocks, its attribute block
// and its number, after the inode itself says it is gone.
void ReleaseInode(ExtfsDriver* driver, ExtfsInode& inode) {
  const uint32_t type = inode.NodeType();
  std::vector<std::pair<uint64_t, uint64_t>> freed;
  const bool mapped = type == ExtfsInode::kRegular || type == ExtfsInode::kDirectory ||
                      (type == ExtfsInode::kSymlink && !inode.IsFastSymlink());
  if (mapped && inode.BlockCount() != 0) {
    const uint64_t n = driver->GetBlockMap(inode.Flags()).Unmap(inode, 0, &freed);
    inode.AdjustBlocks(-static_cast<int64_t>(n));
  }
  const uint64_t xattr = inode.XattrBlock();
  if (xattr != 0) {
    FileSystemDriver::BlockRef b = driver->ReadBlock(xattr);
    const uint32_t references = GetLE32(b.Data() + 4);
    if (references <= 1) {
      freed.emplace_back(xattr, 1);
    } else {
      FileSystemDriver::BlockRef w = driver->Modify(xattr, kWriteReleased);
      PutLE32(w.Data() + 4, references - 1);
    }
    inode.AdjustBlocks(-1);
  }
  const uint64_t now = driver->NowMs();
  inode.SetLinkCount(0);
  inode.SetSize(0);
  inode.SetTime(1, now);
  inode.SetDeletionTime(static_cast<uint32_t>(now / 1000));
  inode.Store(kWriteReleased);
  for (const auto& run : freed) driver->FreeBlocks(run.first, run.second);
  driver->FreeInode(inode.Number(), type == ExtfsInode::kDirectory);
}

}  // namespace

void ExtfsDriver::ExtfsDirectory::DropLink(ExtfsInode& inode) {
  const uint32_t links = inode.LinkCount();
  if (links == 0) EXTFS_CORRUPTED();
  if (inode.NodeType() != ExtfsInode::kDirectory && links > 1) {
    inode.SetLinkCount(links - 1);
    inode.SetTime(1, static_cast<ExtfsDriver*>(Driver())->NowMs());
    inode.Store(kWriteReleased);
    return;
  }
  ReleaseInode(static_cast<ExtfsDriver*>(Driver()), inode);
}

uint32_t ExtfsDriver::ExtfsDirectory::CreateObject(const std::u16string& leaf, uint32_t type, uint32_t permissions,
                                                   const std::string& target, uint32_t major, uint32_t minor) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::string name;
  if (!IsValidPosixEntryName(leaf.c_str()) || !Common::Utf16ToUtf8(name, leaf) || name.size() > 255)
    EXTFS_FAIL(Common::kErrFileCreate);
  const uint16_t bits = TypeBits(type);
  const uint32_t blockSize = driver->BlockSize();
  if (type == ExtfsInode::kSymlink && (target.empty() || target.size() >= blockSize)) EXTFS_FAIL(Common::kErrFileCreate);
  Index();
  if (places_.count(name)) EXTFS_FAIL(Common::kErrFileExists);
  const bool directory = type == ExtfsInode::kDirectory;
  if (directory && inode_.LinkCount() >= kLinkMax) EXTFS_FAIL(Common::kErrFileCreate);
  const uint32_t number = driver->AllocateInode(inode_.Number(), directory);
  ExtfsInode child(driver, number, driver->CachedInode(number, true));
  try {
    uint8_t* raw = const_cast<uint8_t*>(child.Raw());
    child.SetMode(static_cast<uint16_t>(bits | (permissions & 07777)));
    const bool extents = (driver->IncompatFeatures() & 0x40) != 0;
    const bool slowLink = type == ExtfsInode::kSymlink && target.size() >= 60;
    uint32_t flags = inode_.Flags() & (type == ExtfsInode::kRegular ? 0xC4FFu : directory ? 0x1C4FFu & ~kHashedFlag : 0xC0u);
    flags &= ~kExtentsFlag;
    if (extents && (type == ExtfsInode::kRegular || directory || slowLink)) flags |= kExtentsFlag;
    child.SetFlags(flags);
    if (driver->InodeSize() > 128) PutLE16(raw + 0x80, driver->DefaultExtraInodeSize());
    const uint64_t now = driver->NowMs();
    for (int t = 0; t < 4; ++t) child.SetTime(t, now);
    child.SetLinkCount(directory ? 2 : 1);
    if (type == ExtfsInode::kCharDevice || type == ExtfsInode::kBlockDevice) {
      if (major < 256 && minor < 256) {
        PutLE32(child.MutableBlockArea(), major << 8 | minor);
      } else {
        PutLE32(child.MutableBlockArea() + 4, (major & 0xFFF) << 8 | (minor & 0xFFF00) << 12 | (minor & 0xFF));
      }
    } else if (type == ExtfsInode::kSymlink && !slowLink) {
      std::memcpy(child.MutableBlockArea(), target.data(), target.size());
      child.SetSize(target.size());
    } else if (type != ExtfsInode::kFifo && type != ExtfsInode::kSocket) {
      driver->GetBlockMap(flags).InitMap(child);
    }
    if (directory) {
      const uint64_t block = driver->GetBlockMap(flags).Map(child, 0, driver->InodeGoal(number));
      FileSystemDriver::BlockRef w = driver->Modify(block, kWriteData, false);
      PutRecordLength(w.Data(), 12);
      PutEntry(driver, w.Data(), number, ".", ExtfsInode::kDirectory);
      PutRecordLength(w.Data() + 12, blockSize - 12);
      PutEntry(driver, w.Data() + 12, inode_.Number(), "..", ExtfsInode::kDirectory);
      child.SetSize(blockSize);
    } else if (slowLink) {
      const uint64_t block = driver->GetBlockMap(flags).Map(child, 0, driver->InodeGoal(number));
      FileSystemDriver::BlockRef w = driver->Modify(block, kWriteData, false);
      std::memcpy(w.Data(), target.data(), target.size());
      child.SetSize(target.size());
    }
    child.Store(kWriteInodes);
    AddEntry(name, number, type);
  } catch (const Common::Error&) {
    // Nothing names the new inode: it goes back whole.
    ReleaseInode(driver, child);
    driver->Commit();
    throw;
  }
  if (directory) {
    inode_.SetLinkCount(inode_.LinkCount() + 1);
    Touch(kWriteGainEntries);
  }
  // A new file lands with its first bytes, at the file's flush: its data,
  // then its inode, then the entry that names it (one transaction on a
  // journalled volume), so that a cut leaves no file or a whole one.
  if (type != ExtfsInode::kRegular) driver->Commit();
  return number;
}

FileSystemDriver::FileObject* ExtfsDriver::ExtfsDirectory::CreateFile(const std::u16string& leaf) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  // A file of that name is opened as it is; the caller truncates when asked.
  std::string name;
  Place place{0, 0};
  if (Common::Utf16ToUtf8(name, leaf) && !name.empty() && Find(name, &place)) return OpenFile(leaf);
  const uint32_t number = CreateObject(leaf, ExtfsInode::kRegular, 0644, std::string(), 0, 0);
  return new ExtfsFile(driver, ExtfsInode(driver, number));
}

void ExtfsDriver::ExtfsDirectory::CreateDirectory(const std::u16string& leaf) {
  CreateObject(leaf, ExtfsInode::kDirectory, 0755, std::string(), 0, 0);
}

void ExtfsDriver::ExtfsDirectory::CreateSymlink(const std::u16string& leaf, const std::u16string& target) {
  static_cast<ExtfsDriver*>(Driver())->RequireWritable();
  std::string text;
  if (target.empty() || !Common::Utf16ToUtf8(text, target)) EXTFS_FAIL(Common::kErrFileCreate);
  CreateObject(leaf, ExtfsInode::kSymlink, 0777, text, 0, 0);
}

void ExtfsDriver::ExtfsDirectory::CreateNode(const std::u16string& leaf, uint32_t kind, uint32_t permissions,
                                             uint32_t major, uint32_t minor) {
  static_cast<ExtfsDriver*>(Driver())->RequireWritable();
  if (kind != ExtfsInode::kCharDevice && kind != ExtfsInode::kBlockDevice && kind != ExtfsInode::kFifo &&
      kind != ExtfsInode::kSocket)
    EXTFS_FAIL(Common::kErrNotSupported);
  CreateObject(leaf, kind, permissions, std::string(), major, minor);
}

void ExtfsDriver::ExtfsDirectory::DeleteFile(const std::u16string& leaf) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  const uint32_t number = it->InodeNumber();
  ExtfsInode child(driver, number);
  if (child.NodeType() == ExtfsInode::kDirectory) EXTFS_FAIL(Common::kErrFileDelete);
  it.reset();
  // An open file keeps its inode: deleting it under the open object would
  // leave that object writing a released inode.
  if (driver->InodeHeldElsewhere(number, 1)) EXTFS_FAIL(Common::kErrAccessDenied);
  RemoveEntry(EntryNameBytes(leaf));
  DropLink(child);
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::RemoveDirectory(const std::u16string& leaf) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  const uint32_t number = it->InodeNumber();
  ExtfsInode child(driver, number);
  if (child.NodeType() != ExtfsInode::kDirectory) EXTFS_FAIL(Common::kErrFileDelete);
  it.reset();
  {
    ExtfsIterator inside(driver, child);
    if (inside.Next()) EXTFS_FAIL(Common::kErrFileDelete);
  }
  RemoveEntry(EntryNameBytes(leaf));
  if (inode_.LinkCount() > 2) inode_.SetLinkCount(inode_.LinkCount() - 1);
  Touch(kWriteLoseEntries);
  DropLink(child);
  driver->Commit();
}

bool ExtfsDriver::ExtfsDirectory::RenameInPlace(const Place& place, const std::string& oldName,
                                                  const std::string& newName) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  // A hashed directory keeps a name in the block its hash picks.
  if (inode_.Flags() & kHashedFlag) return false;
  const uint32_t blockSize = driver->BlockSize();
  uint64_t run = 0;
  const uint64_t volumeBlock = inode_.LookupRun(place.block, &run);
  if (volumeBlock == 0 || place.offset + 8 > blockSize) EXTFS_CORRUPTED();
  {
    FileSystemDriver::BlockRef b = driver->ReadBlock(volumeBlock);
    const uint8_t* e = b.Data() + place.offset;
    const uint32_t length = RecordLength(e, blockSize);
    if (length < 8 || length > blockSize - place.offset) EXTFS_CORRUPTED();
    if (NameLength(driver, e) != oldName.size() || std::memcmp(e + 8, oldName.data(), oldName.size()) != 0)
      EXTFS_CORRUPTED();
    if (RecordFor(newName.size()) > length) return false;
  }
  // One record changes its name in one write: a cut shows the old name or
  // the new, and the block keeps the gaining class.
  FileSystemDriver::BlockRef w = driver->Modify(volumeBlock, kWriteGainEntries);
  uint8_t* e = w.Data() + place.offset;
  const uint32_t length = RecordLength(e, blockSize);
  std::memset(e + 8, 0, length - 8);
  if (driver->HasFileType()) {
    e[6] = static_cast<uint8_t>(newName.size());
  } else {
    PutLE16(e + 6, static_cast<uint16_t>(newName.size()));
  }
  std::memcpy(e + 8, newName.data(), newName.size());
  places_.erase(oldName);
  places_[newName] = place;
  Touch(kWriteInodes);
  driver->DirectoryChanged(inode_.Number());
  generation_ = driver->DirectoryGeneration(inode_.Number());
  return true;
}

namespace {

// The parent a directory's ".." names.
uint32_t ParentOf(ExtfsDriver* driver, const ExtfsInode& directory) {
  uint64_t run = 0;
  const uint64_t block = directory.LookupRun(0, &run);
  if (block == 0) EXTFS_CORRUPTED();
  FileSystemDriver::BlockRef b = driver->ReadBlock(block);
  const uint8_t* e = b.Data();
  const uint32_t first = RecordLength(e, driver->BlockSize());
  if (first < 12 || first + 12 > driver->BlockSize()) EXTFS_CORRUPTED();
  const uint8_t* dots = e + first;
  if (NameLength(driver, dots) != 2 || dots[8] != '.' || dots[9] != '.') EXTFS_CORRUPTED();
  return GetLE32(dots);
}

// Points a moved directory's ".." at its new parent.
void PointParentAt(ExtfsDriver* driver, const ExtfsInode& directory, uint32_t parent) {
  ParentOf(driver, directory);
  uint64_t run = 0;
  const uint64_t block = directory.LookupRun(0, &run);
  FileSystemDriver::BlockRef w = driver->Modify(block, kWriteReleased);
  const uint32_t first = RecordLength(w.Data(), driver->BlockSize());
  PutLE32(w.Data() + first, parent);
}

}  // namespace

void ExtfsDriver::ExtfsDirectory::Rename(const std::u16string& oldLeaf, DirectoryObject* targetObject,
                                         const std::u16string& newLeaf) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  auto* target = dynamic_cast<ExtfsDirectory*>(targetObject);
  if (!target) EXTFS_FAIL(Common::kErrFileRename);
  const std::string oldName = EntryNameBytes(oldLeaf);
  std::string newName;
  if (!IsValidPosixEntryName(newLeaf.c_str()) || !Common::Utf16ToUtf8(newName, newLeaf) || newName.size() > 255)
    EXTFS_FAIL(Common::kErrFileRename);
  std::unique_ptr<ExtfsIterator> it(Positioned(oldLeaf));
  const uint32_t moved = it->InodeNumber();
  ExtfsInode movedInode(driver, moved);
  const uint32_t type = movedInode.NodeType();
  it.reset();
  const bool directory = type == ExtfsInode::kDirectory;
  const bool across = target->InodeNumber() != inode_.Number();
  if (directory && across) {
    // A directory cannot go below itself: the target's parents must not
    // meet it on the way to the root.
    uint32_t at = target->InodeNumber();
    for (uint32_t steps = 0; at != kRootInode; ++steps) {
      if (at == moved) EXTFS_FAIL(Common::kErrFileRename);
      if (steps > driver->InodesCount()) EXTFS_CORRUPTED();
      at = ParentOf(driver, ExtfsInode(driver, at));
    }
    if (target->inode_.LinkCount() >= kLinkMax) EXTFS_FAIL(Common::kErrFileRename);
  }
  target->Index();
  // A taken name is never replaced, not even by the entry it names: the
  // caller removes what it wants gone first.
  if (target->places_.find(newName) != target->places_.end()) EXTFS_FAIL(Common::kErrFileExists);
  // Both names may show after a cut; never neither. A directory's ".."
  // follows once the old name is gone, so that a cut leaves it under one
  // parent or two, each fixed by e2fsck without loss.
  Place from{0, 0};
  if (!Find(oldName, &from)) EXTFS_FAIL(Common::kErrFileNotFound);
  if (!across && RenameInPlace(from, oldName, newName)) {
    movedInode.SetTime(1, driver->NowMs());
    movedInode.Store(kWriteInodes);
    driver->Commit();
    return;
  }
  target->AddEntry(newName, moved, type);
  if (directory && across) {
    target->inode_.SetLinkCount(target->inode_.LinkCount() + 1);
    target->Touch(kWriteGainEntries);
  }
  // Within one block the old name goes in the same write that brings the
  // new one, so the block keeps the gaining class and the change needs no
  // sync of its own: a cut shows the old name or the new.
  Place to{0, 0};
  const bool oneBlock = !across && target->Find(newName, &to) && to.block == from.block;
  RemoveEntry(oldName, oneBlock);
  if (directory && across) {
    PointParentAt(driver, movedInode, target->InodeNumber());
    if (inode_.LinkCount() > 2) {
      inode_.SetLinkCount(inode_.LinkCount() - 1);
      Touch(kWriteReleased);
    }
  }
  movedInode.SetTime(1, driver->NowMs());
  movedInode.Store(oneBlock ? kWriteInodes : kWriteReleased);
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::ReplaceFile(const std::u16string& leaf, const std::u16string& replaced) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  const std::string name = EntryNameBytes(leaf), target = EntryNameBytes(replaced);
  if (name == target) EXTFS_FAIL(Common::kErrFileRename);
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  ExtfsInode moved(driver, it->InodeNumber());
  it.reset(Positioned(replaced));
  ExtfsInode old(driver, it->InodeNumber());
  it.reset();
  if (moved.NodeType() == ExtfsInode::kDirectory || old.NodeType() == ExtfsInode::kDirectory)
    EXTFS_FAIL(Common::kErrFileRename);
  if (moved.Number() == old.Number()) EXTFS_FAIL(Common::kErrFileRename);
  if (driver->InodeHeldElsewhere(old.Number(), 1)) EXTFS_FAIL(Common::kErrAccessDenied);
  // The name's own entry points at the new inode in one write: a cut
  // leaves it reading the old file or the new. The spare name goes after
  // it and the old inode last, so a cut leaves at most a link count one
  // too high or an unattached old inode, both mended by e2fsck.
  Place place{0, 0};
  if (!Find(target, &place)) EXTFS_FAIL(Common::kErrFileNotFound);
  uint64_t run = 0;
  const uint64_t volumeBlock = inode_.LookupRun(place.block, &run);
  if (volumeBlock == 0) EXTFS_CORRUPTED();
  {
    FileSystemDriver::BlockRef w = driver->Modify(volumeBlock, kWriteGainEntries);
    uint8_t* e = w.Data() + place.offset;
    if (GetLE32(e) != old.Number()) EXTFS_CORRUPTED();
    PutLE32(e, moved.Number());
    if (driver->HasFileType()) e[7] = EntryType(moved.NodeType());
  }
  Touch(kWriteGainEntries);
  driver->DirectoryChanged(inode_.Number());
  generation_ = driver->DirectoryGeneration(inode_.Number());
  RemoveEntry(name);
  DropLink(old);
  moved.SetTime(1, driver->NowMs());
  moved.Store(kWriteReleased);
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::CreateHardLink(const std::u16string& newLeaf, DirectoryObject* existingDirectory,
                                                 const std::u16string& existingLeaf) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  auto* source = dynamic_cast<ExtfsDirectory*>(existingDirectory);
  if (!source) EXTFS_FAIL(Common::kErrFileCreate);
  std::string name;
  if (!IsValidPosixEntryName(newLeaf.c_str()) || !Common::Utf16ToUtf8(name, newLeaf) || name.size() > 255)
    EXTFS_FAIL(Common::kErrFileCreate);
  std::unique_ptr<ExtfsIterator> it(source->Positioned(existingLeaf));
  ExtfsInode linked(driver, it->InodeNumber());
  it.reset();
  if (linked.NodeType() == ExtfsInode::kDirectory || linked.LinkCount() >= kLinkMax) EXTFS_FAIL(Common::kErrFileCreate);
  Index();
  if (places_.count(name)) EXTFS_FAIL(Common::kErrFileExists);
  // The count first: a cut may leave it one too high, never too low.
  linked.SetLinkCount(linked.LinkCount() + 1);
  linked.SetTime(1, driver->NowMs());
  linked.Store(kWriteInodes);
  AddEntry(name, linked.Number(), linked.NodeType());
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::SetFileAttributes(const std::u16string&, uint32_t) {
  static_cast<ExtfsDriver*>(Driver())->RequireWritable();
  EXTFS_FAIL(Common::kErrNotSupported);
}

void ExtfsDriver::ExtfsDirectory::SetPermissions(const std::u16string& leaf, uint32_t mode) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  ExtfsInode inode(driver, it->InodeNumber());
  inode.SetMode(static_cast<uint16_t>((inode.Mode() & 0xF000) | (mode & 07777)));
  inode.SetTime(1, driver->NowMs());
  inode.Store(kWriteInodes);
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::SetOwner(const std::u16string& leaf, uint32_t uid, uint32_t gid) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  ExtfsInode inode(driver, it->InodeNumber());
  inode.SetOwner(uid, gid);
  inode.SetTime(1, driver->NowMs());
  inode.Store(kWriteInodes);
  driver->Commit();
}

void ExtfsDriver::ExtfsDirectory::SetTimes(const std::u16string& leaf, uint64_t modification, uint64_t creation,
                                           uint64_t access) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  driver->RequireWritable();
  std::unique_ptr<ExtfsIterator> it(Positioned(leaf));
  ExtfsInode inode(driver, it->InodeNumber());
  inode.SetTimes(modification, creation, access, driver->NowMs());
  inode.Store(kWriteInodes);
  driver->Commit();
}

}  // namespace extfs
