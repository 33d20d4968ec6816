// The directory iterator: entry records block by block, each checked
// against its block before it is used. Hashed directories read the same
// way, as their index blocks hold no live entries.
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

// An entry's identity: its name.
class EntryName : public file_identifier {
 public:
  explicit EntryName(std::u16string name) : name_(std::move(name)) {}
  file_identifier* Clone() const override { return new (std::nothrow) EntryName(name_); }
  const char16_t* GetName() const override { return name_.c_str(); }

 private:
  std::u16string name_;
};

// Bytes that are no UTF-8 show as U+FFFD, so that every entry can be listed.
std::u16string DisplayName(const std::string& bytes) {
  // Valid UTF-8 converts as a whole; otherwise each byte from 0x80 up becomes one U+FFFD and the
  // rest stay as they are. Names with different bytes can therefore show alike, which is why the
  // iterator keeps the raw bytes beside the shown name.
  std::u16string out;
  if (Common::Utf8ToUtf16(out, bytes.c_str(), static_cast<uint32_t>(bytes.size()))) return out;
  // A failed conversion may have left part of its output behind.
  out.clear();
  for (unsigned char c : bytes) out.push_back(c < 0x80 ? static_cast<char16_t>(c) : u'\xFFFD');
  return out;
}

}  // namespace

std::string EntryNameBytes(const std::u16string& leaf) {
  std::string out;
  // An empty name, or one with no UTF-8 form, can match no entry, so it is reported as not found
  // rather than as an error of its own.
  if (leaf.empty() || !Common::Utf16ToUtf8(out, leaf)) EXTFS_FAIL(Common::kErrFileNotFound);
  return out;
}

ExtfsDriver::ExtfsIterator::ExtfsIterator(ExtfsDriver* driver, const ExtfsInode& directory)
    : driver_(driver), directory_(directory) {
  const uint64_t size = directory.Size();
  blocks_ = size / driver->BlockSize();
  if (size % driver->BlockSize() != 0) EXTFS_CORRUPTED();
}

// The position, block_ and offset_, is left just past the entry found, so the next call resumes
// there. At the end block_ stays at blocks_ and further calls return false again.
bool ExtfsDriver::ExtfsIterator::Step() {
  const uint32_t blockSize = driver_->BlockSize();
  for (;;) {
    if (block_ >= blocks_) return false;
    uint64_t run = 0;
    const uint64_t volumeBlock = directory_.LookupRun(block_, &run);
    if (volumeBlock == 0) {
      // A hole holds no entries.
      block_ += run;
      offset_ = 0;
      continue;
    }
    FileSystemDriver::BlockRef b = driver_->ReadBlock(volumeBlock);
    while (offset_ < blockSize) {
      // The fixed part of a record takes 8 bytes: inode, record length and name length.
      if (blockSize - offset_ < 8) EXTFS_CORRUPTED();
      const uint32_t at = offset_;
      const uint8_t* e = b.Data() + offset_;
      const uint32_t inode = GetLE32(e);
      uint32_t length = GetLE16(e + 4);
      // 64 KiB blocks keep a record that spans the block as 0 or 65535.
      if (blockSize == 65536 && (length == 0 || length == 65535)) length = 65536;
      // With the file type feature, byte 7 holds the type and the name length is byte 6 alone;
      // without it, both bytes are the length.
      const uint32_t nameLength = driver_->HasFileType() ? e[6] : GetLE16(e + 6);
      // A length of at least 8 makes every pass advance, and the other bounds keep record and name
      // inside the block. A 5-byte name needs 13 bytes, so its record takes at least 16.
      if (length < 8 || length % 4 != 0 || length > blockSize - offset_ || 8u + nameLength > length)
        EXTFS_CORRUPTED();
      // Moved on before any of the skips below, so that each continue reaches the next record.
      offset_ += length;
      // Inode 0 marks an unused record; its length still counts as the way to the next one.
      if (inode == 0) continue;
      if (inode > driver_->InodesCount()) EXTFS_CORRUPTED();
      std::string name(reinterpret_cast<const char*>(e + 8), nameLength);
      // No path could name an entry holding a NUL or a '/'.
      if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
        EXTFS_CORRUPTED();
      if (name == "." || name == "..") continue;
      // Entries hold inode numbers counted from 1, while the exclusion test counts from 0.
      if (driver_->IsInodeExcluded(inode - 1)) continue;
      inodeNumber_ = inode;
      entryBlock_ = block_;
      entryOffset_ = at;
      rawName_ = std::move(name);
      name_ = DisplayName(rawName_);
      return true;
    }
    ++block_;
    offset_ = 0;
  }
}

