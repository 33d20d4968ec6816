// Extended attributes and the backup object: one inode as the records
// attributes, POSIX metadata, extended attributes, data in backup-stream
// form, times and inode flags, in that order.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/framework/driver_objects.h"

using Common::GetLE16;
using Common::GetLE32;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

namespace extfs {

namespace {

constexpr uint32_t kXattrMagic = 0xEA020000;
constexpr uint32_t kRecordBytes = 0x40000;
constexpr uint32_t kDataBytes = 0x4001C;
constexpr uint32_t kSparseHeader = 28, kWholeHeader = 20;
enum Record : uint32_t { kEnd = 0, kAttributes = 1, kData = 2, kTimes = 5, kPosix = 6, kXattrs = 7, kFlags = 8 };

// The full name of an attribute from its stored index and name; the ACLs
// and the rich ACL have fixed names.
std::string FullName(uint8_t index, const uint8_t* name, uint32_t length) {
  const std::string stored(reinterpret_cast<const char*>(name), length);
  switch (index) {
    case 2:
      return "system.posix_acl_access";
    case 3:
      return "system.posix_acl_default";
    case 4:
      return "trusted." + stored;
    case 5:
      return "lustre." + stored;
    case 6:
      return "security." + stored;
    case 7:
      return "system." + stored;
    case 8:
      return "system.richacl";
    default:
      return "user." + stored;
  }
}

// The size an ACL of `stored` bytes takes in the standard attribute form.
uint32_t AclSize(uint32_t stored) {
  if (stored < 4) EXTFS_CORRUPTED();
  uint32_t count;
  if (stored < 20) {
    if (stored % 4 != 0) EXTFS_CORRUPTED();
    count = (stored - 4) / 4;
  } else {
    if ((stored - 20) % 8 != 0) EXTFS_CORRUPTED();
    count = (stored - 20) / 8 + 4;
  }
  return 8 * count + 4;
}

void ConvertAcl(const uint8_t* in, uint32_t stored, uint8_t* out, uint32_t delivered) {
  if (GetLE32(in) != 1) EXTFS_CORRUPTED();
  PutLE32(out, 2);
  uint32_t at = 4, put = 4;
  while (at < stored) {
    if (stored - at < 4) EXTFS_CORRUPTED();
    const uint16_t tag = GetLE16(in + at), permissions = GetLE16(in + at + 2);
    uint32_t id = 0xFFFFFFFFu;
    if (tag == 2 || tag == 8) {
      if (stored - at < 8) EXTFS_CORRUPTED();
      id = GetLE32(in + at + 4);
      at += 8;
    } else if (tag == 1 || tag == 4 || tag == 16 || tag == 32) {
      at += 4;
    } else {
      EXTFS_CORRUPTED();
    }
    if (put + 8 > delivered) EXTFS_CORRUPTED();
    PutLE16(out + put, tag);
    PutLE16(out + put + 2, permissions);
    PutLE32(out + put + 4, id);
    put += 8;
  }
}

// The bytes after the inode's extra fields, where in-inode attributes live.
const uint8_t* ExtraArea(const ExtfsInode& inode, uint32_t inodeSize, uint32_t* size) {
  *size = 0;
  if (inodeSize <= 128) return nullptr;
  uint32_t start = 128 + GetLE16(inode.Raw() + 0x80);
  if (start > inodeSize) start = 128;
  *size = inodeSize - start;
  return inode.Raw() + start;
}

}  // namespace

bool HasExtendedAttributes(ExtfsDriver& driver, const ExtfsInode& inode) {
  if (inode.XattrBlock() != 0) return true;
  uint32_t size = 0;
  const uint8_t* area = ExtraArea(inode, driver.InodeSize(), &size);
  return size >= 4 && GetLE32(area) == kXattrMagic;
}

class ExtfsBackupObject : public FileSystemDriver::BackupObject {
 public:
  ExtfsBackupObject(ExtfsDriver* driver, const ExtfsInode& inode, uint32_t options)
      : driver_(driver), inode_(inode), options_(options) {
    Advance();
  }

  uint32_t Read(void* buffer) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    switch (kind) {
      case kAttributes:
        PutLE32(out, inode_.IsDirectory() ? 16 : 0);
        Advance();
        return 4;
      case kTimes:
        PutLE64(out, inode_.Time(2).Milliseconds());
        PutLE64(out + 8, inode_.Time(3).Milliseconds());
        Advance();
        return 16;
      case kFlags:
        PutLE32(out, inode_.Flags());
        Advance();
        return 4;
      case kPosix:
        return Posix(out);
      case kXattrs:
        return Xattrs(out);
      case kData:
        return Data(out);
      default:
        EXTFS_CORRUPTED();
    }
  }

