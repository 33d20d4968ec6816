/*
 * Turns a catalog record into a stream of typed pieces. The factory picks the pieces by record
 * type and adds them to one HFSPlusBackupObject, which reads them in the order added. Small pieces
 * are built in memory up front, while fork data is fetched from the volume as the stream is read.
 * Throughout, kind describes the piece the next Read will deliver, and kind 0 means there is
 * nothing left, which is how the composite knows when to move on. Records are big-endian; the
 * numbers in the payloads are written little-endian.
 */
#include "fsdrivers/hfsplus/hfsplus_backup.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/hfsplus/btree/errors.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "fsdrivers/hfsplus/hfsplus_time.h"

// Being a macro, it expands COMMON_LINE_TAG at the check that failed.
#define HFSPLUS_BACKUP_FAILED() ::hfsplus::ThrowFileError(COMMON_LINE_TAG, ::Common::kErrBackup)

namespace hfsplus {

namespace {

// The size test lets callers read fixed offsets of the record without further bounds checks;
// thread records are refused.
bool IsFileOrFolder(const Record& record) {
  const uint16_t type = RecordType(record);
  return (type == kFileRecord && record.size() >= kFileRecordBytes) ||
         (type == kFolderRecord && record.size() >= kFolderRecordBytes);
}

// The object type of a mode, or false for a type the stream has none for.
bool ObjectType(const Record& record, uint32_t& type) {
  const uint16_t mode = RecordMode(record) & 0xF000;
  // A folder must also carry the directory mode 0x4000. type is set even when the answer is false,
  // so callers have to test the result first.
  if (RecordType(record) == kFolderRecord) {
    type = 128;
    return mode == 0x4000;
  }
  switch (mode) {
    case 0x8000: type = 0; return true;
    case 0x2000: type = 1; return true;
    case 0x6000: type = 2; return true;
    case 0x1000: type = 3; return true;
    case 0xC000: type = 4; return true;
    case 0xA000: type = 5; return true;
    default: return false;
  }
}

// Builds the 20-byte head shared by the kind 6 pieces. bytes is the size of the whole payload, at
// least 20; it is stored in the first field, and anything past the head stays zero for the caller
// to fill. A file with mode 0x81A4 gets object type 0 from the masked 0x8000, while the full
// 0x81A4 goes in at offset 16.
std::vector<uint8_t> PosixPayload(const Record& record, uint32_t bytes) {
  uint32_t type = 0;
  if (!IsFileOrFolder(record) || !ObjectType(record, type)) HFSPLUS_BACKUP_FAILED();
  std::vector<uint8_t> p(bytes, 0);
  Common::PutLE32(p.data(), bytes);
  Common::PutLE32(p.data() + 4, type);
  Common::PutLE32(p.data() + 8, Common::GetBE32(record.data() + rec::kOwner));
  Common::PutLE32(p.data() + 12, Common::GetBE32(record.data() + rec::kGroup));
  Common::PutLE32(p.data() + 16, RecordMode(record));
  return p;
}

}  // namespace

HFSPlusBackupFixedItem::HFSPlusBackupFixedItem(uint32_t pieceKind, std::vector<uint8_t> payload)
    : payload_(std::move(payload)) {
  kind = pieceKind;
  size = static_cast<uint32_t>(payload_.size());
  alignment = 1;
}

// The buffer must hold size bytes, since the payload is copied in one go. Clearing kind marks the
// piece as spent, and a second Read returns 0.
uint32_t HFSPlusBackupFixedItem::Read(void* buffer) {
  if (kind == 0) return 0;
  std::memcpy(buffer, payload_.data(), payload_.size());
  kind = 0;
  return static_cast<uint32_t>(payload_.size());
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupAttributes(const Record& record) {
  if (!IsFileOrFolder(record)) HFSPLUS_BACKUP_FAILED();
  std::vector<uint8_t> p(4, 0);
  Common::PutLE32(p.data(), RecordType(record) == kFolderRecord ? 0x10 : 0);
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kAttributes, std::move(p));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupFileTimes(const Record& record) {
  if (!IsFileOrFolder(record)) HFSPLUS_BACKUP_FAILED();
  std::vector<uint8_t> p(16, 0);
  Common::PutLE64(p.data(),
                  static_cast<uint64_t>(HfsTimeToMs(Common::GetBE32(record.data() + rec::kContentModDate))));
  Common::PutLE64(p.data() + 8, static_cast<uint64_t>(HfsTimeToMs(Common::GetBE32(record.data() + rec::kCreateDate))));
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kTimes, std::move(p));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupPosixAttributes(const Record& record) {
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kPosix, PosixPayload(record, 20));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupSymlinkTarget(const Record& record, const std::u16string& target) {
  const uint32_t units = static_cast<uint32_t>(target.size());
  if (RecordType(record) != kFileRecord || units == 0 || 2 * units > kMaxLinkTargetBytes) HFSPLUS_BACKUP_FAILED();
  // After the 20-byte head come a 2-byte length, the UTF-16 text and two zero bytes that the
  // length does not count. A three-unit target makes 30 bytes: 6 at offset 20, text at 22 to 27,
  // zeros at 28 and 29.
  std::vector<uint8_t> p = PosixPayload(record, 24 + 2 * units);
  Common::PutLE16(p.data() + 20, static_cast<uint16_t>(2 * units));
  for (uint32_t i = 0; i < units; ++i) Common::PutLE16(p.data() + 22 + 2 * i, target[i]);
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kPosix, std::move(p));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupDeviceNodeContent(const Record& record) {
  std::vector<uint8_t> p = PosixPayload(record, 28);
  if (RecordType(record) != kFileRecord) HFSPLUS_BACKUP_FAILED();
  // The 32-bit field is split into its upper and lower 16 bits, each widened to 32 bits in the
  // payload.
  const uint32_t special = Common::GetBE32(record.data() + rec::kSpecial);
  Common::PutLE32(p.data() + 20, special >> 16);
  Common::PutLE32(p.data() + 24, special & 0xFFFF);
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kPosix, std::move(p));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupPosixExtendedAttributes(const std::string& name, uint64_t size) {
  if (name.size() > kMaxAttributeNameUnits) HFSPLUS_BACKUP_FAILED();
  const uint32_t m = static_cast<uint32_t>(name.size());
  // A name is followed by one zero byte, which the stored length leaves out; an empty name has
  // neither. The 20 characters of com.apple.FinderInfo make 31 bytes, with the name starting at
  // offset 10.
  std::vector<uint8_t> p(m == 0 ? 10 : 11 + m, 0);
  Common::PutLE16(p.data(), static_cast<uint16_t>(m));
  Common::PutLE64(p.data() + 2, size);
  std::memcpy(p.data() + 10, name.data(), m);
  return std::make_unique<HFSPlusBackupFixedItem>(backup::kExtendedAttribute, std::move(p));
}

std::unique_ptr<HFSPlusBackupedItem> HFSPlusBackupFinderInfoContent(const Record& record) {
  if (!IsFileOrFolder(record)) HFSPLUS_BACKUP_FAILED();
  // Bytes 48 to 79 lie within the smaller 88-byte folder record too, so one range serves both
  // types.
  return std::make_unique<HFSPlusBackupFixedItem>(
      backup::kExtendedAttribute, std::vector<uint8_t>(record.data() + 48, record.data() + 80));
}

HFSPlusBackupExtentsArray::HFSPlusBackupExtentsArray(HFSPlusDriver& driver, const Record& record, uint32_t forkAt,
                                                     uint32_t pieceKind, uint32_t flags)
    : driver_(driver) {
  if (RecordType(record) != kFileRecord || record.size() < kFileRecordBytes) HFSPLUS_BACKUP_FAILED();
  const uint8_t* forkData = record.data() + forkAt;
  const uint32_t forkBlocks = Common::GetBE32(forkData + 12);
  // An empty fork leaves kind 0 and no fork_; Read tests kind before it touches fork_.
  if (!Setup(forkData)) return;
  if (pieceKind == backup::kContent && (flags & backup::kLeaveDataOut)) {
    size = 0;
    return;
  }
  fork_ = std::make_unique<ForkContent>(forkData, RecordId(record), forkAt == rec::kDataFork ? 0x00 : 0xFF,
                                        &driver.Overflow(), blockSize_, driver.TotalBlocks());
  // ForkContent accepts extents that cover the logical size yet fall short of the fork's block
  // count. Here the two counts must agree exactly. kind is set last, once the fork has passed.
  uint64_t total = 0;
  for (const ExtentDescriptor& e : fork_->Extents()) total += e.blockCount;
  if (total != forkBlocks) HFSPLUS_BACKUP_FAILED();
  kind = pieceKind;
}

HFSPlusBackupExtentsArray::HFSPlusBackupExtentsArray(HFSPlusDriver& driver, const uint8_t* forkData,
                                                     const ExtentsDescriptorArray& extents)
    : driver_(driver) {
  if (!Setup(forkData)) return;
  fork_ = std::make_unique<ForkContent>(forkData, extents, blockSize_, driver.TotalBlocks());
  if (extents.TotalBlocks() != Common::GetBE32(forkData + 12)) HFSPLUS_BACKUP_FAILED();
  kind = backup::kExtendedAttribute;
}

// Sets the largest chunk a Read can return: the allocated bytes, capped at 64 KiB. Three 4096-byte
// blocks give 12288. The block size must be a multiple of the sector size and divide 64 KiB, so
// that a full chunk is a whole number of blocks.
bool HFSPlusBackupExtentsArray::Setup(const uint8_t* forkData) {
  kind = 0;
  size = backup::kChunkBytes;
  alignment = 1;
  logicalSize_ = Common::GetBE64(forkData);
  const uint32_t forkBlocks = Common::GetBE32(forkData + 12);
  if (logicalSize_ == 0) {
    // No chunk; a fork claiming blocks without bytes disagrees with itself.
    size = 0;
    if (forkBlocks != 0) HFSPLUS_BACKUP_FAILED();
    return false;
  }
  blockSize_ = driver_.BlockSize();
  const uint32_t unit = driver_.FileSystemDriver::SectorSize();
  if (unit == 0 || blockSize_ % unit != 0 || backup::kChunkBytes % blockSize_ != 0) HFSPLUS_BACKUP_FAILED();
  size = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(blockSize_) * forkBlocks, backup::kChunkBytes));
  alignment = blockSize_;
  return true;
}

