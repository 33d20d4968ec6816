// Swap areas: what mkswap makes reads with blkid's label and identifier and
// the header's last page; hand-built headers with bad pages give their
// counts or refusals; a format, a copy and a relabel satisfy blkid and
// swaplabel, and a relabel keeps the bad-page list byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/linux/linux_swap_processor.h"
#include "tests/resizer/linux/linux_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace LinuxTestSupport;
using resizer::LinuxSwapProcessor;
using TestSupport::ToolOutput;

// Every byte offset and page count in these tests is for a 4096-byte page. The ten signature bytes
// end the header page, so they start at 4096 - 10 = 4086.
constexpr uint32_t kPage = 4096;

// Reads the header straight from the image, so the processor's counts are checked against a value
// it did not produce. The field holds the number of the last page, not a page count: an area of 10
// pages stores 9.
uint32_t LastPageField(const std::string& image) {
  const std::vector<uint8_t> b = ReadBytes(image, 1028, 4);
  return Common::GetLE32(b.data());
}

// The options go between the fixed page size and the image path, so a case can add a label or an
// identifier but should not repeat -p.
struct MkswapCase {
  const char* name;
  uint64_t bytes;
  uint32_t sectorSize;
  std::vector<std::string> options;
};

// Each area is described three ways: by blkid, by the raw last-page field and by the processor.
// The processor has to agree with the other two.
TEST(SwapRead, MkswapAreasReadAsBlkidAndTheHeaderShow) {
  const TestSupport::TempDir dir("corvane-swap-read");
  // 40 KiB is ten pages, the least mkswap accepts. The 16-character label fills its field
  // completely and leaves no room for a terminating zero, so a reader that looks for one would run
  // into the bytes behind it.
  const std::vector<MkswapCase> cases = {
      {"least_40k", 40 * kKiB, 512, {"-L", "tiny", "-U", "11111111-2222-3333-4444-555555555555"}},
      {"one_meg_4096_sectors", 1 * kMiB, 4096, {"-L", "SIXTEEN-BYTES-LB"}},
      {"eight_gig_sparse", 8 * kGiB, 512, {"-U", "0123abcd-0000-4000-8000-00000000fedc"}},
      {"no_label", 3 * kMiB, 512, {}},
  };
  for (const MkswapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img");
    MakeSparse(image, c.bytes);
    // The page size is given explicitly because mkswap otherwise takes the host's, which need not
    // be 4096, and the signature would then lie elsewhere.
    std::vector<std::string> argv{"mkswap", "-p", "4096"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image);
    ToolOutput(argv);
    const auto blkid = Blkid(image);
    // This has to be fatal. The later lookups use at(), which throws when blkid reported nothing.
    ASSERT_EQ(blkid.at("TYPE"), "swap");
    Opened<LinuxSwapProcessor> o(image, c.sectorSize);
    o.processor.ReadSuperblock();
    const uint32_t last = LastPageField(image);
    // Page 0 is the header and counts as a block, hence the + 1. For the 8 GiB area the field is
    // 2097151 and the count 2097152.
    EXPECT_EQ(o.processor.BlockCount(), last + 1);
    EXPECT_EQ(o.processor.SectorsPerBlock(), kPage / c.sectorSize);
    // The size is in device sectors: ten pages are 80 sectors of 512 bytes, and 256 pages are 256
    // sectors of 4096 bytes. The page count is widened before the multiplication.
    EXPECT_EQ(o.processor.FileSystemSize(), uint64_t{last + 1} * (kPage / c.sectorSize));
    // blkid leaves LABEL out for an unlabelled area, which has to match an empty label from the
    // processor. A UUID is expected in every case, since mkswap makes one up when -U is missing.
    EXPECT_EQ(LabelOf(o.processor), blkid.count("LABEL") ? blkid.at("LABEL") : "");
    EXPECT_EQ(UuidText(o.processor.VolumeIdentifier()), blkid.at("UUID"));
    resizer::PartitionInformation record;
    o.processor.GetPartitionInformation(record);
    // Everything but the header page is free, so last + 1 - 1 pages remain. This holds only
    // because mkswap listed no bad pages here.
    EXPECT_EQ(record.FreeBlockCount, last);
    EXPECT_EQ(record.FSType, 16u);
    resizer::Bitmap used;
    o.processor.GetBitmap(used);
    // The map has a single bit however large the area is: only the header page is worth keeping,
    // and what was swapped out is not reported as used.
    EXPECT_EQ(used.BitCount(), 1u);
    EXPECT_TRUE(used.Test(0));
    EXPECT_EQ(o.Writes(), 0u);
  }
}

