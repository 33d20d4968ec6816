// The MBR table set over images made by sfdisk and fdisk: what it reads,
// what it refuses, how it numbers, and what it writes back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::Mbr::Entry;
using Fdisk::Mbr::HiddenMode;
using Fdisk::Mbr::Partitions;
using MbrTest::Row;

// Typed as 64-bit so that products such as 256 * kMiB are worked out in 64 bits.
constexpr uint64_t kMiB = 1024 * 1024;

// The script goes to sfdisk as its input. The two --no options keep sfdisk from the re-read check
// and the kernel notification that belong to real block devices; here the target is a plain file.
void Sfdisk(const std::string& image, const std::string& script) {
  TestSupport::ToolOutput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, script);
}

// The string is filled with NULs before the read, so a range running past the end of the file
// comes back at full length with a zero tail and no error.
std::string ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(count));
  return bytes;
}

// Opening with both in and out keeps the rest of the image; out alone would truncate it to
// nothing. The stream closes on return, so a tool or a set that opens the image next sees the new
// bytes.
void WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


struct ImageCase {
  const char* name;
  const char* script;  // "IMG" stands for the image's path
};

// Puts the image's path in place of each "IMG", so "IMG5 : start=10240" becomes the path followed
// by "5 : start=10240", the form by which sfdisk picks a partition number. The inserted path is
// not scanned again, and a tail shorter than three characters simply fails to match.
std::string Expand(const std::string& script, const std::string& image) {
  std::string out;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script.compare(i, 3, "IMG") == 0) {
      out += image;
      // Two here and one from the loop's own step pass the three letters of "IMG".
      i += 2;
    } else {
      out += script[i];
    }
  }
  return out;
}

// The order matters: HiddenTypesDecodeAsTheirFamilies takes the last case by its index, 5. Each
// script must give a table that Load accepts, because the tests that walk this list assert that
// before they compare anything.
const ImageCase kImageCases[] = {
    {"empty table", "label: dos\n"},
    {"primaries in slots 3 and 1",
     "label: dos\nIMG3 : start=2048, size=4096, type=83\nIMG1 : start=8192, size=8192, type=7, bootable\n"},
    {"0x05 chain of three logicals",
     "label: dos\nIMG1 : start=2048, size=4096, type=83\nIMG2 : start=8192, size=40960, type=5\n"
     "IMG5 : start=10240, size=4096, type=83\nIMG6 : start=16384, size=4096, type=7\n"
     "IMG7 : start=22528, size=4096, type=b\n"},
    {"0x0f chain in slot 4",
     "label: dos\nIMG4 : start=2048, size=40960, type=f\nIMG5 : start=4096, size=8192, type=83\n"
     "IMG6 : start=14336, size=8192, type=82\n"},
    {"0x85 chain in slot 1 with a hidden logical and an active primary",
     "label: dos\nIMG3 : start=2048, size=4096, type=83\nIMG1 : start=8192, size=40960, type=85\n"
     "IMG5 : start=10240, size=4096, type=7\nIMG6 : start=16384, size=4096, type=17\n"
     "IMG7 : start=22528, size=4096, type=83\nIMG4 : start=51200, size=2048, type=c, bootable\n"},
    {"hidden primary 0x17 and 0x1c", "label: dos\nIMG1 : start=2048, size=4096, type=17\nIMG2 : start=8192, size=4096, type=1c\n"},
};

// gtest builds a new fixture object for each test, so an image name has to be unique only within
// its own test.
class MbrImages : public ::testing::Test {
 protected:
  // The default of 64 MiB is 131072 sectors of 512 bytes or 16384 of 4096; start and size numbers
  // in the tests have to fit the count for their sector size.
  std::string Image(const std::string& name, uint64_t bytes = 64 * kMiB) {
    const std::string path = dir_ / name;
    MbrTest::MakeZeroImage(path, bytes);
    return path;
  }

  TestSupport::TempDir dir_{"corvane-mbr"};
};

TEST_F(MbrImages, ReadsWhatSfdiskWrote) {
  int index = 0;
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.name);
    // The trailing "x" keeps the image's index apart from the partition number that Expand's
    // scripts add. Without it, image 1 and partition 3 would run together as "img13", which reads
    // as partition 13.
    const std::string image = Image("img" + std::to_string(index++) + "x");
    Sfdisk(image, Expand(c.script, image));
    MbrTest::LoadedSet loaded(image, 512);
    const Common::Error error = loaded.set.Load();
    ASSERT_FALSE(error.Failed()) << std::hex << error.Code();
    // sfdisk's own reading of the image is the reference, not the script, so defaults and
    // adjustments made by the tool are part of what is compared.
    EXPECT_EQ(MbrTest::EngineRows(loaded.set), MbrTest::SfdiskRows(image));
    // sfdisk prints the signature as hexadecimal text with a 0x prefix and a newline; stoul in
    // base 16 accepts the prefix and stops at the newline.
    EXPECT_EQ(loaded.set.GetDiskSignature(),
              std::stoul(TestSupport::ToolOutput({"sfdisk", "--disk-id", image}), nullptr, 16));
    EXPECT_FALSE(loaded.set.IsModified());
    // Sorted by start after the root.
    for (size_t i = 2; i < loaded.set.Entries().size(); ++i)
      EXPECT_LE(loaded.set.Entries()[i - 1].GetStart(), loaded.set.Entries()[i].GetStart());
  }
}

TEST_F(MbrImages, ReadsWhatFdiskWroteWith4096ByteSectors) {
  const std::string image = Image("big4k");
  // The keystrokes make a new DOS table, primary 3 at sector 256 (1 MiB with 4096-byte sectors),
  // an extended partition 1 at sector 1024 with 8 MiB, and two logicals of 1 MiB. The blank
  // answers take fdisk's default start. Then logical 6 gets type 17, partition 3 is made active
  // and the table is written.
  TestSupport::ToolOutput({"fdisk", "-b", "4096", image},
                          std::string("o\nn\np\n3\n256\n+1M\nn\ne\n1\n1024\n+8M\nn\nl\n\n+1M\nn\nl\n\n+1M\n"
                                      "t\n6\n17\na\n3\nw\n"));
  MbrTest::LoadedSet loaded(image, 4096);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const std::vector<Row> expected = MbrTest::FdiskRows(image, 4096);
  // One primary, one extended and two logicals. The count is checked first because two empty lists
  // would also compare equal below.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(MbrTest::EngineRows(loaded.set), expected);
  EXPECT_EQ(loaded.set.GetSectorSize(), 4096u);
}

