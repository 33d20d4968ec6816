// The random edit test's table reader on sfdisk images, sound and broken
// byte by byte: it must list what sfdisk lists and name each broken rule.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/platform/platform_images.h"
#include "tests/support/partition_table_checker.h"

namespace {

// Sectors 14336 to 114335 are the container. The logicals at 16384 and 28432 each sit 2048 sectors
// past their EBR, so the EBRs lie at 14336 and 26384. The offsets in the broken cases below depend
// on these numbers.
const char kDos[] =
    "label: dos\nlabel-id: 0x1234abcd\n"
    "start=2048, size=10000, type=83\n"
    "start=14336, size=100000, type=5\n"
    "start=16384, size=10000, type=83\n"
    "start=28432, size=5000, type=7\n";

const char kGpt[] =
    "label: gpt\n"
    "start=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "start=8192, size=100, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";

// Feeds the script to sfdisk on stdin over a sparse 64 MiB image, which is 131072 sectors of 512
// bytes. A failed run is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value; the path is returned either way.
std::string Make(const TestSupport::TempDir& dir, const std::string& name, const char* script) {
  const std::string image = dir / name;
  PlatformTest::MakeSparse(image, 64u << 20);
  const TestSupport::RunResult made =
      TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, std::string(script));
  EXPECT_EQ(made.status, 0) << made.err;
  return image;
}

// Writes the low byte first, the order MBR and EBR fields use on disk, whatever the host's own
// order.
void PutLe32(const std::string& image, uint64_t offset, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  PlatformTest::WriteAt(image, offset, bytes, sizeof bytes);
}

void PutByte(const std::string& image, uint64_t offset, uint8_t value) {
  PlatformTest::WriteAt(image, offset, &value, 1);
}

// A match on part of any problem is enough, so a broken image may raise further problems without
// failing its case.
bool Names(const TableCheck::Table& table, const std::string& words) {
  for (const std::string& problem : table.problems)
    if (problem.find(words) != std::string::npos) return true;
  return false;
}

std::string All(const TableCheck::Table& table) {
  std::string text;
  for (const std::string& problem : table.problems) text += "\n  " + problem;
  return text;
}

TEST(TableChecker, ReadsSoundTablesAsSfdiskMadeThem) {
  TestSupport::TempDir dir;
  const TableCheck::Table dos = TableCheck::Read(Make(dir, "dos.img", kDos));
  EXPECT_TRUE(dos.problems.empty()) << All(dos);
  EXPECT_EQ(dos.label, "dos");
  // Three entries for four script lines: the container itself is not listed, so index 1 is the
  // first logical.
  ASSERT_EQ(dos.entries.size(), 3u);
  EXPECT_EQ(dos.entries[1].start, 16384u);
  EXPECT_TRUE(dos.entries[1].logical);
  EXPECT_EQ(dos.entries[2].type, "7");
  EXPECT_EQ(dos.ebrs, (std::vector<uint64_t>{14336, 26384}));

  const TableCheck::Table gpt = TableCheck::Read(Make(dir, "gpt.img", kGpt));
  EXPECT_TRUE(gpt.problems.empty()) << All(gpt);
  EXPECT_EQ(gpt.label, "gpt");
  ASSERT_EQ(gpt.entries.size(), 2u);
  // The script gives this type in upper case; the reader is expected to return it in lower case.
  EXPECT_EQ(gpt.entries[0].type, "0fc63daf-8483-4772-8e79-3d69d8477de4");
  EXPECT_EQ(gpt.entries[1].size, 100u);
}