// A header page of `pages` pages written by the test from the format itself.
struct Header {
  // In the new form this gives the last-page field, pages - 1, and also the file size unless
  // fileBytes is set. The old form does not store it; there the highest usable page decides.
  uint32_t pages = 10;
  // Has to be exactly ten bytes, because WriteHeader copies ten without looking at the length.
  // SWAP-SPACE also switches the page to the old bitmap layout.
  std::string signature = "SWAPSPACE2";
  uint32_t version = 1;
  // Written in the order given and without any check, so a case can list duplicates, page 0 or
  // pages past the end.
  std::vector<uint32_t> bad;
  // Old form: the usable pages of the bitmap.
  std::vector<std::pair<uint32_t, uint32_t>> usable;
  uint64_t fileBytes = 0;  // the image's size; pages x 4096 when 0
};

// Builds the whole header page in memory and writes it at offset 0 of a fresh sparse file, so all
// later pages read as zeros. Nothing is validated, which lets the refusal cases produce headers
// mkswap would not.
void WriteHeader(const std::string& image, const Header& h) {
  MakeSparse(image, h.fileBytes != 0 ? h.fileBytes : uint64_t{h.pages} * kPage);
  std::vector<uint8_t> page(kPage, 0);
  if (h.signature == "SWAP-SPACE") {
    // The bitmap starts at byte 0 with the lowest bit first, and a set bit means usable. Both ends
    // of a run are included: {1, 9} sets bits 1 to 7 of byte 0 and bits 0 and 1 of byte 1. Pages
    // have to stay below 4086 * 8 = 32688, or the signature would cover their bits.
    for (const auto& run : h.usable)
      for (uint32_t i = run.first; i <= run.second; ++i) page[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  } else {
    Common::PutLE32(page.data() + 1024, h.version);
    Common::PutLE32(page.data() + 1028, h.pages - 1);
    Common::PutLE32(page.data() + 1032, static_cast<uint32_t>(h.bad.size()));
    // Gives the identifier a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf, which the copy test compares as
    // text.
    for (int i = 0; i < 16; ++i) page[1036 + i] = static_cast<uint8_t>(0xA0 + i);
    std::memcpy(page.data() + 1052, "handmade", 8);
    // The list runs from 1536 up to the signature at 4086, which is 2550 bytes or 637 whole
    // entries. Entry 638 would take bytes 4084 to 4087 and reach two bytes into the signature.
    for (size_t i = 0; i < h.bad.size(); ++i) Common::PutLE32(page.data() + 1536 + 4 * i, h.bad[i]);
  }
  // Comes after the bad-page list on purpose: with 638 entries the list spills into these bytes,
  // and writing the signature last keeps it intact. The header is then refused for its count and
  // not for a missing signature.
  std::memcpy(page.data() + 4086, h.signature.data(), 10);
  WriteBytes(image, 0, page);
}

// The second argument is a count, not an end: Range(1, 637) gives pages 1 to 637.
std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = first + i;
  return v;
}