TEST_F(MbrImages, HiddenTypesDecodeAsTheirFamilies) {
  const std::string image = Image("hidden");
  // Case 5 is the one with types 17 and 1c; a case inserted ahead of it in kImageCases would
  // change what this test loads.
  Sfdisk(image, Expand(kImageCases[5].script, image));
  MbrTest::LoadedSet loaded(image, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  // The root entry comes first, so the two partitions are at indexes 1 and 2.
  ASSERT_EQ(loaded.set.Entries().size(), 3u);
  // The hidden variant is the family's type plus 0x10: 0x17 splits into type 0x07 and a hidden
  // mode, and 0x1C below into 0x0C and the same mode.
  EXPECT_EQ(loaded.set.Entries()[1].GetType(), 0x07u);
  EXPECT_EQ(loaded.set.Entries()[1].GetHiddenMode(), HiddenMode::kNormal);
  EXPECT_EQ(loaded.set.Entries()[2].GetType(), 0x0Cu);
  EXPECT_EQ(loaded.set.Entries()[2].GetHiddenMode(), HiddenMode::kNormal);
}

TEST_F(MbrImages, ListsEntriesInBreadthFirstOrderBeforeSortingAndNumbersThem) {
  const std::string image = Image("order");
  // Slot order and disk order differ on purpose: slot 1 lies last on the disk and slot 3 first. A
  // numbering that followed start sectors would therefore give other results than one that follows
  // the tables.
  Sfdisk(image, Expand("label: dos\nIMG3 : start=2048, size=2048, type=83\nIMG2 : start=8192, size=20480, type=5\n"
                       "IMG5 : start=10240, size=2048, type=83\nIMG6 : start=14336, size=2048, type=83\n"
                       "IMG1 : start=40960, size=2048, type=83\n",
                       image));
  MbrTest::LoadedSet loaded(image, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  // One row per entry in sorted order. number0 is the number sfdisk shows, while numbers 1 and 2
  // count data entries and leave the extended partition at 0. The partition at 2048 sits in slot 3
  // but is counted fourth, after slot 1 and the two logicals.
  struct Expect {
    uint64_t start;
    uint32_t number0, number1, number2;
  };
  // Numbers 1 and 2 count in table order: slot 0, the chain, then slot 2.
  const Expect expected[] = {{0, 0, 0, 0},     {2048, 3, 4, 4},  {8192, 2, 0, 0}, {10240, 5, 2, 2},
                             {12288, 0, 0, 0}, {14336, 6, 3, 3}, {40960, 1, 1, 1}};
  ASSERT_EQ(loaded.set.Entries().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Entry& e = loaded.set.Entries()[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.GetStart(), expected[i].start);
    // Index 4 is the link at 12288, the EBR of the second logical. Its numbers are not part of
    // what the test fixes, so it is checked for its kind and start alone.
    if (i == 4) {
      EXPECT_TRUE(e.IsLink());
      continue;
    }
    EXPECT_EQ(e.GetNumbers()[0], expected[i].number0);
    EXPECT_EQ(e.GetNumbers()[1], expected[i].number1);
    EXPECT_EQ(e.GetNumbers()[2], expected[i].number2);
  }
}

// A link ahead of the data entry in one EBR: the link's type changes the
// flags for what the chain holds beyond it, never for the data entries of
// the EBR itself, which keep the flags their table was visited with.
TEST_F(MbrImages, ALinkChangesTheFlagsOnlyBeyondItsOwnTable) {
  const std::string image = Image("linkfirst");
  Sfdisk(image, Expand("label: dos\nIMG3 : start=2048, size=2048, type=83\nIMG2 : start=8192, size=20480, type=5\n"
                       "IMG5 : start=10240, size=2048, type=83\nIMG6 : start=14336, size=2048, type=83\n"
                       "IMG1 : start=40960, size=2048, type=83\n",
                       image));
  // The first EBR's data entry and link trade slots.
  const uint64_t ebr = 8192 * 512;
  // An EBR's entry table begins at byte 446 with 16 bytes per entry, so the second entry is at
  // 462. Both are read before either is written, or the swap would lose one of them.
  const std::string data = ReadBytes(image, ebr + 446, 16), link = ReadBytes(image, ebr + 462, 16);
  // Byte 4 of an entry is its type. If sfdisk had put the link elsewhere, the swap would not build
  // the layout under test, so the test stops here.
  ASSERT_EQ(static_cast<uint8_t>(link[4]), 0x05u);
  WriteBytes(image, ebr + 446, link);
  WriteBytes(image, ebr + 462, data);
  MbrTest::LoadedSet loaded(image, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  // start -> numbers 0, 1 and 2.
  const std::map<uint64_t, std::array<uint32_t, 3>> expected{
      {40960, {1, 1, 1}}, {14336, {5, 2, 2}}, {10240, {6, 3, 3}}, {2048, {3, 4, 4}}};
  // Keyed by start, so the order of the entries plays no part. With the link in the first slot the
  // walk reaches the table beyond it before the data entry beside it: 14336 gets number 5 and
  // 10240 gets 6, the reverse of the usual chain.
  std::map<uint64_t, std::array<uint32_t, 3>> numbered;
  for (const Entry& e : loaded.set.Entries())
    if (!e.IsLink() && e.GetStart() != 0) numbered[e.GetStart()] = {e.GetNumbers()[0], e.GetNumbers()[1], e.GetNumbers()[2]};
  EXPECT_EQ(numbered, expected);
}

TEST_F(MbrImages, RefusesTablesItCannotRead) {
  // No signature in sector 0.
  {
    // A zero-filled image has no 55 AA at the end of sector 0, so it needs no further preparation.
    const std::string image = Image("nosig");
    MbrTest::LoadedSet loaded(image, 512);
    const Common::Error error = loaded.set.Load();
    EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kMbrNotFound);
  }
  // Sector 0 cannot be read.
  {
    const std::string image = Image("noread");
    // A valid table is written first, so the injected fault is the one thing that can make Load
    // fail.
    Sfdisk(image, "label: dos\n,4096,83\n");
    MbrTest::LoadedSet loaded(image, 512);
    loaded.file->FailSector(0);
    const Common::Error error = loaded.set.Load();
    EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kMbrReadFailed);
    // The table set reports its own code and keeps the disk's error as the reason; both levels are
    // checked so that the cause is not lost on the way up.
    EXPECT_EQ(error.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  }
  // An EBR without its signature, and one that cannot be read.
  {
    const std::string image = Image("badebr");
    Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=20480, type=5\nIMG5 : start=4096, size=2048, type=83\n", image));
    // The first EBR is the first sector of the extended partition, here 2048, and its signature is
    // the last two bytes of that 512-byte sector. Zeroing them leaves the entries intact, so the
    // signature check alone has to catch it.
    WriteBytes(image, 2048 * 512 + 510, std::string(2, '\0'));
    MbrTest::LoadedSet loaded(image, 512);
    EXPECT_EQ(loaded.set.Load().Code(), Fdisk::Mbr::Codes::kTableCorrupted);
  }
  {
    const std::string image = Image("ebrread");
    Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=20480, type=5\nIMG5 : start=4096, size=2048, type=83\n", image));
    MbrTest::LoadedSet loaded(image, 512);
    // The EBR on the image is valid this time. A sector that cannot be read must give a different
    // code from one that is read and found corrupted.
    loaded.file->FailSector(2048);
    const Common::Error error = loaded.set.Load();
    EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kTableReadFailed);
    EXPECT_EQ(error.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  }
}

// Hostile tables: wrong-looking partitions at worst, never a hang, a crash
// or a read past the disk.
TEST_F(MbrImages, HostileChainsEndWithoutLoopingOrReadingPastTheDisk) {
  // The second EBR links to itself.
  {
    const std::string image = Image("loop");
    Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=40960, type=5\nIMG5 : start=4096, size=2048, type=83\n"
                         "IMG6 : start=8192, size=2048, type=83\n", image));
    const uint64_t firstEbr = 2048;
    // The second entry of an EBR, 16 bytes after the first, holds the link to the next EBR.
    const std::string firstLink = ReadBytes(image, firstEbr * 512 + 446 + 16, 16);
    // A link's start, at byte 8 of the entry, is relative to the start of the extended partition.
    // The first EBR lies at that start, so adding the two gives the absolute sector.
    const uint64_t secondEbr = firstEbr + Common::GetLE32(&firstLink[8]);
    std::string back = firstLink;
    back[4] = 0x05;
    // Link starts count from the extended base.
    Common::PutLE32(&back[8], static_cast<uint32_t>(secondEbr - firstEbr));
    // Written into the second EBR's link slot, so following the chain from there leads back to the
    // same sector.
    WriteBytes(image, secondEbr * 512 + 446 + 16, back);
    MbrTest::LoadedSet loaded(image, 512);
    ASSERT_FALSE(loaded.set.Load().Failed());
    uint32_t logical = 0;
    for (const Entry& e : loaded.set.Entries()) logical += e.IsData() ? 1 : 0;
    // Both logicals are found, and each one once: the repeated visit neither adds entries nor
    // drops those already read.
    EXPECT_EQ(logical, 2u);
  }
  // A link far past the end of the disk, and entries past it.
  {
    const std::string image = Image("far");
    Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=40960, type=5\nIMG5 : start=4096, size=2048, type=83\n", image));
    std::string link(16, '\0');
    link[4] = 0x05;
    // 0xF0000000 sectors past the extended base is far beyond the 131072 sectors of the image, yet
    // the sum with the base 2048 still fits in 32 bits. The target is thus out of range without
    // any wrapping.
    Common::PutLE32(&link[8], 0xF0000000u);
    Common::PutLE32(&link[12], 0x1000);
    WriteBytes(image, 2048 * 512 + 446 + 16, link);
    MbrTest::LoadedSet loaded(image, 512);
    const Common::Error error = loaded.set.Load();
    EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kTableReadFailed);
    // The error must come from a check made before the disk is asked: no request may start at or
    // beyond the sector count.
    for (const auto& request : loaded.file->Requests()) EXPECT_LT(request.first, loaded.file->SectorCount());
  }
  // Links in all three free MBR slots and an EBR link that wraps round to
  // sector 0: the numbering walk must not go round the loop.
  {
    const std::string image = Image("wrap0");
    Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=40960, type=5\nIMG5 : start=4096, size=2048, type=83\n", image));
    std::string link(16, '\0');
    link[4] = 0x05;
    // Added to the extended base 2048, this start gives exactly 2^32, which is 0 in 32 bits. The
    // link then points at the MBR itself.
    Common::PutLE32(&link[8], static_cast<uint32_t>(0x100000000ull - 2048));
    Common::PutLE32(&link[12], 1);
    WriteBytes(image, 2048 * 512 + 446 + 16, link);
    const std::string mbrLink = ReadBytes(image, 446, 16);
    // Slots 2 to 4 become copies of the extended entry in slot 1, so four MBR entries lead to the
    // same EBR, whose link in turn leads back to the MBR.
    for (int slot = 1; slot < 4; ++slot) WriteBytes(image, 446 + 16 * slot, mbrLink);
    MbrTest::LoadedSet loaded(image, 512);
    // The result is ignored on purpose, since either refusing or accepting such a table is
    // allowed. What counts is that Load and then Refresh both return.
    loaded.set.Load();
    loaded.set.Refresh();
    SUCCEED();
  }
  // Overlapping primaries and one wrapping past 2^32: gaps stay sane.
  {
    const std::string image = Image("overlap");
    // The first partition covers [2048, 10240). The entry written into slot 2 below covers [4096,
    // 12288), so the two share [4096, 10240).
    Sfdisk(image, "label: dos\n2048,8192,83\n");
    std::string overlap(16, '\0');
    overlap[4] = 0x83;
    Common::PutLE32(&overlap[8], 4096);
    Common::PutLE32(&overlap[12], 8192);
    WriteBytes(image, 446 + 16, overlap);
    std::string wrap(16, '\0');
    wrap[4] = 0x83;
    // Start and count together exceed 2^32. An end worked out in 32 bits would fall below the
    // start and could make occupied or nonexistent sectors look free.
    Common::PutLE32(&wrap[8], 0xFFFFFF00u);
    Common::PutLE32(&wrap[12], 0xFFFFFFFFu);
    WriteBytes(image, 446 + 32, wrap);
    MbrTest::LoadedSet loaded(image, 512);
    ASSERT_FALSE(loaded.set.Load().Failed());
    for (const Entry& record : loaded.set.ListEntries()) {
      if (record.IsUsed()) continue;
      // Ends are exclusive, so a gap may reach one past the last sector but no further.
      EXPECT_LE(record.GetEnd(), loaded.set.GetLastSector() + 1);
      EXPECT_GT(record.GetCount(), 0u);
    }
    // Sector 5000 belongs to both overlapping partitions, so there is no gap around it, which is
    // reported as an empty range.
    EXPECT_TRUE(loaded.set.FreeGapAt(5000).IsEmpty());
  }
}

