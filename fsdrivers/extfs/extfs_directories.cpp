// Directories: lookups by name through the iterator, subdirectory ids, and
// the changes, which this driver refuses.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

namespace extfs {

ExtfsDriver::ExtfsDirectory::ExtfsDirectory(ExtfsDriver* driver, uint64_t id)
    : DirectoryObject(driver, id),
      inode_(driver, id == 0 ? kRootInode : (id > driver->InodesCount() ? 0 : static_cast<uint32_t>(id))) {
  if (!inode_.IsDirectory()) EXTFS_CORRUPTED();
}

ExtfsDriver::ExtfsIterator* ExtfsDriver::ExtfsDirectory::Positioned(const std::u16string& leaf) {
  const std::string name = EntryNameBytes(leaf);
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  if (!indexed_) {
    std::map<std::string, Place> places;
    std::unique_ptr<ExtfsIterator> all(new ExtfsIterator(driver, inode_));
    // A name met twice keeps its first entry, as a scan from the start finds.
    while (all->Next()) places.emplace(all->RawName(), Place{all->EntryBlock(), all->EntryOffset()});
    places_.swap(places);
    indexed_ = true;
  }
  const auto found = places_.find(name);
  if (found == places_.end()) EXTFS_FAIL(Common::kErrFileNotFound);
  std::unique_ptr<ExtfsIterator> it(new ExtfsIterator(driver, inode_));
  it->PositionAt(found->second.block, found->second.offset);
  return it.release();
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

void ExtfsDriver::ExtfsDirectory::Refuse(uint32_t code) {
  // Every change is refused; a read-only volume says so first.
  (void)code;
  EXTFS_FAIL(Common::kErrReadOnly);
}

FileSystemDriver::FileObject* ExtfsDriver::ExtfsDirectory::CreateFile(const std::u16string&) {
  Refuse(Common::kErrFileCreate);
}
void ExtfsDriver::ExtfsDirectory::DeleteFile(const std::u16string&) { Refuse(Common::kErrFileDelete); }
void ExtfsDriver::ExtfsDirectory::RemoveDirectory(const std::u16string&) { Refuse(Common::kErrFileDelete); }
void ExtfsDriver::ExtfsDirectory::CreateDirectory(const std::u16string&) { Refuse(Common::kErrFileCreate); }
void ExtfsDriver::ExtfsDirectory::Rename(const std::u16string&, DirectoryObject*, const std::u16string&) {
  Refuse(Common::kErrFileRename);
}
void ExtfsDriver::ExtfsDirectory::CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) {
  Refuse(Common::kErrFileCreate);
}
void ExtfsDriver::ExtfsDirectory::CreateSymlink(const std::u16string&, const std::u16string&) {
  Refuse(Common::kErrFileCreate);
}
void ExtfsDriver::ExtfsDirectory::SetFileAttributes(const std::u16string&, uint32_t) {
  Refuse(Common::kErrFileWrite);
}
void ExtfsDriver::ExtfsDirectory::SetPermissions(const std::u16string&, uint32_t) { Refuse(Common::kErrFileWrite); }
void ExtfsDriver::ExtfsDirectory::SetOwner(const std::u16string&, uint32_t, uint32_t) {
  Refuse(Common::kErrFileWrite);
}
void ExtfsDriver::ExtfsDirectory::SetTimes(const std::u16string&, uint64_t, uint64_t, uint64_t) {
  Refuse(Common::kErrFileWrite);
}
void ExtfsDriver::ExtfsDirectory::CreateNode(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t) {
  Refuse(Common::kErrFileCreate);
}

// ---- files ----

ExtfsDriver::ExtfsFile::ExtfsFile(ExtfsDriver* driver, const ExtfsInode& inode) : driver_(driver), inode_(inode) {}

void ExtfsDriver::ExtfsFile::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  const uint32_t blockSize = driver_->BlockSize();
  const uint64_t perBlock = blockSize / driver_->SectorSize();
  const uint64_t size = inode_.Size();
  if (offset >= size) EXTFS_FAIL(Common::kErrFileEnd);
  uint64_t run = 0;
  const uint64_t block = inode_.LookupRun(offset / blockSize, &run);
  const uint64_t left = (size - 1) / blockSize - offset / blockSize + 1;
  if (run > left) run = left;
  const uint64_t within = (offset % blockSize) / driver_->SectorSize();
  *firstSector = block == 0 ? 0 : block * perBlock + within;
  *sectorCount = run * perBlock - within;
}

void ExtfsDriver::ExtfsFile::ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  const uint64_t fileSize = inode_.Size();
  if (offset >= fileSize) return;
  if (size > fileSize - offset) size = static_cast<uint32_t>(fileSize - offset);
  const uint32_t blockSize = driver_->BlockSize();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (*done < size) {
    const uint64_t at = offset + *done;
    uint64_t run = 0;
    const uint64_t block = inode_.LookupRun(at / blockSize, &run);
    const uint32_t within = static_cast<uint32_t>(at % blockSize);
    const uint64_t runBytes = run * blockSize - within;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(runBytes, size - *done));
    if (block == 0) {
      std::memset(out + *done, 0, take);
    } else if (within == 0 && take >= blockSize) {
      const uint32_t whole = take / blockSize;
      driver_->ReadBlocksInto(out + *done, block, whole);
      *done += whole * blockSize;
      continue;
    } else {
      FileSystemDriver::BlockRef b = driver_->ReadBlock(block);
      const uint32_t part = std::min<uint32_t>(take, blockSize - within);
      std::memcpy(out + *done, b.Data() + within, part);
      *done += part;
      continue;
    }
    *done += take;
  }
}

void ExtfsDriver::ExtfsFile::WriteAt(const void*, uint64_t, uint32_t, uint32_t* done) {
  *done = 0;
  EXTFS_FAIL(Common::kErrReadOnly);
}

void ExtfsDriver::ExtfsFile::SetSize(uint64_t) { EXTFS_FAIL(Common::kErrReadOnly); }

void ExtfsDriver::ExtfsFile::SetTimes(uint64_t, uint64_t, uint64_t) { EXTFS_FAIL(Common::kErrReadOnly); }

}  // namespace extfs