// Each header is read with both device sector sizes. It has to give the expected counts, or fail
// with the expected code, and in neither case may the read write anything.
TEST(SwapRead, HandBuiltHeadersGiveTheirCountsOrRefusals) {
  const TestSupport::TempDir dir("corvane-swap-hand");
  struct Case {
    const char* name;
    Header header;
    uint32_t code;  // 0: read
    uint32_t pages;
    uint32_t bad;
  };
  const uint32_t kInvalid = resizer::InvalidFileSystem::kCode;
  Header twoPages;
  twoPages.pages = 2;
  Header ninePages;
  ninePages.pages = 9;
  Header thousand;
  thousand.pages = 1001;
  Header oneBad;
  oneBad.bad = {3};
  // The largest list that fits in the page. Of 700 pages, 700 - 1 - 637 = 62 stay free, so nothing
  // else about the header is at its limit.
  Header most;
  most.pages = 700;
  most.bad = Range(1, 637);
  // One entry too many, while every listed page still lies inside the area and 61 pages would stay
  // free. Only the length of the list is wrong.
  Header tooMany;
  tooMany.pages = 700;
  tooMany.bad = Range(1, 638);
  // The two 4s are not neighbours, so comparing each entry with the one before it would not find
  // them.
  Header duplicate;
  duplicate.bad = {4, 5, 4};
  Header pageZero;
  pageZero.bad = {0};
  // The default area has pages 0 to 9, so 10 is the first number past the end.
  Header beyond;
  beyond.bad = {10};
  // One page is the header and the other is bad, which leaves 2 - 1 - 1 = 0 to swap to.
  Header noFree;
  noFree.pages = 2;
  noFree.bad = {1};
  // The last-page field is 0, but the file is two pages long, so the device could hold a valid
  // area and the fault is in the header alone.
  Header onePage;
  onePage.pages = 1;
  onePage.fileBytes = 2 * kPage;
  Header versionZero;
  versionZero.version = 0;
  Header versionTwo;
  versionTwo.version = 2;
  Header foreign;
  foreign.signature = "NOTASWAP!!";
  // The header claims 20 pages on an image of 10. The header is consistent in itself, so the code
  // is the one for a size mismatch and not for an invalid file system.
  Header larger;
  larger.pages = 20;
  larger.fileBytes = 10 * kPage;
  // Page 500 is the highest usable one, which makes 501 pages with page 100 as the only bad one.
  // The file's remaining pages, 501 to 599, are neither counted nor bad.
  Header old;
  old.signature = "SWAP-SPACE";
  old.usable = {{1, 99}, {101, 500}};
  old.fileBytes = 600 * kPage;
  const std::vector<Case> cases = {
      {"two_pages", twoPages, 0, 2, 0},
      {"nine_pages", ninePages, 0, 9, 0},
      {"last_page_1000", thousand, 0, 1001, 0},
      {"one_bad", oneBad, 0, 10, 1},
      {"637_bad", most, 0, 700, 637},
      {"638_bad", tooMany, kInvalid, 0, 0},
      {"duplicate", duplicate, kInvalid, 0, 0},
      {"bad_page_zero", pageZero, kInvalid, 0, 0},
      {"bad_page_past_the_end", beyond, kInvalid, 0, 0},
      {"no_free_page", noFree, kInvalid, 0, 0},
      {"one_page", onePage, kInvalid, 0, 0},
      {"version_0", versionZero, kInvalid, 0, 0},
      {"version_2", versionTwo, resizer::UnsupportedFSVersion::kCode, 0, 0},
      {"foreign_signature", foreign, kInvalid, 0, 0},
      {"larger_than_placement", larger, resizer::InvalidPartitionSize::kCode, 0, 0},
      {"old_style_500_without_100", old, 0, 501, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "area.img";
    WriteHeader(image, c.header);
    // The expected numbers are in pages, so they are the same for both sector sizes.
    for (const uint32_t sectorSize : {512u, 4096u}) {
      Opened<LinuxSwapProcessor> o(image, sectorSize);
      try {
        o.processor.ReadSuperblock();
        // Reached only when the read succeeded. For a case that should be refused this ends the
        // test at once, before the counts are compared with placeholders of 0.
        ASSERT_EQ(c.code, 0u) << "read though it should be refused";
        resizer::PartitionInformation record;
        o.processor.GetPartitionInformation(record);
        EXPECT_EQ(record.BlockCount, c.pages);
        EXPECT_EQ(record.BadBlockCount, c.bad);
        EXPECT_EQ(record.FreeBlockCount, c.pages - 1 - c.bad);
        EXPECT_EQ(o.processor.BadPages().size(), c.bad);
      } catch (const Common::Error& e) {
        // A case that should be readable has code 0, so an unexpected error fails here too and
        // prints its text.
        EXPECT_EQ(e.Code(), c.code) << TextOf(e);
      }
      EXPECT_EQ(o.Writes(), 0u);
    }
  }
}

// The bitmap says usable or not, so gaps between usable pages become bad pages: 10 and 11 here.
// The area ends at page 40, which makes 41 pages, although the file has 100.
TEST(SwapRead, TheOldFormHasNoIdentifierAndCountsOnlyPagesBelowTheLast) {
  const TestSupport::TempDir dir("corvane-swap-old");
  Header old;
  old.signature = "SWAP-SPACE";
  old.usable = {{1, 9}, {12, 40}};
  old.fileBytes = 100 * kPage;
  const std::string image = dir / "old.img";
  WriteHeader(image, old);
  Opened<LinuxSwapProcessor> o(image, 512);
  o.processor.ReadSuperblock();
  EXPECT_EQ(o.processor.BlockCount(), 41u);
  EXPECT_EQ(o.processor.BadPages(), (std::vector<uint32_t>{10, 11}));
  const std::vector<uint8_t> zero(16, 0);
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), o.processor.VolumeIdentifier()));
}