TEST_F(MbrImages, ANewTableWithPartitionsIsWhatSfdiskExpects) {
  const std::string image = Image("create");
  MbrTest::LoadedSet loaded(image, 512, true);
  loaded.set.Initialize();
  loaded.set.SetDiskSignature(0x12345678);
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // The checksum covers the whole image and is compared after the CreateEntry calls: creation
  // changes the set in memory, and the disk is written at Flush.
  const std::string before = TestSupport::ToolOutput({"sha256sum", image});
  const Entry primary = loaded.set.CreateEntry(2048, 8192, true, 0x83, mib);
  // The false asks for a logical partition. The disk has no extended partition yet, so this call
  // also has to make one, which turns up below as row 1 with type 0x05 in slot 2.
  const Entry first = loaded.set.CreateEntry(12288, 8192, false, 0x07, mib);
  const Entry second = loaded.set.CreateEntry(24576, 8192, false, 0x83, mib);
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image}), before);
  EXPECT_TRUE(loaded.set.IsModified());
  ASSERT_FALSE(loaded.set.Flush().Failed());
  EXPECT_FALSE(loaded.set.IsModified());

  const TestSupport::RunResult verify = TestSupport::RunProgram({"sfdisk", "--verify", image});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const std::vector<Row> rows = MbrTest::SfdiskRows(image);
  ASSERT_EQ(rows.size(), 4u);
  // Expected values come from the returned entry, not from the arguments, because the aligner may
  // move or trim the requested range.
  EXPECT_EQ(rows[0], (Row{1, primary.GetStart(), primary.GetCount(), 0x83, false}));
  EXPECT_EQ(rows[1].number, 2u);
  EXPECT_EQ(rows[1].type, 0x05u);
  EXPECT_EQ(rows[2], (Row{5, first.GetStart(), first.GetCount(), 0x07, false}));
  EXPECT_EQ(rows[3], (Row{6, second.GetStart(), second.GetCount(), 0x83, false}));
  EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "--disk-id", image}), "0x12345678\n");
  // The boot program went to sector 0.
  const std::string boot = ReadBytes(image, 0, Fdisk::Mbr::kBootProgramSize);
  EXPECT_EQ(0, std::memcmp(boot.data(), Fdisk::Mbr::GetBootProgram().data(), boot.size()));

  // Read back, it is the same layout.
  MbrTest::LoadedSet again(image, 512);
  ASSERT_FALSE(again.set.Load().Failed());
  EXPECT_EQ(MbrTest::EngineRows(again.set), rows);
}

