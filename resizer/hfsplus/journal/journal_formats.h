#pragma once
// The journal's on-disk structures: the info block (big-endian) that says
// where the journal lies, and the journal header, block list headers and
// block entries, accepted only in little-endian form.
#include <cstddef>
#include <cstdint>

namespace resizer {
namespace hfsplus {

constexpr uint32_t kJournalInfoBytes = 180;
constexpr uint32_t kJournalInfoInFileSystem = 1;
constexpr uint32_t kJournalInfoOnOtherDevice = 2;
constexpr uint32_t kJournalInfoNeedsInit = 4;

constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;
constexpr uint32_t kJournalHeaderBytes = 44;
constexpr uint32_t kBlockListHeaderBytes = 16;
constexpr uint32_t kBlockInfoBytes = 16;
constexpr uint32_t kBlockListChecksummed = 32;  // header and entry 0
constexpr uint32_t kBlockListFlagCheckBlocks = 1;
constexpr uint64_t kCancelledBlock = ~0ull;

struct JournalInfoBlock {
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;

  static JournalInfoBlock Parse(const uint8_t* bytes);
  void Build(uint8_t* bytes) const;
};

struct JournalHeader {
  uint32_t magic = 0;
  uint32_t endian = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size = 0;
  uint32_t blhdrSize = 0;
  uint32_t checksum = 0;
  uint32_t jhdrSize = 0;

  static JournalHeader Parse(const uint8_t* bytes);
  // The 44 bytes with their checksum computed.
  void Build(uint8_t* bytes) const;
  // The checksum field agrees with the other 40 bytes.
  static bool ChecksumMatches(const uint8_t* bytes);
};

struct BlockListHeader {
  uint16_t maxBlocks = 0;
  uint16_t numBlocks = 0;
  uint32_t bytesUsed = 0;
  uint32_t checksum = 0;
  uint32_t flags = 0;

  static BlockListHeader Parse(const uint8_t* bytes);
  // Over the first 32 bytes with the checksum field taken as zero.
  static bool ChecksumMatches(const uint8_t* bytes);
};

struct BlockInfo {
  uint64_t bnum = 0;
  uint32_t bsize = 0;
  uint32_t next = 0;

  static BlockInfo Parse(const uint8_t* bytes);
};

// The journal's own checksum: c = (c << 8) ^ (c + byte) from 0, then the
// complement.
uint32_t JournalChecksum(const uint8_t* data, size_t length);

}  // namespace hfsplus
}  // namespace resizer
