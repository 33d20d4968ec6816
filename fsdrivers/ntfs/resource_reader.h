#pragma once
// A chunked compressed resource (WOF-compressed file data, WIM resources)
// presented as its uncompressed bytes, and the WOF reparse data that names
// the chunk size.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "fsdrivers/ntfs/xpress.h"

namespace ntfs {

class AttributeValue;
class ClusterSource;

class ResourceReader : public ri_file {
 public:
  // On success `out` holds the reader and the empty error comes back.
  static Common::Error Create(uint64_t uncompressedSize, uint64_t compressedSize, uint64_t baseOffset,
                              std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> source,
                              std::unique_ptr<ri_file>& out);

  // Errors go to the pending error, replacing an earlier one.
  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = uncompressedSize_ + offset; }

  uint32_t ChunkCount() const { return chunkCount_; }
  uint32_t TableSize() const { return tableSize_; }

 private:
  ResourceReader() = default;
  Common::Error Init();
  Common::Error ReadSourceAt(uint64_t offset, uint8_t* buffer, uint32_t count);
  bool ChunkStart(uint64_t i, uint64_t* start) const;
  uint32_t ChunkOutput(uint64_t i) const;
  Common::Error ReadChunk(uint64_t i, uint8_t* buffer, std::vector<uint8_t>& scratch);

  uint64_t uncompressedSize_ = 0;
  uint64_t compressedSize_ = 0;
  uint64_t baseOffset_ = 0;
  std::unique_ptr<WofDecompressor> decompressor_;
  std::shared_ptr<ri_file> source_;
  uint64_t position_ = 0;
  uint32_t tableSize_ = 0;
  uint32_t chunkCount_ = 0;
  uint32_t entrySize_ = 4;
  std::vector<uint64_t> table_;
};

constexpr uint32_t kWofReparseTag = 0x80000017;
constexpr uint32_t kWofReparseSize = 24;

struct WofParameters {
  uint32_t algorithm;
  uint32_t chunkSize;
};

// 0x40021 for anything but a file-provider entry of an XPRESS variant.
WofParameters ParseWofReparseData(const uint8_t* data, uint32_t size);

// A WOF-compressed file's data: its reparse attribute names the chunk
// size, its "WofCompressedData" stream holds the chunks. Throws 0x40021 for
// reparse data it cannot use, 0x4000D (with the reason) for a stream it
// cannot set up.
std::unique_ptr<ri_file> OpenWofCompressedStream(const AttributeValue& reparse,
                                                 std::shared_ptr<const AttributeValue> stream,
                                                 uint64_t uncompressedSize, ClusterSource& volume);

}  // namespace ntfs