// A disk that follows the cylinder policy: a logical asked for at
// [12C, 14C) gets its EBR at 11C and starts one track after it, as the
// classic layout puts it, keeping its length.
TEST_F(MbrImages, ALogicalOnACylinderDiskStartsOneTrackAfterItsEbr) {
  // Classic geometry has 255 heads of 63 sectors, so a cylinder is 16065 sectors.
  const uint64_t track = 63, cylinder = 255 * 63;
  // The requested range ends at 14 cylinders, sector 224910, which does not fit in the default
  // image of 131072 sectors; 256 MiB gives 524288.
  const std::string image = Image("cylinders", 256 * kMiB);
  // The one partition starts a track into the disk and ends exactly at sector 16065, a cylinder
  // boundary. The layout read by Load thus already follows the cylinder policy.
  Sfdisk(image, "label: dos\nstart=63, size=" + std::to_string(cylinder - 63) + ", type=83\n");
  MbrTest::LoadedSet loaded(image, 512, true);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> classic(new Fdisk::NormalAlignerFactory());
  loaded.set.CreateEntry(12 * cylinder, 2 * cylinder, false, 0x83, classic);
  ASSERT_FALSE(loaded.set.Flush().Failed());

  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image});
  // Searches the dump for a partition's line, with numbers padded on the left to 12 characters as
  // sfdisk prints them. 176778 has six digits and so gets six spaces. The match ends after the
  // type, so attributes that follow it do not matter.
  const auto has = [&](uint32_t number, uint64_t start, uint64_t size, const char* type) {
    const std::string line = image + std::to_string(number) + " : start=" + std::string(12 - std::to_string(start).size(), ' ') +
                             std::to_string(start) + ", size=" + std::string(12 - std::to_string(size).size(), ' ') +
                             std::to_string(size) + ", type=" + type;
    return dump.find(line) != std::string::npos;
  };
  // The EBR is at 11 * 16065 = 176715, so the logical starts 63 sectors later at 176778 and keeps
  // its full 32130 sectors.
  EXPECT_TRUE(has(5, 11 * cylinder + track, 2 * cylinder, "83")) << dump;
  EXPECT_NE(dump.find("start=" + std::string(12 - std::to_string(11 * cylinder).size(), ' ') +
                      std::to_string(11 * cylinder) + ","),
            std::string::npos)
      << "the extended partition starts at the EBR's cylinder\n" << dump;
}

