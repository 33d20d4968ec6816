#include "boot/bootcfg/wim_archive.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/resource_reader.h"

namespace Wim {
namespace {

constexpr uint8_t kMagic[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
constexpr uint32_t kInvalidUsage = 0x4001F;

Common::Error ArchiveCorrupted(uint64_t lineTag) { return Common::FileError(lineTag, Common::kErrFileCorrupted); }

// The readers take std pointers; the part's boost pointer stays the owner.
std::shared_ptr<ri_file> StdShare(const boost::shared_ptr<ri_file>& file) {
  return std::shared_ptr<ri_file>(file.get(), [keep = file](ri_file*) {});
}

}  // namespace

ResourceHeader ParseResourceHeader(const uint8_t* bytes) {
  ResourceHeader r;
  r.storedSize = Common::GetLE64(bytes) & 0x00FFFFFFFFFFFFFFull;
  r.flags = bytes[7];
  r.offset = Common::GetLE64(bytes + 8);
  r.uncompressedSize = Common::GetLE64(bytes + 16);
  return r;
}

bool ResourceFits(const ResourceHeader& r, uint64_t fileSize) {
  if ((r.flags & kResourceCompressed) == 0 && r.storedSize != r.uncompressedSize) return false;
  return r.storedSize <= fileSize && r.offset <= fileSize - r.storedSize;
}

OffsetEntry ParseOffsetEntry(const uint8_t* bytes) {
  OffsetEntry e;
  e.resource = ParseResourceHeader(bytes);
  e.partNumber = Common::GetLE16(bytes + 24);
  e.references = Common::GetLE32(bytes + 26);
  std::memcpy(e.hash.data(), bytes + 30, kHashSize);
  return e;
}

ArchivePart::ArchivePart(boost::shared_ptr<ri_file> file, const uint8_t* header)
    : file_(std::move(file)), header_(new uint8_t[kHeaderSize]) {
  std::memcpy(header_.get(), header, kHeaderSize);
}

ArchivePart::~ArchivePart() = default;

Common::Error ArchivePart::LoadIndex() {
  if (indexed_) return indexError_;
  indexed_ = true;
  const uint64_t size = file_->GetSize();
  if (file_->HasError()) return indexError_ = file_->TakeError();
  Common::Error bad;
  indexError_ = ForEachOffsetEntry(*this, [&](const OffsetEntry& entry) {
    // No resource may lie over the header: a table pointing into the
    // archive's own header is a broken archive, not data.
    if (bad.Failed()) return;
    if (!ResourceFits(entry.resource, size) || entry.resource.offset < kHeaderSize) {
      bad = ArchiveCorrupted(COMMON_LINE_TAG);
      return;
    }
    ResourceLocation at;
    at.uncompressedSize = entry.resource.uncompressedSize;
    at.storedSize = entry.resource.storedSize;
    at.offset = entry.resource.offset;
    index_.emplace(entry.hash, at);
  });
  if (!indexError_.Failed()) indexError_ = bad;
  if (indexError_.Failed()) index_.clear();
  return indexError_;
}

Common::Error ArchivePart::FindResource(const uint8_t* hash, ResourceLocation& out) {
  Common::Error e = LoadIndex();
  if (e.Failed()) return e;
  std::array<uint8_t, kHashSize> key;
  std::memcpy(key.data(), hash, kHashSize);
  const auto found = index_.find(key);
  if (found == index_.end()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  out = found->second;
  return Common::NoError;
}

Common::Error ReadExactAt(ri_file& file, uint64_t offset, uint32_t size, void* buffer) {
  file.Seek(offset);
  uint32_t done = 0;
  // Readers over file-system objects may throw; this one only reports.
  try {
    file.Read(buffer, size, done);
  } catch (const Common::Error& e) {
    file.ReplaceError(e);
  }
  if (!file.HasError() && done < size) file.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  return file.TakeError();
}

Common::Error ReadHeader(ri_file& file, uint8_t* header) {
  Common::Error e = ReadExactAt(file, 0, kHeaderSize, header);
  if (e.Failed()) return e;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return ArchiveCorrupted(COMMON_LINE_TAG);
  const uint16_t part = Common::GetLE16(header + 0x28), total = Common::GetLE16(header + 0x2A);
  if (total == 0) return ArchiveCorrupted(COMMON_LINE_TAG);
  if (part == 0 || total < part) return ArchiveCorrupted(COMMON_LINE_TAG);
  if (Common::GetLE32(header + 0x08) != kHeaderSize) return ArchiveCorrupted(COMMON_LINE_TAG);
  const uint64_t size = file.GetSize();
  if (file.HasError()) return file.TakeError();
  const ResourceHeader table = ParseResourceHeader(header + 0x30);
  if (!ResourceFits(table, size)) return ArchiveCorrupted(COMMON_LINE_TAG);
  if (table.uncompressedSize % kOffsetEntrySize != 0) return ArchiveCorrupted(COMMON_LINE_TAG);
  if (!ResourceFits(ParseResourceHeader(header + 0x48), size)) return ArchiveCorrupted(COMMON_LINE_TAG);
  return Common::NoError;
}

Common::Error OpenArchivePart(const boost::shared_ptr<ri_file>& file, boost::shared_ptr<ArchivePart>& out) {
  if (!file) return Common::FileError(COMMON_LINE_TAG, kInvalidUsage);
  uint8_t header[kHeaderSize];
  Common::Error e = ReadHeader(*file, header);
  if (e.Failed()) return e;
  out.reset(new ArchivePart(file, header));
  return Common::NoError;
}

Common::Error MakeResourceDecoder(const uint8_t* header, std::unique_ptr<ntfs::WofDecompressor>& decoder) {
  decoder.reset();
  const uint32_t flags = Common::GetLE32(header + 0x10);
  if ((flags & kFlagCompressed) == 0) return Common::NoError;
  if ((flags & (kFlagXpress | kFlagXpressAlt)) != 0) {
    // A chunk is decoded whole in memory: only the power-of-two sizes the
    // archive writers make (4 KiB to 2 MiB) are taken.
    const uint32_t chunk = Common::GetLE32(header + 0x14);
    if (chunk < 4096 || chunk > (1u << 21) || (chunk & (chunk - 1)) != 0) return ArchiveCorrupted(COMMON_LINE_TAG);
    decoder = ntfs::CreateWofDecompressor(chunk);
    return Common::NoError;
  }
  if ((flags & kFlagLzx) != 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  return ArchiveCorrupted(COMMON_LINE_TAG);
}

Common::Error OpenResource(const boost::shared_ptr<ri_file>& file, const uint8_t* header,
                           const ResourceLocation& location, ri_file*& out) {
  if (!file) return Common::FileError(COMMON_LINE_TAG, kInvalidUsage);
  std::unique_ptr<ntfs::WofDecompressor> decoder;
  if (location.uncompressedSize != location.storedSize) {
    Common::Error e = MakeResourceDecoder(header, decoder);
    if (e.Failed()) return e;
    // Sizes that differ in a stored archive cannot be read.
    if (!decoder) return ArchiveCorrupted(COMMON_LINE_TAG);
  } else {
    const uint64_t size = file->GetSize();
    if (file->HasError()) return file->TakeError();
    if (location.storedSize > size || location.offset > size - location.storedSize) return ArchiveCorrupted(COMMON_LINE_TAG);
  }
  std::unique_ptr<ri_file> stream;
  Common::Error e = ntfs::ResourceReader::Create(location.uncompressedSize, location.storedSize, location.offset,
                                                 std::move(decoder), StdShare(file), stream);
  if (e.Failed()) return e;
  out = stream.release();
  return Common::NoError;
}

Common::Error OpenOffsetTable(ArchivePart& part, std::unique_ptr<ri_file>& stream, uint64_t& entries) {
  const ResourceHeader table = ParseResourceHeader(part.GetHeader() + 0x30);
  ResourceLocation at;
  at.uncompressedSize = table.uncompressedSize;
  at.storedSize = table.storedSize;
  at.offset = table.offset;
  ri_file* opened = nullptr;
  Common::Error e = OpenResource(part.File(), part.GetHeader(), at, opened);
  if (e.Failed()) return e;
  stream.reset(opened);
  entries = table.uncompressedSize / kOffsetEntrySize;
  return Common::NoError;
}

}  // namespace Wim
