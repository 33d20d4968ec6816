/*
 * Serves random-access reads of uncompressed bytes from data stored as separately compressed
 * chunks behind an offset table, or stored plain when there is no decompressor. Create has Init
 * check the sizes and load the table before a reader is handed out; Read then maps a position to
 * chunks, and ReadChunk locates and decodes each one. Within the reader, errors travel as return
 * values until Read leaves them pending on the object. The WOF entry point gets the chunk size
 * from the reparse data, wraps the attribute as a source and throws on failure.
 */
#include "fsdrivers/ntfs/resource_reader.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

Common::Error ResourceReader::Create(uint64_t uncompressedSize, uint64_t compressedSize, uint64_t baseOffset,
                                     std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> source,
                                     std::unique_ptr<ri_file>& out) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ResourceReader> reader(new ResourceReader());
  reader->uncompressedSize_ = uncompressedSize;
  reader->compressedSize_ = compressedSize;
  reader->baseOffset_ = baseOffset;
  reader->decompressor_ = std::move(decompressor);
  reader->source_ = std::move(source);
  Common::Error e = reader->Init();
  if (e.Failed()) return e;
  // Reached only after Init succeeded; on failure `out` keeps what it held.
  out = std::move(reader);
  return Common::NoError;
}

Common::Error ResourceReader::Init() {
  if (!decompressor_) {
    if (uncompressedSize_ != compressedSize_ || !source_) return MakeError(COMMON_LINE_TAG, kErrInvalidUsage);
    return Common::NoError;
  }
  if (uncompressedSize_ == compressedSize_ || !source_) return MakeError(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint64_t chunk = decompressor_->ChunkSize();
  // A zero chunk size would divide by zero below, and a zero length would wrap `uncompressedSize_
  // - 1` in ChunkOutput.
  if (chunk == 0 || uncompressedSize_ == 0) return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint64_t sourceSize = source_->GetSize();
  if (source_->HasError()) return source_->TakeError();
  // Compared by subtraction, since the sum of offset and size could wrap past 64 bits.
  if (baseOffset_ > sourceSize || compressedSize_ > sourceSize - baseOffset_)
    return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  // Rounds up: 10,000 bytes in chunks of 4096 make 3 chunks. Every chunk but the first has a table
  // entry, here 2 entries of 4 bytes, so the table takes 8 bytes.
  const uint64_t chunks = (uncompressedSize_ + chunk - 1) / chunk;
  entrySize_ = uncompressedSize_ >= (uint64_t{1} << 32) ? 8 : 4;
  const uint64_t tableBytes = (chunks - 1) * entrySize_;
  // The table must fit in the stored bytes before anything is allocated.
  if (chunks > 0xFFFFFFFFull || tableBytes > compressedSize_) return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  // Set before the entries are checked, because ChunkOutput recognises the last chunk by it.
  chunkCount_ = static_cast<uint32_t>(chunks);
  tableSize_ = static_cast<uint32_t>(tableBytes);
  // A single chunk has no table; ReadChunk checks its stored length instead.
  if (tableSize_ == 0) return Common::NoError;
  std::vector<uint8_t> raw(tableSize_);
  Common::Error e = ReadSourceAt(baseOffset_, raw.data(), tableSize_);
  if (e.Failed()) return e;
  table_.resize(chunkCount_ - 1);
  uint64_t previous = 0;
  for (uint32_t k = 0; k + 1 < chunkCount_; ++k) {
    const uint8_t* p = raw.data() + uint64_t{k} * entrySize_;
    table_[k] = entrySize_ == 8 ? Common::GetLE64(p) : Common::GetLE32(p);
    // Offsets only go up, and no chunk stores more than it yields.
    if (table_[k] < previous || table_[k] - previous > ChunkOutput(k) ||
        table_[k] >= compressedSize_ - tableSize_)
      return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    previous = table_[k];
  }
  // No entry gives the last chunk's end, so its stored length is whatever remains up to
  // compressedSize_.
  if (compressedSize_ - tableSize_ - previous > ChunkOutput(chunkCount_ - 1))
    return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return Common::NoError;
}

// Delivers exactly `count` bytes or an error: a short read that raised none becomes kErrFileEnd.
// It seeks each time, so nothing depends on where an earlier read left the source.
Common::Error ResourceReader::ReadSourceAt(uint64_t offset, uint8_t* buffer, uint32_t count) {
  source_->Seek(offset);
  uint32_t done = 0;
  // A source over an attribute throws; this reader only ever reports.
  try {
    source_->Read(buffer, count, done);
  } catch (const Common::Error& e) {
    return e;
  }
  if (!source_->HasError() && done < count) source_->SetError(MakeError(COMMON_LINE_TAG, Common::kErrFileEnd));
  return source_->TakeError();
}

// Entries count from the end of the table. With an 8-byte table holding 3000 and 5000, chunks 0, 1
// and 2 start at 8, 3008 and 5008. Index chunkCount_ gives compressedSize_, so a chunk's end is
// always asked for as the start of the next.
bool ResourceReader::ChunkStart(uint64_t i, uint64_t* start) const {
  if (i == 0) {
    *start = tableSize_;
  } else if (i >= chunkCount_) {
    *start = compressedSize_;
  } else {
    *start = tableSize_ + table_[i - 1];
    if (*start < table_[i - 1] || *start >= compressedSize_) return false;
  }
  return true;
}

uint32_t ResourceReader::ChunkOutput(uint64_t i) const {
  const uint64_t chunk = decompressor_->ChunkSize();
  if (i + 1 < chunkCount_) return static_cast<uint32_t>(chunk);
  // Taking 1 off first makes an exact multiple end in a full chunk, not an empty one: 8192 bytes
  // end in 4096, 10,000 bytes in 1808.
  return static_cast<uint32_t>((uncompressedSize_ - 1) % chunk + 1);
}

Common::Error ResourceReader::ReadChunk(uint64_t i, uint8_t* buffer, std::vector<uint8_t>& scratch) {
  if (i >= chunkCount_) return MakeError(COMMON_LINE_TAG, kErrInvalidUsage);
  uint64_t start, end;
  if (!ChunkStart(i, &start) || !ChunkStart(i + 1, &end) || end < start)
    return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t n = ChunkOutput(i);
  const uint64_t stored = end - start;
  if (stored > n) return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  // Equal lengths are the only mark of a chunk stored uncompressed, so it is copied straight to
  // the buffer and must not reach the decompressor.
  if (stored == n) return ReadSourceAt(baseOffset_ + start, buffer, n);
  scratch.resize(static_cast<size_t>(stored));
  Common::Error e = ReadSourceAt(baseOffset_ + start, scratch.data(), static_cast<uint32_t>(stored));
  if (e.Failed()) return e;
  if (!decompressor_->Decompress(scratch.data(), static_cast<uint32_t>(stored), buffer, n))
    return MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return Common::NoError;
}

void ResourceReader::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  Common::Error error;
  // A position at or past the end gives a count of 0 and no error of its own; the signed test also
  // turns away positions that wrapped below zero through Tell.
  if (position_ < uncompressedSize_ && static_cast<int64_t>(position_) >= 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, uncompressedSize_ - position_));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (!decompressor_) {
      error = ReadSourceAt(baseOffset_ + position_, out, n);
      if (!error.Failed()) count = n;
    } else if (n > 0) {
      const uint64_t chunk = decompressor_->ChunkSize();
      const uint64_t last = std::min<uint64_t>(chunkCount_ - 1, (position_ + n - 1) / chunk);
      std::vector<uint8_t> scratch, whole;
      // With 10,000 bytes in 4096-byte chunks, reading 6000 at 5000 is cut to 5000 bytes over
      // chunks 1 and 2. Chunk 1 is wanted only from 5000 to 8192, so it is decoded into `whole`
      // and 3192 bytes are copied; chunk 2 is wanted in full, so its 1808 bytes are decoded
      // directly into the caller's buffer.
      for (uint64_t i = position_ / chunk; i <= last; ++i) {
        const uint64_t chunkBegin = i * chunk;
        const uint32_t yield = ChunkOutput(i);
        const uint64_t from = std::max<uint64_t>(chunkBegin, position_ + count);
        const uint64_t to = std::min<uint64_t>(chunkBegin + yield, position_ + n);
        const uint32_t part = static_cast<uint32_t>(to - from);
        if (from == chunkBegin && part == yield) {
          error = ReadChunk(i, out + count, scratch);
        } else {
          whole.resize(yield);
          error = ReadChunk(i, whole.data(), scratch);
          if (!error.Failed()) std::memcpy(out + count, whole.data() + (from - chunkBegin), part);
        }
        // Chunks finished before the failure stay counted, and position_ advances past just those.
        if (error.Failed()) break;
        count += part;
      }
    }
  }
  ReplaceError(error);
  position_ += count;
}

