/*
 * Turns one file or directory record into a tree of pieces that a caller drains in order, looking
 * at kind, size and alignment before each Read until kind is 0. CreateEntryBackupObject builds the
 * tree: attributes and times first, then stream headers and contents, each group a composite that
 * shows the state of its first child with something left. Stream contents take one of two forms:
 * plain data streams, with blocks for sparse ones, or raw encrypted streams behind the $EFS block.
 * The kPlainForm flag chooses between them for files with EFS, and the collectors test it in
 * opposite senses so that they never both emit.
 */
#include "fsdrivers/ntfs/ntfs_backup.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/resource_reader.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using Piece = std::unique_ptr<FileSystemDriver::BackupObject>;

constexpr uint32_t kChunkBytes = 0x10000;
// Counted in sectors, so a raw chunk grows with the sector size: 64 KiB at 512 bytes, 512 KiB at
// 4096.
constexpr uint32_t kRawChunkSectors = 128;
constexpr uint32_t kObjectIdBuffer = 64;
constexpr uint64_t kVolumeRecord = 3;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeHidden = 0x2;
constexpr uint32_t kAttributeSystem = 0x4;
constexpr uint32_t kAttributeEncrypted = 0x4000;
constexpr uint32_t kWofTag = 0x80000017;
const std::u16string kEfsName = u"$EFS";
const std::u16string kWofStream = u"WofCompressedData";
// Reads at most this much of an attribute held whole in memory.
constexpr uint64_t kMaxHeldValue = 0x40000;

uint32_t SectorSize(NTFSDriver* d) { return d->Geometry().sectorSize; }