TEST_F(MbrImages, TablesWrittenOn4096ByteSectorsReadBackInFdisk) {
  const std::string image = Image("create4k");
  MbrTest::LoadedSet loaded(image, 4096, true);
  loaded.set.Initialize();
  loaded.set.SetDiskSignature(0x0BADF00D);
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // With 4096-byte sectors 256 sectors make 1 MiB, which is why the alignment check below divides
  // by 256 and not by 2048.
  const Entry primary = loaded.set.CreateEntry(256, 1024, true, 0x83, mib);
  const Entry logical = loaded.set.CreateEntry(4096, 1024, false, 0x07, mib);
  EXPECT_EQ(primary.GetStart() % 256, 0u);
  ASSERT_FALSE(loaded.set.Flush().Failed());
  const std::vector<Row> rows = MbrTest::FdiskRows(image, 4096);
  // Primary, extended and logical. The extended partition in row 1 is the set's own doing, so its
  // range is not pinned down here.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Row{1, primary.GetStart(), primary.GetCount(), 0x83, false}));
  EXPECT_EQ(rows[2], (Row{5, logical.GetStart(), logical.GetCount(), 0x07, false}));
  MbrTest::LoadedSet again(image, 4096);
  ASSERT_FALSE(again.set.Load().Failed());
  EXPECT_EQ(MbrTest::EngineRows(again.set), rows);
}

TEST_F(MbrImages, ALogicalBeforeTheChainBecomesTheTopLevelExtendedPartition) {
  const std::string image = Image("front");
  // The primary ends at 6144 and the extended partition covers [40960, 81920), with its one
  // logical at 43008. The request at 10240 lies in the room between them.
  Sfdisk(image, "label: dos\n2048,4096,83\n40960,40960,5\n43008,4096,83\n");
  MbrTest::LoadedSet loaded(image, 512, true);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // The new logical comes ahead of the whole chain, so its EBR has to become the chain's first and
  // the MBR entry has to point to it. The old logical moves from number 5 to 6, because logical
  // numbers follow the chain.
  const Entry added = loaded.set.CreateEntry(10240, 4096, false, 0x83, mib);
  ASSERT_FALSE(loaded.set.Flush().Failed());
  const TestSupport::RunResult verify = TestSupport::RunProgram({"sfdisk", "--verify", image});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const std::vector<Row> rows = MbrTest::SfdiskRows(image);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].number, 2u);  // the old extended partition's slot
  EXPECT_LT(rows[1].start, added.GetStart());
  // The new top-level extended partition ends where the chain ends.
  EXPECT_EQ(rows[1].start + rows[1].size, 43008u + 4096u);
  EXPECT_EQ(rows[2], (Row{5, added.GetStart(), added.GetCount(), 0x83, false}));
  EXPECT_EQ(rows[3], (Row{6, 43008, 4096, 0x83, false}));
}

TEST_F(MbrImages, ASpliceAndAnAppendKeepTheChainReadable) {
  const std::string image = Image("splice", 128 * kMiB);
  // The extended partition covers [2048, 202048), with logicals at 4096 and 100000 and free room
  // between them.
  Sfdisk(image, "label: dos\n2048,200000,5\n4096,4096,83\n100000,4096,83\n");
  MbrTest::LoadedSet loaded(image, 512, true);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // Inserted between two logicals, so the links on both sides must fit the new EBR. The partition
  // at 100000 changes from number 6 to 7.
  const Entry middle = loaded.set.CreateEntry(40960, 8192, false, 0x07, mib);
  // Sector 210000 lies beyond the extended partition's end at 202048, so appending here also has
  // to grow the extended partition.
  const Entry tail = loaded.set.CreateEntry(210000, 8192, false, 0x0B, mib);
  ASSERT_FALSE(loaded.set.Flush().Failed());
  const TestSupport::RunResult verify = TestSupport::RunProgram({"sfdisk", "--verify", image});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const std::vector<Row> rows = MbrTest::SfdiskRows(image);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (Row{5, 4096, 4096, 0x83, false}));
  EXPECT_EQ(rows[2], (Row{6, middle.GetStart(), middle.GetCount(), 0x07, false}));
  EXPECT_EQ(rows[3], (Row{7, 100000, 4096, 0x83, false}));
  EXPECT_EQ(rows[4], (Row{8, tail.GetStart(), tail.GetCount(), 0x0B, false}));
  // The extended partition has grown exactly to the end of the appended logical, with no spare
  // room behind it.
  EXPECT_EQ(rows[0].start + rows[0].size, tail.GetEnd());
}

TEST_F(MbrImages, AFailedTableWriteKeepsWhatWasWrittenAndReports) {
  const std::string image = Image("failwrite");
  Sfdisk(image, "label: dos\n2048,4096,83\n");
  const std::vector<Row> before = MbrTest::SfdiskRows(image);
  MbrTest::LoadedSet loaded(image, 512, true);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  const Entry logical = loaded.set.CreateEntry(10240, 4096, false, 0x83, mib);
  // The sector of the table that holds the logical's entry, which for a logical is its own EBR. It
  // is asked for and not computed, because alignment decides where it lies.
  const uint64_t ebr = logical.GetTableSector();
  // The fault has to be gone after the first Flush, since the second one below must write the same
  // sector successfully.
  loaded.file->FailSector(ebr, 1);
  // A failed table write comes out of Flush as an exception, so reaching the line after the call
  // is itself a failure. Tests that expect success check the returned error as well.
  try {
    loaded.set.Flush();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kTableWriteFailed);
    EXPECT_EQ(error.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  }
  // The new EBR goes before the MBR that links to it: the failure leaves
  // the old table, and the set still knows what it has to write.
  EXPECT_EQ(MbrTest::SfdiskRows(image), before);
  EXPECT_TRUE(loaded.set.IsModified());
  // A second Flush writes both.
  ASSERT_FALSE(loaded.set.Flush().Failed());
  EXPECT_FALSE(loaded.set.IsModified());
  EXPECT_EQ(SchemeTests::SfdiskVerify(image), "");
  const std::vector<Row> rows = MbrTest::SfdiskRows(image);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].type, 0x05u);
  EXPECT_EQ(rows[2], (Row{5, logical.GetStart(), logical.GetCount(), 0x83, false}));
}