 private:
  void Set(uint32_t next, uint32_t bytes, uint32_t align = 1) {
    kind = next;
    size = bytes;
    alignment = align;
  }

  void Advance() {
    switch (kind) {
      case kEnd:
        return Set(kAttributes, 4);
      case kAttributes:
        return Set(kPosix, kRecordBytes);
      case kPosix:
        if (HasExtendedAttributes(*driver_, inode_)) return Set(kXattrs, kRecordBytes);
        [[fallthrough]];
      case kXattrs:
        if ((inode_.Mode() & 0xF000) == 0x8000 && inode_.Size() != 0 && !(options_ & 4))
          return Set(kData, kDataBytes, driver_->SectorSize());
        [[fallthrough]];
      case kData:
        return Set(kTimes, 16);
      case kTimes:
        return Set(kFlags, 4);
      case kFlags:
        return Set(kEnd, 0);
      default:
        EXTFS_CORRUPTED();
    }
  }

  uint32_t Posix(uint8_t* out) {
    const uint32_t type = inode_.NodeType();
    uint8_t record[28] = {};
    std::u16string target;
    uint32_t bytes = 20;
    if (type == ExtfsInode::kCharDevice || type == ExtfsInode::kBlockDevice) {
      uint32_t major = 0, minor = 0;
      inode_.DeviceNumbers(&major, &minor);
      PutLE32(record + 20, major);
      PutLE32(record + 24, minor);
      bytes = 28;
    } else if (type == ExtfsInode::kSymlink) {
      const std::string stored = inode_.LinkTarget();
      if (!Common::Utf8ToUtf16(target, stored.c_str(), static_cast<uint32_t>(stored.size()))) target.clear();
      const size_t cap = std::min<size_t>((size - 22) / 2, 0xFFFF) - 1;
      if (target.size() > cap) target.resize(cap);
      bytes = 24 + 2 * static_cast<uint32_t>(target.size());
    }
    if (bytes > size) {
      Advance();
      return 0;
    }
    PutLE32(record, bytes);
    PutLE32(record + 4, type);
    PutLE32(record + 8, inode_.Uid());
    PutLE32(record + 12, inode_.Gid());
    PutLE32(record + 16, inode_.Mode() & 0xFFF);
    if (type == ExtfsInode::kSymlink) {
      std::memcpy(out, record, 20);
      PutLE16(out + 20, static_cast<uint16_t>(target.size()));
      for (size_t i = 0; i < target.size(); ++i) PutLE16(out + 22 + 2 * i, target[i]);
      PutLE16(out + 22 + 2 * target.size(), 0);
    } else {
      std::memcpy(out, record, bytes);
    }
    Advance();
    return bytes;
  }

  // Writes the entries of one area from `offset_` on, each checked against
  // the area; false when one did not fit in what is left of the buffer.
  bool Entries(const uint8_t* area, uint32_t end, uint8_t* out, uint32_t& written) {
    while (offset_ + 4 <= end && GetLE32(area + offset_) != 0) {
      if (end - offset_ < 16) EXTFS_CORRUPTED();
      const uint8_t* e = area + offset_;
      const uint32_t nameLength = e[0];
      const uint32_t next = offset_ + ((16 + nameLength + 3) & ~3u);
      const uint32_t valueOffset = GetLE16(e + 2), valueSize = GetLE32(e + 8);
      if (next > end || (valueSize != 0 && next > valueOffset) || valueOffset > end ||
          valueSize > end - valueOffset)
        EXTFS_CORRUPTED();
      if (GetLE32(e + 4) != 0) EXTFS_FAIL(Common::kErrNotSupported);  // values kept in inodes of their own
      const std::string name = FullName(e[1], e + 16, nameLength);
      const bool acl = e[1] == 2 || e[1] == 3;
      const uint32_t delivered = acl ? AclSize(valueSize) : valueSize;
      const uint64_t need = 10ull + name.size() + 1 + delivered;
      if (need > size - written) return false;
      uint8_t* o = out + written;
      PutLE16(o, static_cast<uint16_t>(name.size() + 1));
      PutLE64(o + 2, delivered);
      std::memcpy(o + 10, name.c_str(), name.size() + 1);
      const uint8_t* value = area + valueOffset;
      if (acl)
        ConvertAcl(value, valueSize, o + 10 + name.size() + 1, delivered);
      else
        std::memcpy(o + 10 + name.size() + 1, value, valueSize);
      written += static_cast<uint32_t>(need);
      offset_ = next;
    }
    return true;
  }