// Each call delivers the rest of the current extent, cut to size and to the bytes left. With
// 4096-byte blocks, extents of 3 and 20 blocks and a logical size of 90000, the reads return
// 12288, 65536 and 12176 bytes. Only the last can end inside a block, so each read starts on a
// block boundary.
uint32_t HFSPlusBackupExtentsArray::Read(void* buffer) {
  if (kind == 0 || done_ >= logicalSize_) {
    kind = 0;
    return 0;
  }
  uint64_t at = 0, run = 0;
  if (!fork_->Locate(done_, &at, &run)) HFSPLUS_CORRUPTED();
  // One extent at a time, whole blocks, never past the logical size.
  const uint64_t bytes = std::min<uint64_t>({run, size, logicalSize_ - done_});
  driver_.ReadBytes(buffer, at, static_cast<uint32_t>(bytes));
  done_ += bytes;
  // Clearing kind together with the last bytes lets the composite move on without an extra empty
  // read.
  if (done_ >= logicalSize_) kind = 0;
  return static_cast<uint32_t>(bytes);
}

void HFSPlusBackupObject::Add(std::unique_ptr<FileSystemDriver::BackupObject> member) {
  members_.push_back(std::move(member));
  // Publishes the first piece's kind, size and alignment, so they can be seen before any Read.
  // Later members wait for the Settle calls in Read.
  if (members_.size() == 1) Settle();
}