TEST_F(MbrImages, FreeSpaceLiesBetweenEntriesAndTableSectors) {
  const std::string image = Image("gaps");
  // The layout in sectors: primary [2048, 6144), extended [8192, 24576), logicals [10240, 12288)
  // and [14336, 16384). The second EBR is at 12288, directly after the first logical.
  Sfdisk(image, Expand("label: dos\nIMG1 : start=2048, size=4096, type=83\nIMG2 : start=8192, size=16384, type=5\n"
                       "IMG5 : start=10240, size=2048, type=83\nIMG6 : start=14336, size=2048, type=7\n",
                       image));
  MbrTest::LoadedSet loaded(image, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  EXPECT_EQ(loaded.set.FreeGapAt(7000), Fdisk::SectorRange(6144, 8192));
  // Between an EBR and its own logical partition nothing may be made.
  EXPECT_TRUE(loaded.set.FreeGapAt(9000).IsEmpty());
  EXPECT_TRUE(loaded.set.FreeGapAt(13000).IsEmpty());
  // Sector 11000 is inside the first logical, so there is nothing free around it.
  EXPECT_TRUE(loaded.set.FreeGapAt(11000).IsEmpty());
  const uint64_t end = loaded.set.GetLastSector() + 1;
  // The room after the last logical partition is cut at the extended
  // partition's end: one free space inside it, one outside.
  EXPECT_EQ(loaded.set.FreeGapAt(20000), Fdisk::SectorRange(16384, 24576));
  EXPECT_EQ(loaded.set.FreeGapAt(26624), Fdisk::SectorRange(24576, end));
  // Creation bounds are narrower than the gap at the end of the disk: the last 2048 sectors, 1
  // MiB, are held back.
  EXPECT_EQ(loaded.set.GetCreationBounds(26624), Fdisk::SectorRange(24576, end - 2048));
  // Start and whether the room belongs to the MBR. The first gap begins at 1 because sector 0 is
  // the table; the room between an EBR and its logical is not listed at all, hence no 8193 or
  // 12289.
  std::vector<std::pair<uint64_t, bool>> free;
  for (const Entry& record : loaded.set.ListEntries())
    if (!record.IsUsed()) free.emplace_back(record.GetStart(), record.IsInMbr());
  const std::vector<std::pair<uint64_t, bool>> expected = {{1, true}, {6144, true}, {16384, false}, {24576, true}};
  EXPECT_EQ(free, expected);
}

// The entries that would make two partitions of the same sectors: a primary
// entry over the extended partition, or an extended partition grown over a
// primary one.
struct CreateRuleCase {
  const char* name;
  const char* script;
  uint64_t start;
  uint64_t size;
  // Also the value the created entry's IsInMbr must have.
  bool primary;
  uint32_t refusal;  // 0: made
};

// Most scripts use an extended partition [14336, 114336) with a logical [16384, 26384). Sector
// 14337 is then just behind the EBR, and 26496 just behind the logical. In the script with 30000
// sectors the extended partition ends at 44336 and a primary covers [61440, 69632), so a logical
// at 73728 could be reached only by growing across that primary.
const CreateRuleCase kCreateRuleCases[] = {
    {"primary between the EBR and its logical", "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 14337,
     2047, true, Fdisk::Mbr::Codes::kPrimaryInExtended},
    {"primary after the last logical", "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 26496, 20000,
     true, Fdisk::Mbr::Codes::kPrimaryInExtended},
    // An extended partition that holds no logical one is dropped when the
    // table is read: its room takes a primary, which never overlaps it.
    {"primary inside an empty extended partition", "label: dos\n2048,10000,83\n14336,100000,5\n", 16384, 4096, true,
     0},
    {"logical inside an empty extended partition", "label: dos\n2048,10000,83\n14336,100000,5\n", 16384, 4096, false,
     0},
    {"logical between the EBR and its logical", "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 14337,
     2047, false, Fdisk::Mbr::Codes::kNoSpace},
    {"logical between a later EBR and its logical",
     "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n28672,10000,83\n", 26625, 2000, false,
     Fdisk::Mbr::Codes::kNoSpace},
    {"logical after the last logical", "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 26496, 20000,
     false, 0},
    {"logical running past the extended end is cut there",
     "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 26496, 200000, false, 0},
    {"primary after the extended partition", "label: dos\n2048,10000,83\n14336,100000,5\n16384,10000,83\n", 114336,
     4096, true, 0},
    {"logical after a primary that follows the extended partition",
     "label: dos\n14336,30000,5\n16384,10000,83\n61440,8192,83\n", 73728, 4096, false,
     Fdisk::Mbr::Codes::kExtendedOverPrimary},
    {"logical right after the extended partition grows it", "label: dos\n14336,30000,5\n16384,10000,83\n61440,8192,83\n",
     45056, 8192, false, 0},
    {"logical before a primary that precedes the extended partition",
     "label: dos\n8192,4096,83\n16384,30000,5\n18432,4096,83\n", 2048, 4096, false,
     Fdisk::Mbr::Codes::kExtendedOverPrimary},
    {"logical right before the extended partition", "label: dos\n2048,4096,83\n16384,30000,5\n18432,4096,83\n", 8192,
     4096, false, 0},
    {"first logical of the disk", "label: dos\n2048,4096,83\n", 8192, 4096, false, 0},
};

// Every data entry of the MBR lies outside each extended partition of the MBR,
// every logical entry inside one.
void ExpectSides(const Partitions& set) {
  const std::vector<Fdisk::SectorRange> extended = set.ExtendedRanges();
  // Starts at 1 to pass over the root entry.
  for (size_t i = 1; i < set.Entries().size(); ++i) {
    const Entry& e = set.Entries()[i];
    if (!e.IsData()) continue;
    bool inside = false;
    for (const Fdisk::SectorRange& range : extended) {
      // Two half-open ranges overlap when each begins before the other ends. A primary [2048,
      // 12048) beside an extended [14336, 114336) passes, because 14336 is not below 12048.
      if (e.IsInMbr()) { EXPECT_FALSE(e.GetStart() < range.end && range.begin < e.GetEnd()) << e.GetStart(); }
      // A logical must fit entirely in one extended range; lying partly in it, or across two, does
      // not count.
      inside = inside || (range.begin <= e.GetStart() && e.GetEnd() <= range.end);
    }
    if (!e.IsInMbr()) { EXPECT_TRUE(inside) << e.GetStart(); }
  }
}

TEST_F(MbrImages, CreationKeepsPrimariesOutOfTheExtendedPartition) {
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  int index = 0;
  for (const CreateRuleCase& c : kCreateRuleCases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image("rule" + std::to_string(index++));
    Sfdisk(image, c.script);
    MbrTest::LoadedSet loaded(image, 512, true);
    ASSERT_FALSE(loaded.set.Load().Failed());
    const std::vector<Row> before = MbrTest::EngineRows(loaded.set);
    // Edits go to a copy, so the loaded set keeps the layout read from the image until Swap below.
    Partitions copy(loaded.set);
    if (c.refusal != 0) {
      EXPECT_EQ(TestSupport::CodeOf([&] { copy.CreateEntry(c.start, c.size, c.primary, 0x83, mib); }),
                c.refusal);
      // Refused before anything changed.
      EXPECT_EQ(MbrTest::EngineRows(copy), before);
      EXPECT_FALSE(copy.IsModified());
      continue;
    }
    const Entry made = copy.CreateEntry(c.start, c.size, c.primary, 0x83, mib);
    EXPECT_EQ(made.IsInMbr(), c.primary);
    ExpectSides(copy);
    // From here loaded.set holds the edited layout, and Flush writes that one to the image.
    loaded.set.Swap(copy);
    ASSERT_FALSE(loaded.set.Flush().Failed());
    EXPECT_EQ(SchemeTests::SfdiskVerify(image), "");
    // parted refuses overlapping tables that sfdisk accepts.
    const TestSupport::RunResult parted = TestSupport::RunProgram({"parted", "-s", "-m", image, "unit", "s", "print"}, "");
    EXPECT_EQ(parted.status, 0) << parted.err;
    // Warnings on parted's error stream count as failure too, even if its exit status is 0.
    EXPECT_EQ(parted.err, "");
    MbrTest::LoadedSet reread(image, 512);
    ASSERT_FALSE(reread.set.Load().Failed());
    ExpectSides(reread.set);
    EXPECT_EQ(MbrTest::EngineRows(reread.set), MbrTest::SfdiskRows(image));
  }
}

TEST_F(MbrImages, CreationRefusesWhatDoesNotFit) {
  const std::string image = Image("full");
  // All four MBR slots are taken, while free sectors remain after 28672.
  Sfdisk(image, "label: dos\n2048,4096,83\n8192,4096,83\n16384,4096,83\n24576,4096,83\n");
  MbrTest::LoadedSet loaded(image, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  Partitions copy(loaded.set);
  EXPECT_EQ(TestSupport::CodeOf([&] { copy.CreateEntry(40960, 4096, true, 0x83, mib); }),
            Fdisk::Mbr::Codes::kSlotsInUse);
  Partitions inside(loaded.set);
  // Sector 3000 lies in the first partition. The slots are full here as well, so this also fixes
  // which refusal wins: missing space is reported ahead of missing slots.
  EXPECT_EQ(TestSupport::CodeOf([&] { inside.CreateEntry(3000, 100, true, 0x83, mib); }),
            Fdisk::Mbr::Codes::kNoSpace);
  // The last MiB is never handed out.
  const uint64_t last = loaded.set.GetLastSector();
  const std::vector<Entry> list = loaded.set.ListEntries();
  ASSERT_FALSE(list.empty());
  EXPECT_FALSE(list.back().IsUsed());
  // The list ends with the free room, whose exclusive end stops 2048 sectors short of the end of
  // the disk.
  EXPECT_EQ(list.back().GetEnd(), last + 1 - 2048);
}

}  // namespace

namespace {

// An aligner by what it does: its kind and where it puts a few ranges.
std::string AlignerText(const Fdisk::WiseObject<Fdisk::PSAligner>& aligner, uint64_t last) {
  if (!aligner) return "none";
  // Dereferencing first gives the type of the actual object, not of the pointer's declared class.
  std::string text = typeid(*aligner).name();
  for (uint64_t start : {1ull, 63ull, 2047ull, 5000ull})
    for (uint64_t size : {1ull, 4095ull, 100000ull}) {
      // Twelve placements, from four starts and three sizes, all within bounds that leave out
      // sector 0. Aligners of one kind but with different parameters can still differ in these.
      const Fdisk::SectorRange placed = aligner->Align(Fdisk::SectorRange(1, last), Fdisk::SectorRange(start, start + size));
      text += " " + std::to_string(placed.begin) + "-" + std::to_string(placed.end);
    }
  return text;
}

// Every field of an entry but its owner, read through its accessors.
std::string EntryText(const Entry& e) {
  // A space follows each number, so that 1 and 23 cannot read the same as 12 and 3. The owner is
  // left out because the two sets compared must differ in it.
  std::string text;
  for (uint64_t v : {e.GetStart(), e.GetTableSector(), e.GetExtendedBase(), uint64_t(e.IsInMbr()),
                     uint64_t(e.IsModified()), uint64_t(e.IsBlockValid()), uint64_t(e.GetType()),
                     uint64_t(e.GetHiddenMode()), uint64_t(int64_t(e.GetSlot())), uint64_t(e.GetNumbers()[0]),
                     uint64_t(e.GetNumbers()[1]), uint64_t(e.GetNumbers()[2])})
    text += std::to_string(v) + " ";
  text += std::string(e.GetRaw().begin(), e.GetRaw().end());
  // The table is compared by its bytes, since two sets may hold equal tables in separate buffers.
  if (e.GetTable() != nullptr) text += "/" + std::string(e.GetTable()->begin(), e.GetTable()->end());
  return text;
}

// RefreshListing on `shared` (which may take an earlier layout's listing)
// against the three steps run afresh on `fresh`, a copy of the same set.
void ExpectListingAsDerived(Partitions& shared, Partitions& fresh) {
  // Done before any work on fresh, so a listing taken here can only stem from earlier layouts and
  // not from the derivation it is compared with.
  const std::vector<Entry> got = shared.RefreshListing();
  fresh.Refresh();
  fresh.DetectAlignment();
  const std::vector<Entry> want = fresh.ListEntries();
  // A failed ASSERT leaves this helper but not the calling test. It is needed because the loop
  // below indexes both lists with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(EntryText(got[i]), EntryText(want[i])) << "listed entry " << i << " at " << want[i].GetStart();
    // Even when the listing came from another copy, its entries must belong to the set that was
    // asked; otherwise they would refer to a set with a different layout or lifetime.
    EXPECT_EQ(got[i].GetOwner(), &shared);
  }
  ASSERT_EQ(shared.Entries().size(), fresh.Entries().size());
  for (size_t i = 0; i < shared.Entries().size(); ++i)
    EXPECT_EQ(EntryText(shared.Entries()[i]), EntryText(fresh.Entries()[i])) << "entry " << i;
  const uint64_t last = fresh.GetLastSector();
  EXPECT_EQ(AlignerText(shared.GetPresetAligner(), last), AlignerText(fresh.GetPresetAligner(), last));
}

}  // namespace

// Seeded edits on copies of each layout, with returns to layouts met
// before: every listing, numbering and alignment policy is what deriving
// the layout afresh gives, whether or not an earlier copy's was taken.
TEST_F(MbrImages, ListingsTakenFromEarlierLayoutsAreThoseDerivedAfresh) {
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  int index = 0;
  // Counts how often a return to an earlier layout really got that layout's aligner object.
  // Without the final check on it, the test would also pass if nothing was ever taken over.
  size_t taken = 0;
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image("listing" + std::to_string(index++) + "x");
    Sfdisk(image, Expand(c.script, image));
    MbrTest::LoadedSet loaded(image, 512);
    ASSERT_FALSE(loaded.set.Load().Failed());
    // A fixed seed per image makes a failing step come up again on the next run; index has already
    // been advanced, so the seeds start at 7919.
    std::mt19937 random(static_cast<uint32_t>(index) * 7919u);
    std::vector<Partitions> met{loaded.set};
    // Runs parallel to met: presets[i] is the aligner that met[i]'s shared copy ended up with. The
    // loaded layout starts with null because no listing has been made for it here.
    std::vector<const Fdisk::PSAligner*> presets{nullptr};
    Partitions work(loaded.set);
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::vector<Entry> data, free;
      for (const Entry& entry : work.ListEntries()) (entry.IsUsed() ? data : free).push_back(entry);
      // Kinds 0 to 4 are edits and 5 and 6 return to an earlier layout. An edit that finds no
      // suitable entry also falls through to the return, so pick is not called on an empty list.
      const uint32_t kind = random() % 7;
      const auto pick = [&](const std::vector<Entry>& from) { return from[random() % from.size()]; };
      // An index one past the end means that this step did not return to an earlier layout.
      size_t back = met.size();
      // The set may refuse an edit. CodeOf takes in the error, and the step goes on with whatever
      // layout work then has.
      if (kind == 0 && !data.empty()) {
        (void)TestSupport::CodeOf([&] { work.DeleteEntry(pick(data).GetStart()); });
      } else if (kind == 1 && !data.empty()) {
        const uint32_t types[] = {0x83, 0x07, 0x0C, 0x82, 0x17};
        (void)TestSupport::CodeOf([&] { (void)work.SetType(pick(data).GetStart(), types[random() % 5]); });
      } else if (kind == 2 && !data.empty()) {
        (void)TestSupport::CodeOf([&] { (void)work.SetActive(pick(data).GetStart(), random() % 2 == 0); });
      } else if (kind == 3 && !data.empty()) {
        const HiddenMode modes[] = {HiddenMode::kNone, HiddenMode::kNormal, HiddenMode::kNT};
        (void)TestSupport::CodeOf([&] { (void)work.SetHiddenMode(pick(data).GetStart(), modes[random() % 3]); });
      } else if (kind == 4 && !free.empty()) {
        const Entry gap = pick(free);
        // Asks for 2048 to 6143 sectors, but no more than the gap holds. Passing the gap's IsInMbr
        // as the primary flag requests a logical for room inside the extended partition and a
        // primary elsewhere.
        const uint64_t size = std::min<uint64_t>(gap.GetCount(), 2048 + random() % 4096);
        (void)TestSupport::CodeOf([&] { (void)work.CreateEntry(gap.GetStart(), size, gap.IsInMbr(), 0x83, mib); });
      } else {
        back = random() % met.size();
        work = met[back];
      }
      // Half the cases keep each layout as a flush leaves it: two layouts
      // then differ only where an edit changed them.
      if (index % 2 == 0)
        for (Entry& entry : work.Entries()) entry.SetModified(false);
      // Both copies are made before either one is refreshed, so they start out equal, and work
      // itself stays as the edit left it.
      Partitions shared(work);
      Partitions fresh(work);
      ExpectListingAsDerived(shared, fresh);
      // Addresses are compared here, because an equal policy derived afresh would have the same
      // text but be another object.
      if (back < met.size() && presets[back] != nullptr && shared.GetPresetAligner().get() == presets[back]) ++taken;
      met.push_back(work);
      presets.push_back(shared.GetPresetAligner().get());
    }
  }
  // The returns met their layouts' listings again.
  EXPECT_GT(taken, 0u);
}