// Format through the executor's entry point onto the whole image.
Common::Error FormatArea(const std::string& image, uint32_t sectorSize, const std::string& label, bool minimize,
                         uint32_t blockSize = 0) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
  // The highest sector is a number counted from 0, so + 1 turns it into a sector count. The record
  // keeps a pointer to the disk, which therefore has to outlive the Format call.
  resizer::PartitionInformation record = Region(disk, 0, disk.GetMaxAbsSector() + 1, 16);
  resizer::OperationParameters parameters(16);
  parameters.MinimizeSize = minimize ? 1 : 0;
  parameters.BlockSize = blockSize;
  // An empty label leaves LabelGiven as the parameters set it, which is not the same as asking for
  // an empty label.
  if (!label.empty()) {
    parameters.LabelGiven = 1;
    SetLabelText(parameters.VolumeLabel, label);
  }
  return resizer::Format(record, parameters);
}

TEST(SwapFormat, WritesAHeaderBlkidAndSwaplabelAccept) {
  const TestSupport::TempDir dir("corvane-swap-format");
  struct Case {
    const char* name;
    uint64_t bytes;
    uint32_t sectorSize;
    std::string label;
    bool minimize;
    uint32_t lastPage;
  };
  // The last page is the number of whole pages less one: 2 MiB and three more pages are 515 pages,
  // so 514. Minimizing ends at page 1, the header and one page to swap to, whatever the region's
  // size. The 19-character label is cut to a-label-of-twent.
  const std::vector<Case> cases = {
      {"one_meg", 1 * kMiB, 512, "SW", false, 255},
      {"sector_4096", 2 * kMiB + 4096 * 3, 4096, "sixteen-bytes-ok", false, 514},
      {"minimized", 64 * kMiB, 512, "MIN", true, 1},
      {"label_cut_to_16", 1 * kMiB, 512, "a-label-of-twenty-c", false, 255},
      {"eight_gig", 8 * kGiB, 512, "big", false, 2097151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "format.img";
    // The file is removed and made again for each case, so the zeros checked at the end cannot be
    // left over from, or spoiled by, an earlier format.
    MakeSparse(image, c.bytes);
    const Common::Error e = FormatArea(image, c.sectorSize, c.label, c.minimize);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    EXPECT_EQ(LastPageField(image), c.lastPage);
    const auto blkid = Blkid(image);
    EXPECT_EQ(blkid.at("TYPE"), "swap");
    EXPECT_EQ(blkid.at("LABEL"), c.label.substr(0, 16));
    const std::string swaplabel = ToolOutput({"swaplabel", image});
    EXPECT_NE(swaplabel.find("LABEL: " + c.label.substr(0, 16)), std::string::npos) << swaplabel;
    // The two spaces are swaplabel's own alignment of the value with the one after LABEL.
    EXPECT_NE(swaplabel.find("UUID:  " + blkid.at("UUID")), std::string::npos) << swaplabel;
    // Nothing past the header page was written.
    const std::vector<uint8_t> after = ReadBytes(image, kPage, kPage);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(SwapFormat, RefusesWhatCannotHoldTwoPagesOrAnotherBlockSize) {
  const TestSupport::TempDir dir("corvane-swap-refuse");
  const std::string image = dir / "small.img";
  // 4608 bytes are nine sectors but only one whole page, one short of a header and a page to swap
  // to.
  MakeSparse(image, kPage + 512);
  EXPECT_EQ(FormatArea(image, 512, "", false).Code(), resizer::FormatImpossible::kCode);
  // 1 MiB is large enough to format, as the one_meg case shows, so this refusal can only come from
  // the block size. The hash shows that it comes before any write.
  MakeSparse(image, kMiB);
  const std::string before = Sha256(image);
  EXPECT_EQ(FormatArea(image, 512, "", false, 16).Code(), resizer::FormatImpossible::kCode);
  EXPECT_EQ(Sha256(image), before);
}

// A copy of an mkswap area onto a larger region of another image.
TEST(SwapCopy, WritesAFreshHeaderWithTheSourcesLabelAndIdentifier) {
  const TestSupport::TempDir dir("corvane-swap-copy");
  const std::string source = dir / "source.img";
  // Two bad pages in the source make it visible if its list were carried over to the copy.
  Header withBad;
  withBad.pages = 64;
  withBad.bad = {5, 6};
  WriteHeader(source, withBad);
  for (const bool newSerial : {false, true}) {
    SCOPED_TRACE(newSerial ? "new serial" : "same serial");
    const std::string target = dir / "target.img";
    MakeSparse(target, 9 * kMiB);
    const std::string sourceHash = Sha256(source);
    resizer::RegisterProcessors();
    TestSupport::FileSimpleDisk from(source, 512, false);
    TestSupport::FileSimpleDisk to(target, TestSupport::ScratchDisk(512));
    // The destination begins at 2048 * 512 bytes = 1 MiB and is 8 MiB long, so it ends exactly at
    // the end of the 9 MiB image.
    resizer::PartitionInformation destination = Region(to, 2048, 8 * kMiB / 512, 16);
    resizer::OperationParameters parameters(16);
    parameters.NewSerialNumber = newSerial ? 1 : 0;
    uint8_t damaged = 0;
    // The source is 64 pages of 8 sectors each.
    const Common::Error e = resizer::Resize(destination, Region(from, 0, 64 * 8, 16), parameters, &damaged);
    ASSERT_FALSE(e.Failed()) << TextOf(e);
    EXPECT_EQ(Sha256(source), sourceHash);
    const std::string area = dir / "area.img";
    // Cuts the destination region out to a file of its own, because the checks below expect the
    // header at offset 0.
    ToolOutput({"dd", "if=" + target, "of=" + area, "bs=1M", "skip=1", "count=8", "status=none"});
    // The copy takes its size from the destination: 2048 pages, so last page 2047, where the
    // source had 63.
    EXPECT_EQ(LastPageField(area), 8 * kMiB / kPage - 1);
    const auto blkid = Blkid(area);
    EXPECT_EQ(blkid.at("LABEL"), "handmade");
    // One comparison serves both runs: the identifier has to equal the source's when the serial is
    // kept and has to differ when a new one is asked for.
    EXPECT_EQ(blkid.at("UUID") == "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", !newSerial) << blkid.at("UUID");
    // The destination's pages were never found bad.
    EXPECT_EQ(Common::GetLE32(ReadBytes(area, 1032, 4).data()), 0u);
  }
}

TEST(SwapLabel, KeepsTheBadPageListBytewise) {
  const TestSupport::TempDir dir("corvane-swap-label");
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const std::string image = dir / "bad.img";
    MakeSparse(image, 1 * kMiB);
    ToolOutput({"mkswap", "-L", "before", "-U", "11111111-2222-3333-4444-555555555555", image});
    // mkswap -c would need a device; the list is poked in as the format has it.
    const std::vector<uint32_t> bad = {7, 3, 200, 9};
    std::vector<uint8_t> list(4 * bad.size());
    // The entries are out of order on purpose. A relabel that sorted or rebuilt the list would
    // still name the same pages but change the bytes.
    for (size_t i = 0; i < bad.size(); ++i) Common::PutLE32(list.data() + 4 * i, bad[i]);
    std::vector<uint8_t> count(4);
    Common::PutLE32(count.data(), static_cast<uint32_t>(bad.size()));
    WriteBytes(image, 1032, count);
    WriteBytes(image, 1536, list);
    const std::vector<uint8_t> before = ReadBytes(image, 1032, 4);
    // Covers the full 2550 bytes up to the signature, not just the 16 in use, so stray writes
    // behind the last entry show as well.
    const std::vector<uint8_t> listBefore = ReadBytes(image, 1536, 4096 - 1536 - 10);
    ASSERT_FALSE(Relabel(image, sectorSize, 16, "after").Failed());
    EXPECT_EQ(ReadBytes(image, 1032, 4), before);
    EXPECT_EQ(ReadBytes(image, 1536, 4096 - 1536 - 10), listBefore);
    const auto blkid = Blkid(image);
    EXPECT_EQ(blkid.at("LABEL"), "after");
    EXPECT_EQ(blkid.at("UUID"), "11111111-2222-3333-4444-555555555555");
    EXPECT_NE(ToolOutput({"swaplabel", image}).find("LABEL: after"), std::string::npos);
  }
}

// The old form has no label field, so a relabel has to turn the header into the new form. The gaps
// in the bitmap, pages 5 and 8, become a list of two entries, and the last page stays 99.
TEST(SwapLabel, AnOldFormAreaGetsItsUnusablePagesListed) {
  const TestSupport::TempDir dir("corvane-swap-label-old");
  const std::string image = dir / "old.img";
  Header old;
  old.signature = "SWAP-SPACE";
  old.usable = {{1, 4}, {6, 7}, {9, 99}};
  // The members are filled by position: pages, signature, version, bad, usable, fileBytes.
  WriteHeader(image, Header{old.pages, old.signature, 1, {}, old.usable, 100 * kPage});
  ASSERT_FALSE(Relabel(image, 512, 16, "NEWLB").Failed());
  EXPECT_EQ(LastPageField(image), 99u);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image, 1032, 4).data()), 2u);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image, 1536, 4).data()), 5u);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image, 1540, 4).data()), 8u);
  EXPECT_EQ(Blkid(image).at("LABEL"), "NEWLB");
}