  uint32_t Xattrs(uint8_t* out) {
    uint32_t written = 0;
    if (phase_ == 0) {
      uint32_t areaSize = 0;
      const uint8_t* area = ExtraArea(inode_, driver_->InodeSize(), &areaSize);
      if (areaSize >= 4 && GetLE32(area) == kXattrMagic) {
        // Values count from the first entry, just after the magic.
        if (!Entries(area + 4, areaSize - 4, out, written)) return written;
      }
      phase_ = 1;
      offset_ = 0;
    }
    if (phase_ == 1) {
      const uint64_t number = inode_.XattrBlock();
      if (number != 0) {
        FileSystemDriver::BlockRef b = driver_->ReadBlock(number);
        if (offset_ == 0) {
          if (GetLE32(b.Data()) != kXattrMagic || GetLE32(b.Data() + 4) == 0 || GetLE32(b.Data() + 8) != 1)
            EXTFS_CORRUPTED();
          offset_ = 32;
        }
        if (!Entries(b.Data(), driver_->BlockSize(), out, written)) return written;
      }
      phase_ = 2;
    }
    Advance();
    return written;
  }

  uint32_t Data(uint8_t* out) {
    const uint64_t bs = driver_->BlockSize();
    const uint64_t fileSize = inode_.Size();
    const uint64_t nb = (fileSize + bs - 1) / bs;
    uint32_t header = 0;
    uint8_t head[kSparseHeader] = {};
    if (position_ == runEnd_) {
      uint64_t at = position_;
      while (at < nb) {
        uint64_t run = 0;
        if (inode_.LookupRun(at, &run) != 0) break;
        at += std::min(run, nb - at);
      }
      uint64_t end = at;
      while (end < nb) {
        uint64_t run = 0;
        if (inode_.LookupRun(end, &run) == 0) break;
        end += std::min(run, nb - end);
      }
      position_ = at;
      runEnd_ = end;
      const uint64_t from = std::min(fileSize, at * bs), to = std::min(fileSize, end * bs);
      if (at == 0 && end == nb) {
        PutLE32(head, 1);
        PutLE64(head + 8, fileSize);
        header = kWholeHeader;
      } else {
        PutLE32(head, 9);
        PutLE32(head + 4, 8);
        PutLE64(head + 8, 8 + (to - from));
        PutLE64(head + 20, from);
        header = kSparseHeader;
      }
    }
    const uint64_t old = position_;
    const uint64_t most = (kDataBytes - kSparseHeader) / bs;
    const uint64_t stop = std::min(runEnd_, position_ + most);
    uint8_t* data = out + header;
    while (position_ < stop) {
      uint64_t run = 0;
      const uint64_t block = inode_.LookupRun(position_, &run);
      if (block == 0) EXTFS_CORRUPTED();
      const uint64_t take = std::min(run, stop - position_);
      driver_->ReadBlocksInto(data + (position_ - old) * bs, block, take);
      position_ += take;
    }
    if (header) std::memcpy(out, head, header);
    const uint32_t bytes =
        static_cast<uint32_t>(std::min(fileSize, position_ * bs) - std::min(fileSize, old * bs)) + header;
    if (position_ >= nb) Advance();
    return bytes;
  }

  ExtfsDriver* driver_;
  ExtfsInode inode_;
  uint32_t options_;
  uint64_t position_ = 0;
  uint64_t runEnd_ = 0;
  uint32_t phase_ = 0;
  uint32_t offset_ = 0;
};

FileSystemDriver::BackupObject* ExtfsDriver::ExtfsDirectory::CreateBackupObject(IteratorObject* entry,
                                                                               uint32_t flags) {
  auto* driver = static_cast<ExtfsDriver*>(Driver());
  if (entry == nullptr) return new ExtfsBackupObject(driver, inode_, flags);
  auto* it = dynamic_cast<ExtfsIterator*>(entry);
  if (!it) EXTFS_FAIL(Common::kErrFileOpen);
  return new ExtfsBackupObject(driver, it->Entry(), flags);
}

FileSystemDriver::BackupObject* ExtfsDriver::ExtfsFile::CreateBackupObject(uint32_t flags) {
  return new ExtfsBackupObject(driver_, inode_, flags);
}

}  // namespace extfs