namespace {

// An attribute's value as a random-access file; its errors pass on as exceptions.
class AttributeToRiFileWrapper : public ri_file {
 public:
  // Shares ownership of the value but only refers to the volume, which must therefore outlive any
  // reader built on this.
  AttributeToRiFileWrapper(std::shared_ptr<const AttributeValue> value, ClusterSource& volume)
      : value_(std::move(value)), volume_(volume) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = value_->Read(volume_, position_, static_cast<uint8_t*>(buffer), size);
    position_ += count;
  }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = value_->Size() + offset; }

 private:
  std::shared_ptr<const AttributeValue> value_;
  ClusterSource& volume_;
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ri_file> OpenWofCompressedStream(const AttributeValue& reparse,
                                                 std::shared_ptr<const AttributeValue> stream,
                                                 uint64_t uncompressedSize, ClusterSource& volume) {
  uint8_t data[kWofReparseSize];
  // Checked before the read because `data` has room for exactly this many bytes.
  if (reparse.Size() != kWofReparseSize) Throw(COMMON_LINE_TAG, kErrUnsupportedFileType);
  reparse.Read(volume, 0, data, kWofReparseSize);
  const WofParameters p = ParseWofReparseData(data, kWofReparseSize);
  // Taken now, since `stream` is moved from on the next line.
  const uint64_t stored = stream->Size();
  auto source = std::make_shared<AttributeToRiFileWrapper>(std::move(stream), volume);
  std::unique_ptr<ri_file> reader;
  Common::Error e;
  // Init asks for the source's size outside the catch in ReadSourceAt, so failures can arrive
  // thrown as well as returned; both end in the same error below.
  try {
    e = ResourceReader::Create(uncompressedSize, stored, 0, CreateWofDecompressor(p.chunkSize), source, reader);
  } catch (const Common::Error& thrown) {
    e = thrown;
  }
  if (e.Failed()) {
    Common::Error corrupted = MakeError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    corrupted.SetReason(e);
    throw corrupted;
  }
  return reader;
}

WofParameters ParseWofReparseData(const uint8_t* data, uint32_t size) {
  // The size test comes first so that the field reads after it stay within 24 bytes. The 16 is the
  // data length, what remains after the 8-byte reparse header.
  if (size != kWofReparseSize || Common::GetLE32(data) != kWofReparseTag || Common::GetLE16(data + 4) != 16 ||
      Common::GetLE32(data + 0x0C) != 2 || Common::GetLE32(data + 0x10) != 1)
    Throw(COMMON_LINE_TAG, kErrUnsupportedFileType);
  const uint32_t algorithm = Common::GetLE32(data + 0x14);
  switch (algorithm) {
    case 0: return {algorithm, 4096};
    case 2: return {algorithm, 8192};
    case 3: return {algorithm, 16384};
    default: Throw(COMMON_LINE_TAG, kErrUnsupportedFileType);
  }
}

}  // namespace ntfs