TEST(TableChecker, NamesEachBrokenRule) {
  struct Case {
    const char* what;
    const char* script;
    void (*breakIt)(const std::string& image);
    const char* named;
  };
  // MBR entries start at byte 446 and take 16 bytes each: type at +4, start at +8, size at +12. An
  // EBR's link is its second entry, at 462. In the first case the primary moves to 15000, inside
  // the container; in the second the container shrinks to end at 26336, short of the first
  // logical's end at 26384.
  const Case cases[] = {
      {"a primary inside the container", kDos,
       [](const std::string& image) { PutLe32(image, 446 + 8, 15000); }, "overlaps the container"},
      {"a logical past its container's end", kDos,
       [](const std::string& image) { PutLe32(image, 446 + 16 + 12, 12000); }, "lies outside its container"},
      {"an EBR that links back to the first", kDos,
       [](const std::string& image) {
         // The last EBR has no link, so its start field is already zero. Links count from the
         // container's start, hence a type and a size alone make it point to 14336 + 0.
         PutByte(image, 26384ull * 512 + 462 + 4, 0x05);
         PutLe32(image, 26384ull * 512 + 462 + 12, 2048);
       },
       "loops back to 14336"},
      {"an EBR link outside the container", kDos,
       [](const std::string& image) { PutLe32(image, 14336ull * 512 + 462 + 8, 200000); }, "leaves the container"},
      {"an EBR without its signature", kDos, [](const std::string& image) { PutByte(image, 26384ull * 512 + 511, 0); },
       "lacks 0x55AA"},
      {"two primaries on the same sectors", kDos,
       [](const std::string& image) {
         // Fills the unused fourth slot with sectors 4096 to 4195, inside the first primary's 2048
         // to 12047.
         PutLe32(image, 446 + 48 + 8, 4096);
         PutLe32(image, 446 + 48 + 12, 100);
         PutByte(image, 446 + 48 + 4, 0x83);
       },
       "overlaps"},
      {"an entry past the disk's end", kDos, [](const std::string& image) { PutLe32(image, 446 + 12, 200000); },
       "runs past the disk's end"},
      {"a changed primary entry array", kGpt, [](const std::string& image) { PutByte(image, 2 * 512 + 40, 0x77); },
       "primary GPT entry array CRC does not hold"},
      {"a changed backup header", kGpt,
       [](const std::string& image) { PutByte(image, (64ull << 20) - 512 + 40, 0x77); },
       "backup GPT header CRC does not hold"},
      {"a backup entry array of other bytes", kGpt,
       [](const std::string& image) { PutByte(image, (64ull << 20) - 33 * 512 + 40, 0x77); },
       "the two GPT copies disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh directory and image, so one case's damage cannot reach the next.
    TestSupport::TempDir dir;
    const std::string image = Make(dir, "disk.img", c.script);
    c.breakIt(image);
    const TableCheck::Table table = TableCheck::Read(image);
    EXPECT_TRUE(Names(table, c.named)) << All(table);
  }
}

TEST(TableChecker, TheRangeDigestSeesEveryChangedByteOfItsRangeOnly) {
  TestSupport::TempDir dir;
  const std::string image = dir / "disk.img";
  PlatformTest::MakeSparse(image, 8u << 20);
  const std::string empty = TableCheck::RangeDigest(image, 100, 1000);
  // Stops here on a digest of the wrong length, since two empty strings would pass the equality
  // checks below.
  ASSERT_EQ(empty.size(), 64u);
  // Zeros written into a hole are the bytes the hole already held.
  const std::vector<uint8_t> zeros(4096, 0);
  PlatformTest::WriteAt(image, 200 * 512, zeros.data(), zeros.size());
  EXPECT_EQ(TableCheck::RangeDigest(image, 100, 1000), empty);
  // The range is a start and a count: 100 and 1000 cover sectors 100 to 1099, so sector 1100 is
  // the first one outside.
  PutByte(image, 1100 * 512, 1);
  EXPECT_EQ(TableCheck::RangeDigest(image, 100, 1000), empty);
  // The last byte of the range, then below its first byte, to catch a digest that stops short or
  // starts late.
  PutByte(image, 1099 * 512 + 511, 1);
  const std::string last = TableCheck::RangeDigest(image, 100, 1000);
  EXPECT_NE(last, empty);
  PutByte(image, 100 * 512, 1);
  EXPECT_NE(TableCheck::RangeDigest(image, 100, 1000), last);
}

}  // namespace
