/*
 * Builds 512-byte volume headers in memory and checks how HFSPlusVolumeHeader judges and changes
 * them; no disk is involved. Header() gives a sound header, a test spoils or sets a few fields in
 * it, and Make() turns the constructor's verdict into an error code, 0 meaning accepted. Further
 * tests cover where the two headers lie, when a volume must stay read-only, which marks a mount
 * and an unmount leave, and what the alternate takes from the primary. The last test checks the
 * conversion between milliseconds and HFS+ dates at its limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/hfsplus_time.h"
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"

namespace {

using hfsplus::HFSPlusVolumeHeader;
using hfsplus_test::CodeOf;
namespace vh = hfsplus::vh;

// A sound header of a 4096-block volume: 1000 blocks, the special files in
// one extent each.
std::vector<uint8_t> Header(uint32_t blockSize = 4096, uint32_t totalBlocks = 1000) {
  // Everything not set below stays zero, which leaves the attributes and startup forks empty; the
  // header is accepted that way.
  std::vector<uint8_t> h(512, 0);
  Common::PutBE16(&h[vh::kSignature], 0x482B);
  Common::PutBE16(&h[vh::kVersion], 4);
  Common::PutBE32(&h[vh::kAttributes], hfsplus::kAttrUnmounted);
  Common::PutBE32(&h[vh::kBlockSize], blockSize);
  Common::PutBE32(&h[vh::kTotalBlocks], totalBlocks);
  // Block 0 holds the header itself, so the forks start at block 1 and take 1-4, 5-8 and 9-12.
  uint32_t next = 1;
  for (uint32_t fork : {vh::kAllocationFork, vh::kExtentsFork, vh::kCatalogFork}) {
    // In a fork the byte size is at 0, the total of blocks at 12, and eight extents of start and
    // count follow from 16. Here the bytes fill the four blocks exactly.
    Common::PutBE64(&h[fork], 4 * static_cast<uint64_t>(blockSize));
    Common::PutBE32(&h[fork + 12], 4);
    Common::PutBE32(&h[fork + 16], next);
    Common::PutBE32(&h[fork + 20], 4);
    next += 4;
  }
  return h;
}

// The object is dropped at once; only whether its constructor threw, and with which code, matters.
// The false says that the bytes are the primary header.
uint32_t Make(const std::vector<uint8_t>& h, uint64_t volumeSectors, uint32_t sectorSize = 512) {
  return CodeOf([&] { HFSPlusVolumeHeader header(h.data(), false, volumeSectors, sectorSize); });
}

// Gives a fork `used` extents of one block each while it claims `total` blocks. With 3 and 4, one
// block is described nowhere. `used` may be at most 8, or the writes run into the next fork.
void SetExtents(std::vector<uint8_t>& h, uint32_t fork, uint32_t used, uint32_t total) {
  // 68 bytes are the block total and the eight extents: 4 + 8 * 8.
  std::memset(&h[fork + 12], 0, 68);
  // One byte of content fits in any of the totals used, so the size check cannot hide the result
  // of the extent check.
  Common::PutBE64(&h[fork], 1);
  Common::PutBE32(&h[fork + 12], total);
  for (uint32_t i = 0; i < used; ++i) {
    // The starts are 10 apart, from 100 up to 170 for the eighth, so the extents neither touch nor
    // overlap and stay inside 1000 blocks.
    Common::PutBE32(&h[fork + 16 + 8 * i], 100 + 10 * i);
    Common::PutBE32(&h[fork + 20 + 8 * i], 1);
  }
}

TEST(HfsPlusVolumeHeader, ChecksOfSignatureBlockSizeSizeAndForks) {
  // 1000 blocks of 4096 bytes are 8 sectors each. With one sector less, 7999, only 999 whole
  // blocks fit and the header claims one too many.
  const uint64_t sectors = 1000 * 8;
  // The less obvious rows: a catalog may lack blocks only when its eight extents are all used, as
  // the rest can be in the overflow file, which cannot hold its own. 998 + 3 ends at 1001, past
  // 1000 blocks. 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits and would look like a valid end, so the sum
  // needs 64. Four blocks hold 16384 bytes; 16385 is refused.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    uint64_t sectors;
    uint32_t sectorSize;
    uint32_t code;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, sectors, 512, 0},
      {"HX version 5", [](std::vector<uint8_t>& h) { Common::PutBE16(&h[0], 0x4858), Common::PutBE16(&h[2], 5); },
       sectors, 512, 0},
      {"HX version 4", [](std::vector<uint8_t>& h) { Common::PutBE16(&h[0], 0x4858); }, sectors, 512,
       Common::kErrFileCorrupted},
      {"H+ version 5", [](std::vector<uint8_t>& h) { Common::PutBE16(&h[2], 5); }, sectors, 512,
       Common::kErrFileCorrupted},
      {"4096 blocks on 512 sectors", [](std::vector<uint8_t>&) {}, sectors, 512, 0},
      {"512 blocks on 4096 sectors", [](std::vector<uint8_t>& h) { Common::PutBE32(&h[vh::kBlockSize], 512); },
       sectors, 4096, Common::kErrFileCorrupted},
      {"block size not a power of two", [](std::vector<uint8_t>& h) { Common::PutBE32(&h[vh::kBlockSize], 6144); },
       sectors, 512, Common::kErrFileCorrupted},
      {"exactly the volume", [](std::vector<uint8_t>&) {}, sectors, 512, 0},
      {"one block more than the volume", [](std::vector<uint8_t>&) {}, sectors - 1, 512, Common::kErrFileCorrupted},
      {"empty attributes and startup forks", [](std::vector<uint8_t>&) {}, sectors, 512, 0},
      {"empty catalog", [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kCatalogFork], 0); }, sectors, 512,
       Common::kErrFileCorrupted},
      {"empty extents file", [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kExtentsFork], 0); }, sectors,
       512, Common::kErrFileCorrupted},
      {"empty allocation file", [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kAllocationFork], 0); },
       sectors, 512, Common::kErrFileCorrupted},
      {"catalog short of its total", [](std::vector<uint8_t>& h) { SetExtents(h, vh::kCatalogFork, 3, 4); }, sectors,
       512, Common::kErrFileCorrupted},
      {"catalog eight extents short", [](std::vector<uint8_t>& h) { SetExtents(h, vh::kCatalogFork, 8, 20); },
       sectors, 512, 0},
      {"extents file eight extents short", [](std::vector<uint8_t>& h) { SetExtents(h, vh::kExtentsFork, 8, 20); },
       sectors, 512, Common::kErrFileCorrupted},
      {"extent at block 0", [](std::vector<uint8_t>& h) { Common::PutBE32(&h[vh::kCatalogFork + 16], 0); }, sectors,
       512, Common::kErrFileCorrupted},
      {"extent past the volume",
       [](std::vector<uint8_t>& h) { Common::PutBE32(&h[vh::kAttributesFork + 16], 998),
                                     Common::PutBE32(&h[vh::kAttributesFork + 20], 3),
                                     Common::PutBE32(&h[vh::kAttributesFork + 12], 3),
                                     Common::PutBE64(&h[vh::kAttributesFork], 3); },
       sectors, 512, Common::kErrFileCorrupted},
      {"startup extent wrapping 32 bits",
       [](std::vector<uint8_t>& h) { Common::PutBE32(&h[vh::kStartupFork + 16], 0xFFFFFFF0u),
                                     Common::PutBE32(&h[vh::kStartupFork + 20], 0x20),
                                     Common::PutBE32(&h[vh::kStartupFork + 12], 0x20),
                                     Common::PutBE64(&h[vh::kStartupFork], 3); },
       sectors, 512, Common::kErrFileCorrupted},
      // A tree sizes its node table from its fork's bytes.
      {"extents file bytes filling its blocks",
       [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kExtentsFork], 4 * 4096); }, sectors, 512, 0},
      {"extents file bytes past its blocks",
       [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kExtentsFork], 4 * 4096 + 1); }, sectors, 512,
       Common::kErrFileCorrupted},
      {"catalog of a terabyte in four blocks",
       [](std::vector<uint8_t>& h) { Common::PutBE64(&h[vh::kCatalogFork], 1ull << 40); }, sectors, 512,
       Common::kErrFileCorrupted},
  };
  for (const Case& c : cases) {
    // Each case starts from a new sound header, so one row's change cannot reach the next.
    std::vector<uint8_t> h = Header();
    c.change(h);
    EXPECT_EQ(Make(h, c.sectors, c.sectorSize), c.code) << c.what;
  }
}

// The primary header lies 1024 bytes from the start and the alternate 1024 before the end. With
// 512-byte sectors that is sector 2 and sector 98 of 100; with 4096-byte ones it is inside the
// first and the last sector, at 1024 and at 4096 - 1024 = 3072.
TEST(HfsPlusVolumeHeader, HeaderPositionsForEachSectorSize) {
  struct Case {
    uint32_t sectorSize;
    uint64_t sectors;
    uint64_t primary, alternate;
    uint32_t primaryOffset, alternateOffset;
  } cases[] = {{512, 100, 2, 98, 0, 0}, {1024, 100, 1, 99, 0, 0}, {4096, 100, 0, 99, 1024, 3072}};
  for (const Case& c : cases) {
    EXPECT_EQ(HFSPlusVolumeHeader::GetHeaderSector(false, c.sectors, c.sectorSize), c.primary);
    EXPECT_EQ(HFSPlusVolumeHeader::GetHeaderSector(true, c.sectors, c.sectorSize), c.alternate);
    EXPECT_EQ(HFSPlusVolumeHeader::GetHeaderOffsetInSector(false, c.sectorSize), c.primaryOffset);
    EXPECT_EQ(HFSPlusVolumeHeader::GetHeaderOffsetInSector(true, c.sectorSize), c.alternateOffset);
  }
  // A volume of no sectors has no place for an alternate, so the call is refused and gives no
  // sector number.
  EXPECT_EQ(CodeOf([] { HFSPlusVolumeHeader::GetHeaderSector(true, 0, 512); }), Common::kErrNotSupported);
}

// Read-only follows from either lock, or from the in-use mark standing without the clean one; with
// both marks, or neither, the volume can be written. A nonzero Finder word 0, 1 or 5 makes the
// mount keep the clean mark beside the in-use mark, and word 3 does not.
TEST(HfsPlusVolumeHeader, ReadOnlyDecisionAndMountMarks) {
  struct Case {
    uint32_t attributes;
    uint32_t finderWord;  // index 0, 1 or 5 set; 9: none
    bool readOnly;
    uint32_t afterMount;
  } cases[] = {
      {hfsplus::kAttrUnmounted, 9, false, hfsplus::kAttrInconsistent},
      {hfsplus::kAttrUnmounted, 0, false, hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted},
      {hfsplus::kAttrUnmounted, 1, false, hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted},
      {hfsplus::kAttrUnmounted, 5, false, hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted},
      {hfsplus::kAttrUnmounted, 3, false, hfsplus::kAttrInconsistent},
      {hfsplus::kAttrInconsistent, 9, true, 0},
      {hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted, 9, false, hfsplus::kAttrInconsistent},
      {0, 9, false, hfsplus::kAttrInconsistent},
      {hfsplus::kAttrUnmounted | hfsplus::kAttrHardwareLock, 9, true, 0},
      {hfsplus::kAttrUnmounted | hfsplus::kAttrSoftwareLock, 9, true, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> h = Header();
    Common::PutBE32(&h[vh::kAttributes], c.attributes);
    // 77 stands for any nonzero value; the 9 in the table leaves all the words at zero.
    if (c.finderWord != 9) Common::PutBE32(&h[vh::kFinderInfo + 4 * c.finderWord], 77);
    HFSPlusVolumeHeader header(h.data(), false, 8000, 512);
    EXPECT_EQ(header.RequiresReadOnly(), c.readOnly) << std::hex << c.attributes;
    // The rows that end here have 0 as afterMount, which is never compared.
    if (c.readOnly) continue;
    Common::PutBE32(&h[vh::kWriteCount], 41);
    // The object is built again because the write count went into the raw bytes after the first
    // one was made. The mount then counts 41 up to 42.
    header = HFSPlusVolumeHeader(h.data(), false, 8000, 512);
    header.PrepareWritableMount(1234);
    EXPECT_EQ(header.Attributes() & (hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted), c.afterMount);
    EXPECT_EQ(std::memcmp(header.Raw() + vh::kLastMountedVersion, "QUOR", 4), 0);
    EXPECT_EQ(header.Field32(vh::kModifyDate), 1234u);
    EXPECT_EQ(header.Field32(vh::kWriteCount), 42u);
    header.MarkUnmounted();
    // Unmounting has to clear the in-use mark as well as set the clean one, also where the clean
    // mark was never taken away.
    EXPECT_EQ(header.Attributes() & (hfsplus::kAttrInconsistent | hfsplus::kAttrUnmounted), hfsplus::kAttrUnmounted);
  }
}

TEST(HfsPlusVolumeHeader, AlternateTakesOnlyTheChangingFields) {
  std::vector<uint8_t> a = Header(), b = Header();
  // Fills every byte from the attributes on with a value that depends on its offset, so a field
  // copied to the wrong place shows up. Byte 40, for example, gets 40 * 7 + 1 = 281, cut to 25.
  for (uint32_t i = vh::kAttributes; i < 512; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  // b is only raw bytes: the copy reads them through a header object.
  std::vector<uint8_t> sound = Header();
  // The constructor would refuse bytes like b's, so a sound header is built first and its raw
  // bytes are overwritten afterwards.
  HFSPlusVolumeHeader primary(sound.data(), false, 8000, 512);
  std::memcpy(primary.MutableRaw(), b.data(), 512);
  HFSPlusVolumeHeader alternate(a.data(), true, 8000, 512);
  alternate.CopyChangingFields(primary);
  const uint8_t* r = alternate.Raw();
  for (uint32_t off : {vh::kModifyDate, vh::kFileCount, vh::kFolderCount, vh::kFreeBlocks, vh::kNextAllocation,
                       vh::kNextCatalogId, vh::kWriteCount})
    EXPECT_EQ(std::memcmp(r + off, &b[off], 4), 0) << off;
  // 40 bytes cover the 8 of the encodings bitmap and the 32 of Finder info that follow it.
  EXPECT_EQ(std::memcmp(r + vh::kEncodingsBitmap, &b[vh::kEncodingsBitmap], 40), 0);
  // 400 bytes are the five forks of 80 bytes each, up to the end of the header.
  EXPECT_EQ(std::memcmp(r + vh::kAllocationFork, &b[vh::kAllocationFork], 400), 0);
  // These must still be the alternate's own values. The attributes are among them, so copying
  // never carries a mount mark from one header to the other.
  for (uint32_t off : {vh::kAttributes, vh::kLastMountedVersion, vh::kJournalInfoBlock, vh::kCreateDate,
                       vh::kBackupDate, vh::kCheckedDate, vh::kBlockSize, vh::kTotalBlocks, vh::kRsrcClumpSize,
                       vh::kDataClumpSize})
    EXPECT_EQ(std::memcmp(r + off, &a[off], 4), 0) << off;
}

// The function returns true for a bad position. Blocks are numbered from 0, so 999 is the last of
// 1000 and 1000 is the first one outside.
TEST(HfsPlusVolumeHeader, JournalInfoBlockInsideTheVolume) {
  std::vector<uint8_t> h = Header();
  Common::PutBE32(&h[vh::kJournalInfoBlock], 999);
  EXPECT_FALSE(HFSPlusVolumeHeader::CheckJournalInfoBlock(h.data(), 8000, 512));
  Common::PutBE32(&h[vh::kJournalInfoBlock], 1000);
  EXPECT_TRUE(HFSPlusVolumeHeader::CheckJournalInfoBlock(h.data(), 8000, 512));
}

// 2082844800 is the number of seconds between the HFS+ epoch and the Unix epoch. Part seconds are
// dropped, so 1999 ms gives one second. Anything before the HFS+ epoch becomes 0 and anything past
// 32 bits becomes 0xFFFFFFFF, even for the extreme 64-bit inputs, where a plain multiply or add
// could overflow.
TEST(HfsPlusTime, ConversionsClampInsteadOfWrapping) {
  struct Case {
    int64_t ms;
    uint32_t date;
  } cases[] = {
      {0, 2082844800u},
      {1999, 2082844801u},
      {-2082844800000ll, 0},
      {-2082844801000ll, 0},
      {INT64_MIN, 0},
      {(0xFFFFFFFFll - 2082844800ll) * 1000, 0xFFFFFFFFu},
      {(0x100000000ll - 2082844800ll) * 1000, 0xFFFFFFFFu},
      {INT64_MAX, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(hfsplus::HfsTimeFromMs(c.ms), c.date) << c.ms;
  // The way back has to be signed 64-bit: date 0 lies before the Unix epoch and gives a negative
  // number of milliseconds.
  EXPECT_EQ(hfsplus::HfsTimeToMs(0), -2082844800000ll);
  EXPECT_EQ(hfsplus::HfsTimeToMs(2082844800u), 0);
  EXPECT_EQ(hfsplus::HfsTimeToMs(0xFFFFFFFFu), (0xFFFFFFFFll - 2082844800ll) * 1000);
  const uint32_t now = hfsplus::HfsTimeNow();
  EXPECT_GT(now, hfsplus::HfsTimeFromMs(1700000000000ll));  // after 2023, so no 32-bit clock
}

}  // namespace