// The name goes right after the fixed header, without a terminator, and its length is stored in
// bytes: ":a:$DATA" is 8 characters, so 16. The size field counts what follows the header and
// name, not those themselves. The buffer must hold kStreamHeaderBytes plus the name.
void PutHeader(uint8_t* at, uint32_t id, uint32_t attributes, uint64_t size, const std::u16string& name) {
  PutLE32(at, id);
  PutLE32(at + 4, attributes);
  PutLE64(at + 8, size);
  PutLE32(at + 16, static_cast<uint32_t>(2 * name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutLE16(at + kStreamHeaderBytes + 2 * i, name[i]);
}

// Widens each character to two bytes and writes no terminator; callers clear the area first, so
// what follows the text is zero.
void PutUtf16(uint8_t* at, const char* text) {
  for (size_t i = 0; text[i]; ++i) PutLE16(at + 2 * i, static_cast<uint8_t>(text[i]));
}

// A missing or short attribute counts as corruption, so callers may read any field in the first 48
// bytes without a check of their own.
std::vector<uint8_t> StandardInformation(NTFSFileObject& file) {
  auto info = file.Record().GetAttribute(kAttrStandardInformation, u"");
  std::vector<uint8_t> bytes(48);
  if (!info || info->Read(file.Driver()->Volume(), 0, bytes.data(), 48) != 48) NTFS_CORRUPTED();
  return bytes;
}

std::vector<uint8_t> ReadWhole(const AttributeValue& value, ClusterSource& volume) {
  // Checked before allocating, so a damaged size can't ask for a huge buffer, and the 32-bit count
  // below can't truncate.
  if (value.Size() > kMaxHeldValue) NTFS_CORRUPTED();
  std::vector<uint8_t> bytes(static_cast<size_t>(value.Size()));
  if (value.Read(volume, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) NTFS_CORRUPTED();
  return bytes;
}

// The ranges of a stream that hold data; an empty stream has one of
// length 0.
std::vector<ByteRange> DataRanges(const AttributeValue& value) {
  std::vector<ByteRange> ranges = value.GetDataRanges();
  // A stream with a size but no ranges is left with an empty list; that is how an all-hole stream
  // differs from an empty one.
  if (ranges.empty() && value.Size() == 0) ranges.push_back({0, 0});
  return ranges;
}

// The {0, 0} range of an empty stream passes for size 0, so an empty stream is not treated as
// sparse.
bool IsWholeRange(const std::vector<ByteRange>& ranges, uint64_t size) {
  return ranges.size() == 1 && ranges[0].offset == 0 && ranges[0].length == size;
}

bool IsDirectoryRecord(FileRecord& record) { return (RecordFlags(record.Base()->data()) & kRecordIsDirectory) != 0; }

// Header of a data stream: id 1 or 4, the data size unless sparse.
class BackupDataHeader : public BackupSubObject {
 public:
  BackupDataHeader(std::u16string name, uint64_t dataSize, bool sparse)
      : name_(std::move(name)), dataSize_(dataSize), sparse_(sparse) {
    kind = BackupPieceKind::kWindowsStream;
    size = kStreamHeaderBytes + static_cast<uint32_t>(2 * name_.size());
  }
  uint32_t Read(void* buffer) override {
    // An empty name_ marks the unnamed stream. A sparse stream reports size 0 here because each of
    // its blocks carries a length of its own.
    PutHeader(static_cast<uint8_t*>(buffer), name_.empty() ? stream_id::kData : stream_id::kAlternateData,
              sparse_ ? kStreamSparse : 0, sparse_ ? 0 : dataSize_, name_);
    kind = 0;
    return size;
  }

 private:
  std::u16string name_;
  uint64_t dataSize_;
  bool sparse_;
};

// The header of one sparse block: id 9, then the block's offset.
class BackupDataBlockHeader : public BackupSubObject {
 public:
  BackupDataBlockHeader(std::u16string name, uint64_t offset, uint64_t length, bool sparse)
      : name_(std::move(name)), offset_(offset), length_(length) {
    // In a stream that isn't sparse this header starts with kind 0, so the composite passes over
    // it and the data follows the stream header directly.
    kind = sparse ? BackupPieceKind::kWindowsStream : 0;
    size = kStreamHeaderBytes + 8 + static_cast<uint32_t>(2 * name_.size());
  }
  uint32_t Read(void* buffer) override {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // The offset counts as part of the block's data, hence 8 more than the range's length. It sits
    // after the name, in the last 8 bytes of the piece.
    PutHeader(b, stream_id::kSparseBlock, kStreamSparse, length_ + 8, name_);
    PutLE64(b + size - 8, offset_);
    kind = 0;
    return size;
  }

 private:
  std::u16string name_;
  uint64_t offset_, length_;
};

// The bytes of one range in whole-sector chunks of at most 64 KiB.
class BackupDataBlockData : public BackupSubObject {
 public:
  BackupDataBlockData(NTFSDriver* driver, std::shared_ptr<const AttributeValue> value, uint64_t start,
                      uint64_t length)
      : driver_(driver), value_(std::move(value)), end_(start + length), position_(start) {
    // Must be set before Next, which rounds the announced size up to it.
    alignment = SectorSize(driver);
    Next();
  }
  uint32_t Read(void* buffer) override {
    // The announced size is rounded up to sectors, but only real bytes are asked for: a 1000-byte
    // range with 512-byte sectors announces 1024 and returns 1000.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, end_ - position_));
    const uint32_t got = Fetch(static_cast<uint8_t*>(buffer), want);
    // A source that gives nothing before the end would be asked forever.
    if (got == 0) NTFS_CORRUPTED();
    // Moves on by what was delivered, so a short read is continued where it stopped.
    position_ += got;
    Next();
    return got;
  }

 protected:
  virtual uint32_t Fetch(uint8_t* out, uint32_t count) {
    return value_->Read(driver_->Volume(), position_, out, count);
  }
  uint64_t Position() const noexcept { return position_; }

 private:
  // Announces the next chunk, or kind 0 at the end; a zero-length range is therefore finished from
  // the start. With 512-byte sectors, a range of 70000 bytes announces 65536, then 4608 for the
  // remaining 4464.
  void Next() {
    if (position_ >= end_) {
      kind = 0;
      return;
    }
    const uint64_t s = alignment;
    const uint64_t rounded = (end_ - position_ + s - 1) / s * s;
    kind = BackupPieceKind::kWindowsStream;
    size = static_cast<uint32_t>(std::min<uint64_t>(rounded, kChunkBytes));
  }

  NTFSDriver* driver_;
  std::shared_ptr<const AttributeValue> value_;
  uint64_t end_, position_;
};

// Feeds the same chunking from a decompressing reader. The base gets a null value, which works
// only because Fetch, the one place that uses it, is overridden.
class BackupWofCompressedDataBlockData : public BackupDataBlockData {
 public:
  BackupWofCompressedDataBlockData(NTFSDriver* driver, std::unique_ptr<ri_file> reader, uint64_t size)
      : BackupDataBlockData(driver, nullptr, 0, size), reader_(std::move(reader)) {}

 protected:
  uint32_t Fetch(uint8_t* out, uint32_t count) override {
    reader_->Seek(Position());
    uint32_t got = 0;
    reader_->Read(out, count, got);
    // The reader keeps its failure instead of throwing, so it has to be raised here; otherwise a
    // partial count would pass for good data.
    if (reader_->HasError()) throw reader_->TakeError();
    return got;
  }

 private:
  std::unique_ptr<ri_file> reader_;
};

// A grouping node without behavior of its own: the header and data added to it are drained in that
// order.
class BackupDataBlock : public BackupSubObject, public BackupObject {};

// One data stream: its header, then a block per range.
class BackupDataStream : public BackupSubObject, public BackupObject {
 public:
  BackupDataStream(NTFSDriver* driver, std::shared_ptr<const AttributeValue> value) {
    const std::u16string name = MakeStreamName(value->Name(), false);
    const uint64_t dataSize = value->Size();
    std::vector<ByteRange> ranges = DataRanges(*value);
    // Anything but a single range covering the whole size makes the stream sparse, so a hole at
    // the start, in the middle or at the end is enough.
    const bool sparse = !IsWholeRange(ranges, dataSize);
    Add(Piece(new BackupDataHeader(name, dataSize, sparse)));
    // A sparse header carries no size, so a trailing hole needs an empty block at the end offset
    // to keep the stream's length. With 1 MiB of size and data only in the first 64 KiB, the
    // blocks are {0, 65536} and {1048576, 0}.
    if (sparse && (ranges.empty() || ranges.back().offset + ranges.back().length < dataSize))
      ranges.push_back({dataSize, 0});
    for (const ByteRange& r : ranges) {
      std::unique_ptr<BackupDataBlock> block(new BackupDataBlock);
      block->Add(Piece(new BackupDataBlockHeader(name, r.offset, r.length, sparse)));
      // Each data piece shares ownership of the value, which so lives as long as the last block
      // that reads it.
      block->Add(Piece(new BackupDataBlockData(driver, value, r.offset, r.length)));
      Add(std::move(block));
    }
  }
};

// The raw form's stream header: its length, "NTFS", the stream name.
class BackupEFSDataHeader : public BackupSubObject {
 public:
  explicit BackupEFSDataHeader(std::u16string name) : name_(std::move(name)) {
    kind = BackupPieceKind::kEncryptedRaw;
    size = 28 + static_cast<uint32_t>(2 * name_.size());
  }
  uint32_t Read(void* buffer) override {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // Bytes 12 to 23 are not set by any field below, so they must be cleared here.
    std::memset(b, 0, size);
    PutLE32(b, size);
    PutUtf16(b + 4, "NTFS");
    PutLE32(b + 24, static_cast<uint32_t>(2 * name_.size()));
    for (size_t i = 0; i < name_.size(); ++i) PutLE16(b + 28 + 2 * i, name_[i]);
    kind = 0;
    return size;
  }

 private:
  std::u16string name_;
};

// The raw form's data blocks: one sector of header (with its unit-size
// list), then the chunk's bytes as stored; a chunk in a hole carries none.
class BackupEFSDataData : public BackupSubObject {
 public:
  BackupEFSDataData(NTFSDriver* driver, std::shared_ptr<const AttributeValue> value, uint8_t unitShift)
      : driver_(driver), value_(std::move(value)) {
    sector_ = SectorSize(driver);
    cluster_ = driver->Geometry().clusterSize;
    dataSize_ = value_->Size();
    ranges_ = DataRanges(*value_);
    // Without holes the size list has one entry for the whole chunk; with holes it has one entry
    // per unit.
    unitList_ = !IsWholeRange(ranges_, dataSize_);
    // The unit is the cluster size shifted by the stream's compression unit: 4096 shifted by 4
    // gives 65536, and a shift of 0 leaves one cluster.
    unit_ = static_cast<uint64_t>(cluster_) << unitShift;
    alignment = sector_;
    Next();
  }
  uint32_t Read(void* buffer) override {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // A chunk in a hole carries nothing, so its piece is the header sector alone.
    const uint32_t carried = inData_ ? static_cast<uint32_t>(chunk_) : 0;
    std::memset(b, 0, sector_);
    PutLE32(b, sector_ + carried);
    PutUtf16(b + 4, "GURE");
    PutLE64(b + 16, position_);
    PutLE32(b + 24, sector_ - 16);
    // The carried bytes are whole sectors while this count stops at the stream's end: a last
    // stretch of 1000 bytes carries 1024 and states 1000. The subtraction can't wrap, since Next
    // ends the piece once position_ reaches dataSize_.
    const uint32_t valid = static_cast<uint32_t>(std::min<uint64_t>(chunk_, dataSize_ - position_));
    PutLE32(b + 28, valid);
    PutLE32(b + 32, valid);
    const uint8_t unitLog = Log2(unitList_ ? unit_ : cluster_);
    b[38] = b[39] = unitLog;
    b[40] = Log2(cluster_);
    b[41] = 1;
    std::vector<uint32_t> list;
    if (!unitList_) {
      list.push_back(carried);
    } else {
      // A 64 KiB chunk with 4096-byte units gives 16 entries, each 4096 in data or 0 in a hole.
      // The last entry may be smaller when the chunk ends inside a unit.
      for (uint64_t at = 0; at < chunk_; at += unit_) {
        const uint64_t piece = std::min<uint64_t>(unit_, chunk_ - at);
        list.push_back(inData_ ? static_cast<uint32_t>(piece) : 0);
      }
    }
    PutLE16(b + 42, static_cast<uint16_t>(list.size()));
    // The list starts at byte 44, so a 512-byte header sector has room for 117 entries; Next
    // limits the chunk to that many units.
    for (size_t i = 0; i < list.size(); ++i) PutLE32(b + 44 + 4 * i, list[i]);
    if (inData_) value_->ReadRaw(driver_->Volume(), position_, carried, b + sector_, carried);
    // The chunk is rounded up to a sector, so position_ can end past dataSize_; Next therefore
    // tests with >= and not for equality.
    position_ += chunk_;
    Next();
    return sector_ + carried;
  }

 private:
  // Rounds down, and is exact for powers of two: 4096 gives 12.
  static uint8_t Log2(uint64_t v) {
    uint8_t n = 0;
    while (v > 1) v >>= 1, ++n;
    return n;
  }
  // Picks the next chunk so that it lies wholly in data or wholly in a hole, ending at the nearest
  // range boundary. With 512-byte sectors, 4096-byte units, 1 MiB of size and data in the first 64
  // KiB, it announces one piece of 66048 bytes, then 15 header-only pieces of 512 bytes, each
  // standing for 64 KiB of hole.
  void Next() {
    if (position_ >= dataSize_) {
      kind = 0;
      return;
    }
    uint64_t limit = dataSize_;
    inData_ = false;
    // Relies on ranges in ascending order: the first one starting past position_ ends the hole.
    // When none holds or follows position_, the hole runs to the stream's end.
    for (const ByteRange& r : ranges_) {
      if (r.offset <= position_ && position_ < r.offset + r.length) {
        inData_ = true;
        limit = r.offset + r.length;
        break;
      }
      if (r.offset > position_) {
        limit = r.offset;
        break;
      }
    }
    uint64_t length = std::min<uint64_t>(uint64_t{kRawChunkSectors} * sector_, limit - position_);
    // The size list has to fit the one-sector header.
    if (unitList_) length = std::min<uint64_t>(length, uint64_t{(sector_ - 44) / 4} * unit_);
    chunk_ = (length + sector_ - 1) / sector_ * sector_;
    kind = BackupPieceKind::kEncryptedRaw;
    size = inData_ ? sector_ + static_cast<uint32_t>(chunk_) : sector_;
  }

  NTFSDriver* driver_;
  std::shared_ptr<const AttributeValue> value_;
  uint32_t sector_ = 512, cluster_ = 4096;
  uint64_t dataSize_ = 0, unit_ = 0, position_ = 0, chunk_ = 0;
  std::vector<ByteRange> ranges_;
  bool unitList_ = false, inData_ = false;
};

class BackupEFSDataStream : public BackupSubObject, public BackupObject {};

// Every $DATA stream of a record, in attribute order.
std::vector<std::u16string> DataStreamNames(FileRecord& record) {
  std::vector<std::u16string> names;
  for (const AttributeInfo& s : record.Streams())
    if (s.type == kAttrData) names.push_back(s.name);
  return names;
}

std::shared_ptr<const AttributeValue> OpenStream(FileRecord& record, const std::u16string& name) {
  std::unique_ptr<AttributeValue> v = record.GetAttribute(kAttrData, name);
  // The name comes from the record's own stream list, so a failed lookup means the record
  // contradicts itself.
  if (!v) NTFS_CORRUPTED();
  return std::shared_ptr<const AttributeValue>(std::move(v));
}

}  // namespace

// "a" gives ":a:$DATA". The unnamed stream gives an empty string, which BackupDataHeader takes as
// the sign of the main stream, or "::$DATA" when `always` is set, as the raw form needs.
std::u16string MakeStreamName(const std::u16string& attributeName, bool always) {
  if (attributeName.empty() && !always) return {};
  return u":" + attributeName + u":$DATA";
}

bool IsWofCompressed(FileRecord& record, ClusterSource& volume) {
  auto reparse = record.GetAttribute(kAttrReparsePoint, u"");
  // Fewer than 4 bytes can't hold a tag. Only the tag is examined here; whether the compressed
  // stream exists is checked when its pieces are built.
  if (!reparse || reparse->Size() < 4) return false;
  uint8_t tag[4];
  return reparse->Read(volume, 0, tag, 4) == 4 && GetLE32(tag) == kWofTag;
}

// ---- the composite

void BackupObject::Add(std::unique_ptr<FileSystemDriver::BackupObject> child) {
  children_.push_back(std::move(child));
  // Selection resumes at current_ rather than at 0. If the earlier children were all empty,
  // current_ equals their count, which is now the new child's index; otherwise it stays on the
  // child being drained.
  SelectFrom(current_);
}

// Copies the state of the first child at or after `position` that has something left. It is a
// snapshot, so it must be taken again after each child Read. At the end only kind is reset; size
// and alignment keep old values and mean nothing.
void BackupObject::SelectFrom(size_t position) {
  for (current_ = position; current_ < children_.size(); ++current_) {
    const FileSystemDriver::BackupObject& c = *children_[current_];
    if (c.kind != 0) {
      kind = c.kind;
      size = c.size;
      alignment = c.alignment;
      return;
    }
  }
  kind = 0;
}

void BackupObject::Clear() noexcept {
  children_.clear();
  current_ = 0;
  kind = 0;
}

uint32_t BackupObject::Read(void* buffer) {
  for (;;) {
    if (current_ >= children_.size()) {
      kind = 0;
      return 0;
    }
    // Saved before the child runs, because SelectFrom overwrites both with the next piece's
    // values.
    const uint32_t asked = kind, room = size;
    FileSystemDriver::BackupObject& child = *children_[current_];
    const uint32_t n = child.Read(buffer);
    // Two kinds of 0 must be told apart: with kind 0 the child had nothing to give, while with
    // kind still set it wants a larger buffer, as BackupSecurity does. The second is returned at
    // once so that the caller sees the new size.
    const bool empty = n == 0 && child.kind == 0;
    SelectFrom(current_);
    // A child with nothing to give hands the call on when the buffer fits
    // the next piece: a 0 with the same kind and size would look stuck.
    if (!empty || kind == 0 || kind != asked || size > room ||
        reinterpret_cast<uintptr_t>(buffer) % alignment != 0)
      return n;
  }
}

// ---- leaves

uint32_t BackupFixedPiece::Read(void* buffer) {
  std::memcpy(buffer, bytes_.data(), bytes_.size());
  kind = 0;
  return static_cast<uint32_t>(bytes_.size());
}

void BackupFixedPiece::Set(uint32_t pieceKind, std::vector<uint8_t> bytes) {
  bytes_ = std::move(bytes);
  kind = pieceKind;
  size = static_cast<uint32_t>(bytes_.size());
}

BackupAttributes::BackupAttributes(NTFSFileObject& file, uint32_t flags) {
  uint32_t word = GetLE32(StandardInformation(file).data() + 32);
  // Whether this is a directory is taken from the record header's flag, and the bit used for it
  // inside NTFS is replaced by the ordinary attribute bit.
  if (IsDirectoryRecord(file.Record())) word = (word & ~kFileNameDirectory) | kAttributeDirectory;
  // In plain form the streams are emitted as ordinary data, so the encrypted bit would contradict
  // what follows.
  if ((word & kAttributeEncrypted) && (flags & backup_flags::kPlainForm)) word &= ~kAttributeEncrypted;
  // A copy of the root would otherwise come out as a hidden system directory.
  if (file.Record().Number() == kRootRecord) word &= ~(kAttributeHidden | kAttributeSystem);
  std::vector<uint8_t> b(4);
  PutLE32(b.data(), word);
  Set(BackupPieceKind::kAttributes, std::move(b));
}

BackupFileTimes::BackupFileTimes(NTFSFileObject& file) {
  const std::vector<uint8_t> si = StandardInformation(file);
  std::vector<uint8_t> b(16);
  // The order is swapped: the modification time, at offset 8 of the attribute, goes first and the
  // creation time, at offset 0, second.
  PutLE64(b.data(), FileTimeToMs(GetLE64(si.data() + 8)));
  PutLE64(b.data() + 8, FileTimeToMs(GetLE64(si.data())));
  Set(BackupPieceKind::kTimes, std::move(b));
}

BackupSecurity::BackupSecurity(const NTFSFileObject& file, uint32_t flags) : file_(file) {
  kind = (flags & backup_flags::kNoSecurity) ? 0 : BackupPieceKind::kWindowsStream;
  // Zero makes the first Read fetch the descriptor, announce the needed size and return 0; the
  // caller then reads again with a buffer that fits. The descriptor isn't loaded before that.
  size = 0;
}

uint32_t BackupSecurity::Read(void* buffer) {
  const std::vector<uint8_t> d = file_.GetSecurityDescriptor();
  const uint32_t need = kStreamHeaderBytes + static_cast<uint32_t>(d.size());
  if (size < need) {
    size = need;
    return 0;
  }
  uint8_t* b = static_cast<uint8_t*>(buffer);
  PutHeader(b, stream_id::kSecurity, kStreamContainsSecurity, d.size(), u"");
  std::memcpy(b + kStreamHeaderBytes, d.data(), d.size());
  kind = 0;
  return need;
}

BackupObjectIds::BackupObjectIds(const NTFSFileObject& file) : file_(file) {
  // Object ids exist from NTFS 3.0 on. Whether this file has one is found out only in Read, so the
  // size is always announced for the full 64 bytes.
  kind = file.Driver()->Version() >= 0x0300 ? BackupPieceKind::kWindowsStream : 0;
  size = kStreamHeaderBytes + kObjectIdBuffer;
}

uint32_t BackupObjectIds::Read(void* buffer) {
  // Cleared first, so each early return leaves a finished piece, which the composite can pass
  // over.
  kind = 0;
  auto id = file_.Record().GetAttribute(kAttrObjectId, u"");
  if (!id) return 0;
  uint8_t ids[kObjectIdBuffer] = {};
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(id->Size(), kObjectIdBuffer));
  const uint32_t got = id->Read(file_.Driver()->Volume(), 0, ids, want);
  // A value too short for one 16-byte id is treated as no id, not as corruption.
  if (got < 16) return 0;
  bool tailZero = true;
  for (uint32_t i = 16; i < kObjectIdBuffer; ++i) tailZero = tailZero && ids[i] == 0;
  // A bare id, or a full value with nothing after the id, has its origin fields filled in. With
  // own id A and volume id V the result is A, V, A, zeros. Other values go out as stored, padded
  // with zeros.
  if (got == 16 || (got == kObjectIdBuffer && tailZero)) {
    // Born here: this volume's id, the object's own, no domain.
    FileRecord volume(file_.Driver()->Table(), kVolumeRecord);
    // A volume without an object id leaves its field zero; only a failed read of an existing one
    // is an error.
    if (auto own = volume.GetAttribute(kAttrObjectId, u""))
      if (own->Size() >= 16 && own->Read(file_.Driver()->Volume(), 0, ids + 16, 16) != 16) NTFS_CORRUPTED();
    std::memcpy(ids + 32, ids, 16);
    std::memset(ids + 48, 0, 16);
  }
  uint8_t* b = static_cast<uint8_t*>(buffer);
  PutHeader(b, stream_id::kObjectId, 0, kObjectIdBuffer, u"");
  std::memcpy(b + kStreamHeaderBytes, ids, kObjectIdBuffer);
  return kStreamHeaderBytes + kObjectIdBuffer;
}

BackupReparse::BackupReparse(const NTFSFileObject& file) : file_(file) {
  reparse_ = file_.Record().GetAttribute(kAttrReparsePoint, u"");
  kind = reparse_ ? BackupPieceKind::kWindowsStream : 0;
  // The cap keeps the size within 32 bits. An attribute above it is not cut short: ReadWhole
  // raises corruption when the piece is read.
  size = reparse_ ? kStreamHeaderBytes + static_cast<uint32_t>(std::min<uint64_t>(reparse_->Size(), kMaxHeldValue)) : 0;
}

uint32_t BackupReparse::Read(void* buffer) {
  const std::vector<uint8_t> data = ReadWhole(*reparse_, file_.Driver()->Volume());
  const uint32_t need = kStreamHeaderBytes + static_cast<uint32_t>(data.size());
  if (size < need) {
    size = need;
    return 0;
  }
  uint8_t* b = static_cast<uint8_t*>(buffer);
  PutHeader(b, stream_id::kReparse, 0, data.size(), u"");
  std::memcpy(b + kStreamHeaderBytes, data.data(), data.size());
  kind = 0;
  return need;
}

BackupEFSStream::BackupEFSStream(const NTFSFileObject& file, uint32_t flags) : file_(file) {
  kind = 0;
  if (flags & backup_flags::kPlainForm) return;
  if (!file_.Record().GetAttribute(kAttrLoggedUtilityStream, kEfsName)) return;
  efs_ = file_.Record().GetAttribute(kAttrLoggedUtilityStream, kEfsName);
  // Tested before the size is narrowed to 32 bits and offered to the caller as a buffer size.
  if (efs_->Size() > kMaxHeldValue) NTFS_CORRUPTED();
  kind = BackupPieceKind::kEncryptedRaw;
  size = 66 + static_cast<uint32_t>(efs_->Size());
}

// Writes a 66-byte preamble and then the $EFS value unchanged. A 1000-byte value makes a piece of
// 1066 bytes.
uint32_t BackupEFSStream::Read(void* buffer) {
  const std::vector<uint8_t> efs = ReadWhole(*efs_, file_.Driver()->Volume());
  const uint32_t need = 66 + static_cast<uint32_t>(efs.size());
  if (size < need) {
    size = need;
    return 0;
  }
  uint8_t* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 66);
  PutLE32(b, 0x100);
  PutUtf16(b + 4, "ROBS");
  PutLE32(b + 20, 30);
  PutUtf16(b + 24, "NTFS");
  PutLE32(b + 44, 2);
  PutLE16(b + 48, 0x1910);
  // Counts from this field's own offset: the 16 bytes from 50 to 65, then the value. A 1000-byte
  // value stores 1016.
  PutLE32(b + 50, static_cast<uint32_t>(efs.size()) + 16);
  PutUtf16(b + 54, "GURE");
  std::memcpy(b + 66, efs.data(), efs.size());
  kind = 0;
  return need;
}