// Skips members that are spent or were empty from the start, then copies the current one's kind,
// size and alignment to this object. Once all are passed, kind becomes 0.
void HFSPlusBackupObject::Settle() {
  while (current_ < members_.size() && members_[current_]->kind == 0) ++current_;
  if (current_ >= members_.size()) {
    kind = 0;
    return;
  }
  kind = members_[current_]->kind;
  size = members_[current_]->size;
  alignment = members_[current_]->alignment;
}

uint32_t HFSPlusBackupObject::Read(void* buffer) {
  Settle();
  if (kind == 0) return 0;
  const uint32_t done = members_[current_]->Read(buffer);
  // Settling again after the read shows the caller the next piece's kind and size before it
  // supplies a buffer.
  Settle();
  return done;
}

FileSystemDriver::BackupObject* HFSPlusBackupObjectFactory::CreateBackupObject(uint32_t cnid, uint32_t flags) {
  return CreateFromRecord(driver_.Catalog().GetRecordById(cnid), flags);
}

void HFSPlusBackupObjectFactory::AddFinderInfo(HFSPlusBackupObject& object, const Record& record) {
  object.Add(HFSPlusBackupPosixExtendedAttributes("com.apple.FinderInfo", 32));
  object.Add(HFSPlusBackupFinderInfoContent(record));
}

// A fork without blocks adds neither header nor data. Otherwise the header carrying the logical
// size has to come directly before the data, as with the other kind 7 values.
void HFSPlusBackupObjectFactory::AddResourceFork(HFSPlusBackupObject& object, const Record& record, uint32_t flags) {
  if (Common::GetBE32(record.data() + rec::kResourceFork + 12) == 0) return;
  object.Add(HFSPlusBackupPosixExtendedAttributes("com.apple.ResourceFork",
                                                  Common::GetBE64(record.data() + rec::kResourceFork)));
  object.Add(std::make_unique<HFSPlusBackupExtentsArray>(driver_, record, rec::kResourceFork,
                                                         backup::kExtendedAttribute, flags));
}

