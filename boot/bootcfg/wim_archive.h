#pragma once
// One part of a WIM archive: its checked 208-byte header, its offset table
// and any of its resources opened as a readable stream of the uncompressed
// bytes. All numbers of the format are little-endian.
#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/file.h"
#include "fsdrivers/ntfs/xpress.h"

namespace Wim {

constexpr uint32_t kHeaderSize = 0xD0;
constexpr uint32_t kOffsetEntrySize = 50;
constexpr uint32_t kHashSize = 20;

constexpr uint32_t kFlagCompressed = 0x2;
constexpr uint32_t kFlagXpress = 0x20000;
constexpr uint32_t kFlagLzx = 0x40000;
constexpr uint32_t kFlagXpressAlt = 0x200000;
constexpr uint8_t kResourceCompressed = 0x04;

// Where a resource lies in the archive file.
struct ResourceLocation {
  uint64_t uncompressedSize = 0;
  uint64_t storedSize = 0;
  uint64_t offset = 0;
};

// The 24-byte resource header.
struct ResourceHeader {
  uint64_t storedSize = 0;  // 56 bits
  uint8_t flags = 0;
  uint64_t offset = 0;
  uint64_t uncompressedSize = 0;
};
ResourceHeader ParseResourceHeader(const uint8_t* bytes);
bool ResourceFits(const ResourceHeader& resource, uint64_t fileSize);

// One 50-byte entry of the offset table.
struct OffsetEntry {
  ResourceHeader resource;
  uint16_t partNumber = 0;
  uint32_t references = 0;
  std::array<uint8_t, kHashSize> hash{};
};
OffsetEntry ParseOffsetEntry(const uint8_t* bytes);

class ArchivePart {
 public:
  ArchivePart(boost::shared_ptr<ri_file> file, const uint8_t* header);
  virtual ~ArchivePart();
  ArchivePart(const ArchivePart&) = delete;
  ArchivePart& operator=(const ArchivePart&) = delete;

  const uint8_t* GetHeader() const { return header_.get(); }
  const boost::shared_ptr<ri_file>& File() const { return file_; }

  // The resource whose hash is `hash`, from the offset table (read once,
  // then kept as a map from hash to location). 0x40011 when none has it.
  Common::Error FindResource(const uint8_t* hash, ResourceLocation& out);

 private:
  Common::Error LoadIndex();

  boost::shared_ptr<ri_file> file_;
  std::unique_ptr<uint8_t[]> header_;
  bool indexed_ = false;
  Common::Error indexError_;
  std::map<std::array<uint8_t, kHashSize>, ResourceLocation> index_;
};

// Exactly `size` bytes at `offset`; a short read is 0x40002. The file's
// pending error is taken out of it.
Common::Error ReadExactAt(ri_file& file, uint64_t offset, uint32_t size, void* buffer);
// Reads and checks the header (0x4000D for a header that breaks a rule).
Common::Error ReadHeader(ri_file& file, uint8_t* header);
Common::Error OpenArchivePart(const boost::shared_ptr<ri_file>& file, boost::shared_ptr<ArchivePart>& out);
// `decoder` emptied first; none for stored archives; 0x4000E for LZX.
Common::Error MakeResourceDecoder(const uint8_t* header, std::unique_ptr<ntfs::WofDecompressor>& decoder);
// `out` receives a new stream the caller owns.
Common::Error OpenResource(const boost::shared_ptr<ri_file>& file, const uint8_t* header,
                           const ResourceLocation& location, ri_file*& out);
// The offset table entries in file order, each handed to `visit`; stops
// with the first read or format error.
template <class Visit>
Common::Error ForEachOffsetEntry(ArchivePart& part, Visit&& visit);
Common::Error OpenOffsetTable(ArchivePart& part, std::unique_ptr<ri_file>& stream, uint64_t& entries);

template <class Visit>
Common::Error ForEachOffsetEntry(ArchivePart& part, Visit&& visit) {
  std::unique_ptr<ri_file> stream;
  uint64_t entries = 0;
  Common::Error e = OpenOffsetTable(part, stream, entries);
  if (e.Failed()) return e;
  // A batch of entries at a time: memory stays bounded whatever the count.
  constexpr uint32_t kBatch = 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBatch * kOffsetEntrySize]);
  for (uint64_t done = 0; done < entries;) {
    const uint32_t n = static_cast<uint32_t>(entries - done < kBatch ? entries - done : kBatch);
    e = ReadExactAt(*stream, done * kOffsetEntrySize, n * kOffsetEntrySize, buffer.get());
    if (e.Failed()) return e;
    for (uint32_t i = 0; i < n; ++i) visit(ParseOffsetEntry(buffer.get() + i * kOffsetEntrySize));
    done += n;
  }
  return Common::NoError;
}

}  // namespace Wim