// ---- stream collectors

BackupFileData::BackupFileData(const NTFSFileObject& source, uint32_t flags, bool directory,
                               const std::vector<std::u16string>& excluded) {
  NTFSFileObject file(source);
  // BackupEFSData makes the opposite test, so an encrypted file gives its streams through one of
  // the two collectors and not both.
  if (file.HasEFS() && !(flags & backup_flags::kPlainForm)) return;
  for (const std::u16string& name : DataStreamNames(file.Record())) {
    // A directory has no main data stream to give, so only its named streams pass.
    if (name.empty() && (directory || (flags & backup_flags::kNamedStreamsOnly))) continue;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    Add(Piece(new BackupDataStream(file.Driver(), OpenStream(file.Record(), name))));
  }
}

// Gives a file whose main stream is stored compressed under another name as if it were an ordinary
// file: the unnamed stream supplies the size, the packed stream the bytes.
BackupWofCompressedFileData::BackupWofCompressedFileData(const NTFSFileObject& source, uint32_t flags) {
  NTFSFileObject file(source);
  NTFSDriver* driver = file.Driver();
  auto reparse = file.Record().GetAttribute(kAttrReparsePoint, u"");
  auto main = file.Record().GetAttribute(kAttrData, u"");
  auto packed = file.Record().GetAttribute(kAttrData, kWofStream);
  if (!reparse || !main || !packed) NTFS_CORRUPTED();
  if (!(flags & backup_flags::kNamedStreamsOnly)) {
    const uint64_t dataSize = main->Size();
    std::unique_ptr<ri_file> reader = OpenWofCompressedStream(
        *reparse, std::shared_ptr<const AttributeValue>(std::move(packed)), dataSize, driver->Volume());
    std::unique_ptr<ntfs::BackupObject> whole(new BackupDataBlock);
    // Builds the same shape as BackupDataStream, a header and one block, with the unpacking reader
    // as the source. It is never sparse, so the block header below stays silent.
    whole->Add(Piece(new BackupDataHeader(u"", dataSize, false)));
    std::unique_ptr<BackupDataBlock> block(new BackupDataBlock);
    block->Add(Piece(new BackupDataBlockHeader(u"", 0, dataSize, false)));
    block->Add(Piece(new BackupWofCompressedDataBlockData(driver, std::move(reader), dataSize)));
    whole->Add(std::move(block));
    Add(std::move(whole));
  }
  // The remaining named streams go the usual way. The flag keeps the unnamed stream from being
  // emitted a second time, and the packed one is left out because its content has already been
  // given unpacked.
  Add(Piece(new BackupFileData(file, flags | backup_flags::kNamedStreamsOnly, false, {kWofStream})));
}