// The same entries on another disk (larger, or of another sector size)
// list as that disk gives them, not as the first disk did.
TEST_F(MbrImages, ListingsFollowTheDiskTheEntriesLieOn) {
  const char* script = "label: dos\nIMG1 : start=2048, size=4096, type=83\nIMG2 : start=8192, size=16384, type=5\n"
                       "IMG5 : start=10240, size=2048, type=83\n";
  // 65536 sectors against 196608. The entries end at 24576, so the same script fits both, and the
  // free room at the end of the disk is what has to differ.
  const std::string small = Image("small", 32 * kMiB);
  const std::string large = Image("large", 96 * kMiB);
  Sfdisk(small, Expand(script, small));
  Sfdisk(large, Expand(script, large));
  MbrTest::LoadedSet loaded(small, 512);
  ASSERT_FALSE(loaded.set.Load().Failed());
  Partitions first(loaded.set);
  (void)first.RefreshListing();
  struct DiskCase {
    const char* name;
    std::string path;
    // Read with 4096-byte sectors, the 96 MiB image has 24576 sectors, just where the extended
    // partition ends (8192 + 16384).
    uint32_t sectorSize;
  } const cases[] = {{"the same disk", small, 512}, {"a larger disk", large, 512}, {"4096-byte sectors", large, 4096}};
  for (const DiskCase& d : cases) {
    SCOPED_TRACE(d.name);
    // Declared ahead of the two sets, so it is destroyed after them; they refer to its disk
    // through a weak reference.
    const SchemeTests::ImageFile other(d.path, d.sectorSize, false);
    Partitions shared(loaded.set);
    // The entries stay those read from the small image and the disk alone changes. The copy for
    // fresh is taken after this, so both sets lie on the same disk.
    shared.SetDisk(Fdisk::WeakObject<Fdisk::SimpleDisk>(other.disk));
    Partitions fresh(shared);
    ExpectListingAsDerived(shared, fresh);
  }
}