TEST(SwapLabel, RefusesWhatTheListCannotHoldAndWritesNothingWithoutALabel) {
  const TestSupport::TempDir dir("corvane-swap-label-refuse");
  const std::string image = dir / "old.img";
  Header old;
  old.signature = "SWAP-SPACE";
  // 638 unusable pages below the last usable one.
  old.usable = {{1, 10}, {649, 1000}};
  old.fileBytes = 1001 * kPage;
  WriteHeader(image, old);
  const std::string before = Sha256(image);
  // Pages 11 to 648 are 638 entries, one more than the new form's list can hold. The relabel has
  // to be refused before anything is written, or the old header would be lost.
  EXPECT_EQ(Relabel(image, 512, 16, "X").Code(), resizer::UnableToSetVolumeLabel::kCode);
  EXPECT_EQ(Sha256(image), before);
  // The same area without a label given is no error, because nothing needs converting.
  EXPECT_FALSE(Relabel(image, 512, 16, "X", false).Failed());
  EXPECT_EQ(Sha256(image), before);
}

// blkid's view of the header, refused as a whole by our reader or not.
TestSupport::PowerCutReader SwapReader(uint32_t sectorSize) {
  // All fields go into one string, so a header that mixes old and new, such as the new label with
  // the old identifier, gives a text that matches neither state.
  return {"blkid and our read", [sectorSize](const std::string& image) {
            TestSupport::PartitionSet set;
            const auto b = Blkid(image);
            std::string text = "blkid:";
            // A missing key becomes a dash, because at() would throw on an image that blkid does
            // not recognise.
            for (const char* key : {"TYPE", "LABEL", "UUID"}) text += std::string(" ") + key + "=" + (b.count(key) ? b.at(key) : "-");
            Opened<LinuxSwapProcessor> o(image, sectorSize);
            try {
              o.processor.ReadSuperblock();
              text += " ours: pages=" + std::to_string(o.processor.BlockCount()) + " label=" + LabelOf(o.processor) +
                      " bad=" + std::to_string(o.processor.BadPages().size());
            } catch (const Common::Error& e) {
              // A refusal is part of the observed state, so its text is recorded and does not
              // leave the reader as an exception.
              text += " ours: " + TextOf(e);
            }
            set.insert(text);
            return set;
          }};
}

