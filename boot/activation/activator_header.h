#pragma once
// The 37-byte record at the start of a container file: magic "vusk", a
// version word, a checksum byte that makes the record's bytes sum to 0,
// the disk's sector size and the volume's block size (the record is
// written as one whole block), where the loader files and the boot file
// lie in the container and whether the area keeps two copies.
#include <array>
#include <cstdint>
#include <vector>

#include "common/file.h"

namespace LoaderActivator {

struct ActivatorHeader {
  static constexpr uint32_t kBytes = 37;
  static constexpr uint32_t kVersion = 0x20070353;
  std::array<uint8_t, kBytes> bytes{};

  // Writes the magic and the version word.
  void Init();
  // Seals the checksum and writes the record as `BlockSize()` bytes; the
  // outcome stays on `file` (0x40004 for a short write).
  void Write(o_file& file);
  // Reads the 37 bytes; the outcome stays on `file` (0x40002 when short).
  void Read(i_file& file);
  bool IsValid() const;

  uint32_t SectorSize() const;
  void SetSectorSize(uint32_t value);
  uint32_t BlockSize() const;
  void SetBlockSize(uint32_t value);
  uint32_t FileAreaOffset() const;
  uint32_t FileAreaLength() const;
  uint32_t BootFileOffset() const;
  uint32_t BootFileSize() const;
  void SetFileArea(uint32_t offset, uint32_t length);
  void SetBootFile(uint32_t offset, uint32_t size);
  bool TwoCopies() const { return bytes[33] != 0; }
  void SetTwoCopies(bool two) { bytes[33] = two ? 1 : 0; }
};

// True only when the file's first 37 bytes read as a valid header; reads
// those bytes and nothing else.
bool IsActivatorHeaderFile(ri_file& file);

// Whether a container's header may be rebuilt from on a volume of these
// sectors and blocks: the empty error, or 0x5F0023 with `why` the trace
// line saying what did not hold. The extents it names lie inside the
// container.
Common::Error CheckRecoveryHeader(const ActivatorHeader& header, uint32_t sectorSize, uint32_t blockSize,
                                  uint64_t containerSize, const char*& why);

// The whole file the iterator of `dir` stands on: the bytes and no error,
// or no bytes and the error (taken out of the directory or the file).
Common::Error ReadEntryContents(i_dir& dir, i_dir::iterator* entry, std::vector<uint8_t>& contents);

}  // namespace LoaderActivator