// Adds a header and then a value for each named attribute of the file. A volume without an
// attributes file adds nothing, and a type that is neither inline nor fork fails the whole backup.
void HFSPlusBackupObjectFactory::AddAttributes(HFSPlusBackupObject& object, uint32_t fileId) {
  AttributesFile* attributes = driver_.Attributes();
  if (attributes == nullptr) return;
  for (const AttributeNameAndTypePair& pair : attributes->ListAttributes(fileId)) {
    std::string name;
    const std::u16string units = pair.name.ToHost();
    Common::Utf16ToUtf8(name, units.c_str(), static_cast<uint32_t>(units.size()));
    if (pair.type == kInlineAttribute) {
      std::vector<uint8_t> value = attributes->GetInlineAttribute(fileId, pair.name);
      // The size is taken before the value is moved away below. An empty value still gets its
      // header, with size 0 and no data piece.
      object.Add(HFSPlusBackupPosixExtendedAttributes(name, value.size()));
      if (!value.empty())
        object.Add(std::make_unique<HFSPlusBackupFixedItem>(backup::kExtendedAttribute, std::move(value)));
    } else if (pair.type == kForkAttribute) {
      // An attribute whose fork records are gone is left out, not the file.
      std::vector<uint8_t> fork;
      ExtentsDescriptorArray extents;
      // Both lookups come before anything is added, so an attribute that is skipped leaves no
      // header without a value. Errors other than file-not-found still end the backup.
      try {
        fork = attributes->GetForkAttribute(fileId, pair.name);
        extents = attributes->LoadAttributeExtents(fileId, pair.name);
      } catch (const Common::Error& e) {
        if (e.Code() != Common::kErrFileNotFound) throw;
        continue;
      }
      object.Add(HFSPlusBackupPosixExtendedAttributes(name, Common::GetBE64(fork.data())));
      object.Add(std::make_unique<HFSPlusBackupExtentsArray>(driver_, fork.data(), extents));
    } else {
      HFSPLUS_BACKUP_FAILED();
    }
  }
}

std::u16string HFSPlusBackupObjectFactory::LinkTarget(const Record& record, uint32_t flags) {
  // The leave-data-out flag is cleared because the target goes into the POSIX piece and is needed
  // even when content is not wanted. With the flag kept, size would be 0 and the next check would
  // fail the link.
  HFSPlusBackupExtentsArray aside(driver_, record, rec::kDataFork, backup::kContent, flags & ~backup::kLeaveDataOut);
  if (aside.size == 0) HFSPLUS_BACKUP_FAILED();
  std::vector<uint8_t> bytes(aside.size);
  const uint32_t got = aside.Read(bytes.data());
  if (got == 0 || got > kMaxLinkTargetBytes) HFSPLUS_CORRUPTED();
  std::u16string target;
  // The fork holds the target as UTF-8, whereas the piece stores UTF-16.
  Common::Utf8ToUtf16(target, reinterpret_cast<const char*>(bytes.data()), got);
  return target;
}

// Returns a raw pointer released from its unique_ptr, so the caller owns the object. If a step
// throws earlier, the unique_ptr frees what was built.
FileSystemDriver::BackupObject* HFSPlusBackupObjectFactory::CreateFromRecord(const Record& given, uint32_t flags) {
  Record record = given;
  auto object = std::make_unique<HFSPlusBackupObject>();
  const uint16_t type = RecordType(record);
  if (type == kFolderRecord && record.size() >= kFolderRecordBytes) {
    object->Add(HFSPlusBackupAttributes(record));
    object->Add(HFSPlusBackupPosixAttributes(record));
    object->Add(HFSPlusBackupFileTimes(record));
    AddFinderInfo(*object, record);
    AddAttributes(*object, RecordId(record));
    return object.release();
  }
  if (type != kFileRecord || record.size() < kFileRecordBytes) HFSPLUS_BACKUP_FAILED();
  // The copy is replaced by the inode's record before anything is read from it, so the mode,
  // times, forks and the id used for attributes all come from the inode.
  if (IsHardLink(record)) record = driver_.Catalog().ResolveHardLink(record);
  object->Add(HFSPlusBackupAttributes(record));
  // Each branch adds exactly one POSIX piece: a link's carries the target, a device node's the
  // device numbers, and neither gets a content piece. For other files the content comes before it.
  if (IsSymlink(record)) {
    object->Add(HFSPlusBackupSymlinkTarget(record, LinkTarget(record, flags)));
  } else if (IsDeviceNode(record)) {
    object->Add(HFSPlusBackupDeviceNodeContent(record));
  } else {
    if (Common::GetBE32(record.data() + rec::kDataFork + 12) != 0)
      object->Add(std::make_unique<HFSPlusBackupExtentsArray>(driver_, record, rec::kDataFork, backup::kContent, flags));
    object->Add(HFSPlusBackupPosixAttributes(record));
  }
  object->Add(HFSPlusBackupFileTimes(record));
  AddFinderInfo(*object, record);
  AddResourceFork(*object, record, flags);
  AddAttributes(*object, RecordId(record));
  return object.release();
}

}  // namespace hfsplus