TEST(SwapPowerCuts, FormatAndRelabelLeaveTheOldOrTheNewHeader) {
  const TestSupport::TempDir dir("corvane-swap-cuts");
  for (const uint32_t sectorSize : {512u, 4096u}) {
    for (const bool format : {true, false}) {
      SCOPED_TRACE(std::string(format ? "format " : "relabel ") + std::to_string(sectorSize));
      const std::string image = dir / "cut.img";
      MakeSparse(image, 2 * kMiB);
      ToolOutput({"mkswap", "-L", "OLD", image});
      // The relabel starts with page 17 listed as bad, so the reader's bad count also shows
      // whether the list survived. The format starts from mkswap's empty list.
      if (!format) {
        std::vector<uint8_t> bad(8);
        Common::PutLE32(bad.data(), 1);
        Common::PutLE32(bad.data() + 4, 17);
        // The first four bytes are the count, 1, and the last four the single entry, 17.
        WriteBytes(image, 1032, {bad.begin(), bad.begin() + 4});
        WriteBytes(image, 1536, {bad.begin() + 4, bad.end()});
      }
      const uint64_t sectors = 2 * kMiB / sectorSize;
      const TestSupport::PowerCutEdit edit =
          format ? ProcessorEdit<LinuxSwapProcessor>("format", image, sectorSize, sectors,
                                                     [](LinuxSwapProcessor& p) {
                                                       resizer::OperationParameters parameters(16);
                                                       parameters.LabelGiven = 1;
                                                       SetLabelText(parameters.VolumeLabel, "NEW");
                                                       // The layout has to be calculated before Format
                                                       // writes it. The closing flush comes from
                                                       // ProcessorEdit.
                                                       p.CalculateParameters(parameters, nullptr);
                                                       p.Format();
                                                     })
                 : RelabelEdit<LinuxSwapProcessor>(image, sectorSize, sectors, "NEW");
      const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {SwapReader(sectorSize)});
      EXPECT_TRUE(report.problems.empty()) << Problems(report);
      // The header page has to go out as a single request, also with 512-byte sectors, where it
      // covers eight of them. Two requests would add a cut point between them with only part of
      // the header replaced.
      EXPECT_EQ(report.writes, 1u);
    }
  }
}

}  // namespace