bool ExtfsDriver::ExtfsIterator::Next() {
  started_ = true;
  // All that belonged to the last entry goes first; when Step finds no more, inodeNumber_ stays 0
  // and Entry reports not found.
  entry_.reset();
  targetKnown_ = false;
  target_.clear();
  inodeNumber_ = 0;
  name_.clear();
  rawName_.clear();
  return Step();
}

void ExtfsDriver::ExtfsIterator::PositionAt(uint64_t block, uint32_t offset) {
  block_ = block;
  offset_ = offset;
  // Step passes over unused records and may stop at a later entry. If the record at offset 24 was
  // removed and the next lies at 40, the offsets differ and the caller gets not found instead of a
  // wrong entry.
  if (!Next() || entryBlock_ != block || entryOffset_ != offset) EXTFS_FAIL(Common::kErrFileNotFound);
}

const ExtfsInode& ExtfsDriver::ExtfsIterator::Entry() {
  if (inodeNumber_ == 0) EXTFS_FAIL(Common::kErrFileNotFound);
  // The inode is read on first need and kept until Next, so listing names alone costs no inode
  // reads. The returned reference lasts just as long.
  if (!entry_) entry_.reset(new ExtfsInode(driver_, inodeNumber_));
  return *entry_;
}

file_identifier* ExtfsDriver::ExtfsIterator::GetIdentifier() { return new EntryName(name_); }

uint32_t ExtfsDriver::ExtfsIterator::GetKind() { return Entry().NodeType(); }

uint64_t ExtfsDriver::ExtfsIterator::GetVolumeOffset() {
  const ExtfsInode& e = Entry();
  if (e.NodeType() != ExtfsInode::kRegular && e.NodeType() != ExtfsInode::kDirectory) return 0;
  if (e.Size() == 0) return 0;
  uint64_t run = 0;
  const uint64_t block = e.LookupRun(0, &run);
  // Counted in sectors: with 4096-byte blocks and 512-byte sectors, block 1000 gives 8000. A file
  // that starts with a hole gives 0.
  return block * (driver_->BlockSize() / driver_->SectorSize());
}

uint32_t ExtfsDriver::ExtfsIterator::GetDeviceMajor() {
  uint32_t major = 0, minor = 0;
  const uint32_t type = Entry().NodeType();
  if (type == ExtfsInode::kCharDevice || type == ExtfsInode::kBlockDevice) Entry().DeviceNumbers(&major, &minor);
  return major;
}

uint32_t ExtfsDriver::ExtfsIterator::GetDeviceMinor() {
  uint32_t major = 0, minor = 0;
  const uint32_t type = Entry().NodeType();
  if (type == ExtfsInode::kCharDevice || type == ExtfsInode::kBlockDevice) Entry().DeviceNumbers(&major, &minor);
  return minor;
}

const char16_t* ExtfsDriver::ExtfsIterator::GetLinkTarget() {
  if (Entry().NodeType() != ExtfsInode::kSymlink) return nullptr;
  if (!targetKnown_) {
    // Decoded once per entry and held in target_, so the returned pointer stays good until the
    // next call of Next.
    target_ = DisplayName(Entry().LinkTarget());
    targetKnown_ = true;
  }
  return target_.c_str();
}

}  // namespace extfs