BackupEFSData::BackupEFSData(const NTFSFileObject& source, uint32_t flags) {
  NTFSFileObject file(source);
  if (!file.HasEFS() || (flags & backup_flags::kPlainForm)) return;
  for (const std::u16string& name : DataStreamNames(file.Record())) {
    std::shared_ptr<const AttributeValue> value = OpenStream(file.Record(), name);
    // The header pointer holds only until the next lookup on this record, so the shift is taken
    // from it at once.
    const uint8_t* header = file.Record().FindFirstPiece(kAttrData, name);
    // Only a non-resident header has a compression unit field; a resident stream uses 0, which
    // makes the unit one cluster.
    const uint8_t shift = header && AttrNonResident(header) ? header[layout::attr::kCompressionUnit] : 0;
    std::unique_ptr<BackupEFSDataStream> stream(new BackupEFSDataStream);
    stream->Add(Piece(new BackupEFSDataHeader(MakeStreamName(name, true))));
    stream->Add(Piece(new BackupEFSDataData(file.Driver(), value, shift)));
    Add(std::move(stream));
  }
}

// ---- trees

FileSystemDriver::BackupObject* CreateEntryBackupObject(NTFSDriver* driver, std::shared_ptr<FileRecord> record,
                                                        uint32_t flags) {
  NTFSFileObject file(driver, std::move(record));
  // Pieces come out in the order added here. The tree stays owned by this pointer until the end,
  // so a constructor that throws frees what was built.
  std::unique_ptr<BackupObject> tree(new BackupObject);
  tree->Add(Piece(new BackupAttributes(file, flags)));
  tree->Add(Piece(new BackupFileTimes(file)));
  tree->Add(Piece(new BackupSecurity(file, flags)));
  tree->Add(Piece(new BackupObjectIds(file)));
  if (IsDirectoryRecord(file.Record())) {
    tree->Add(Piece(new BackupReparse(file)));
    tree->Add(Piece(new BackupDirectoryData(file, flags, true)));
    tree->Add(Piece(new BackupEFSStream(file, flags)));
  } else {
    // No reparse piece is added in this case: the data is given unpacked, and a restored reparse
    // point would refer to a compressed stream that the backup doesn't contain.
    if (IsWofCompressed(file.Record(), driver->Volume())) {
      tree->Add(Piece(new BackupWofCompressedFileData(file, flags)));
    } else {
      tree->Add(Piece(new BackupReparse(file)));
      tree->Add(Piece(new BackupFileData(file, flags, false)));
    }
    // The $EFS block comes before the raw streams it belongs to. Both pieces are empty for plain
    // form or a file without EFS.
    tree->Add(Piece(new BackupEFSStream(file, flags)));
    tree->Add(Piece(new BackupEFSData(file, flags)));
  }
  return tree.release();
}

FileSystemDriver::BackupObject* NTFSFile::CreateBackupObject(uint32_t flags) {
  return CreateEntryBackupObject(ntfs_, record_, flags);
}

FileSystemDriver::BackupObject* NTFSDirectory::CreateBackupObject(FileSystemDriver::IteratorObject* entry,
                                                                  uint32_t flags) {
  // Without an entry the directory itself is backed up.
  if (!entry) return CreateEntryBackupObject(ntfs_, record_, flags);
  auto* listed = dynamic_cast<NTFSIterator*>(entry);
  // The cast gives null for an iterator of another type, and one from a different directory is
  // refused as well.
  if (!listed || listed->Directory() != this) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  // An index entry begins with the 8-byte file reference of the file it names.
  return CreateEntryBackupObject(ntfs_, ntfs_->OpenFileRecord(GetLE64(listed->Entry())), flags);
}

}  // namespace ntfs
