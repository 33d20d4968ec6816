// The GPT table over images made by sgdisk and fdisk: what they wrote reads
// back field for field, what we write passes `sgdisk -v`, a damaged copy is
// read from the other one and mended by the next write, and a header whose
// sizes lie is refused without reading past it.
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/schemes/gpt/gpt_partitions.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::Gpt::GptEntry;
using Fdisk::Gpt::GptPartitions;
using Fdisk::Gpt::Guid;
using GptTest::LoadedTable;
using TestSupport::CodeOf;

// 64 MiB is 131072 sectors of 512 bytes, so the last LBA is 131071, or 16384 sectors of 4096
// bytes. The tests derive their places at the end of the disk from this.
constexpr uint64_t kImageBytes = 64u << 20;

// A literal that does not parse marks the test as failed but lets it go on with whatever the GUID
// then holds: GoogleTest's ASSERT macros return void and cannot be used in a function that returns
// a value.
Guid G(const char* text) {
  Guid guid;
  EXPECT_TRUE(Guid::FromString(guid, text)) << text;
  return guid;
}

// Runs of blanks as one, so that listings compare whatever their columns.
std::string Squeeze(const std::string& text) {
  // A blank is dropped only when the last kept character is a blank too, so "a   b" becomes "a b"
  // and a leading run keeps one. The empty() test must come before back(), which is undefined on
  // an empty string. Tabs and line ends pass through.
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// GoogleTest builds a new fixture object for each test, so no test sees an image another one left
// behind.
class GptImage : public ::testing::Test {
 protected:
  // Starts from a zeroed image, so a loop can call it again to undo what the previous case did.
  // The sizes give entry 1 sectors 2048-10239, entry 2 10240-14335, entry 3 14336-16383 and entry
  // 4 16384-22527. The fixed GUIDs let tests name an entry without looking it up, and the
  // attribute bits 0, 2, 60 and 63 cover both ends of the 64-bit field.
  void MakeSgdiskImage() {
    GptTest::MakeZeroImage(image_, kImageBytes);
    TestSupport::ToolOutput({"sgdisk", "-o",
                             "-n1:2048:+4M", "-t1:8300", "-c1:root part", "-A1:set:0", "-A1:set:60",
                             "-u1:11111111-2222-3333-4444-555555555555",
                             "-n2:0:+2M", "-t2:ef00", "-c2:EFI", "-A2:set:2",
                             "-u2:0A0B0C0D-0E0F-1011-1213-141516171819",
                             "-n3:0:+1M", "-t3:0700", "-c3:data", "-u3:DEADBEEF-0001-0002-0304-050607080910",
                             "-n4:0:+3M", "-t4:fd00", "-c4:raid member #4", "-A4:set:63",
                             "-u4:FFFFFFFF-EEEE-DDDD-CCCC-BBBBBBBBBBBB",
                             "-U", "01234567-89AB-CDEF-0123-456789ABCDEF", image_});
  }

  // Must stay above image_: members are initialised in declaration order, and the image path is
  // built from this directory.
  TestSupport::TempDir dir_{"gpt-table"};
  std::string image_ = dir_ / "disk.img";
};

TEST_F(GptImage, ASgdiskTableReadsBackAsSfdiskListsIt) {
  MakeSgdiskImage();
  // Taken before the table is opened, so that the comparison at the end covers Load as well as
  // Flush.
  const std::string before = GptTest::Sha256(image_);
  LoadedTable loaded(image_, 512);
  ASSERT_TRUE(loaded.table.Load().Empty());
  const GptTest::Table expected = GptTest::SfdiskTable(image_);
  const GptTest::Table seen = GptTest::EngineTable(loaded.table);
  EXPECT_EQ(seen.diskGuid, "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(seen.diskGuid, expected.diskGuid);
  EXPECT_EQ(seen.firstLba, expected.firstLba);
  EXPECT_EQ(seen.lastLba, expected.lastLba);
  EXPECT_EQ(seen.rows, expected.rows);
  // Stops the test here on a wrong count, since the entries are indexed below.
  ASSERT_EQ(seen.rows.size(), 4u);
  // The on-disk mixed-endian form: Data1-Data3 little-endian, the rest as is.
  const std::vector<uint8_t> raw = GptTest::ReadBytes(image_, 2 * 512 + 16, 16);
  // The bytes come from offset 1040: the array starts at LBA 2, and an entry's unique GUID follows
  // its 16-byte type GUID. They are therefore entry 1's unique GUID, as given to sgdisk with -u1.
  EXPECT_EQ(raw, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55,
                                       0x55, 0x55, 0x55}));
  EXPECT_EQ(loaded.table.GetEntries()[0].type, Fdisk::Gpt::TypeLinuxData());
  EXPECT_EQ(loaded.table.GetEntries()[1].type, Fdisk::Gpt::TypeEfiSystem());
  EXPECT_EQ(loaded.table.GetHeaderLba(), 1u);
  EXPECT_EQ(loaded.table.GetAlternateLba(), kImageBytes / 512 - 1);
  // 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of 512.
  EXPECT_EQ(loaded.table.GetArraySectorCount(), 32u);
  EXPECT_FALSE(loaded.table.IsModified());
  loaded.table.Flush();
  EXPECT_EQ(GptTest::Sha256(image_), before) << "an unchanged table writes nothing";
}

TEST_F(GptImage, EditsWeFlushPassSgdiskVerifyAndShowWhatWeSet) {
  MakeSgdiskImage();
  const std::string before = GptTest::Sha256(image_);
  LoadedTable loaded(image_, 512, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  GptPartitions& t = loaded.table;
  t.DeleteEntry(G("0A0B0C0D-0E0F-1011-1213-141516171819"));
  // The name has 37 UTF-16 units and an entry holds 36, so the listing further down expects it
  // back with one exclamation mark instead of two.
  const Guid added = t.AddEntry(40960, 8192, Fdisk::Gpt::TypeBasicData(), u"a name longer than thirty-six units!!");
  // Bits 62 and 0 together are 0x4000000000000001, the value looked for in sgdisk's output below.
  t.SetAttributes(added, (uint64_t{1} << 62) | 1);
  t.SetName(G("11111111-2222-3333-4444-555555555555"), u"boot");
  t.SetType(G("DEADBEEF-0001-0002-0304-050607080910"), Fdisk::Gpt::TypeLinuxSwap());
  // From here on the entry answers to its new GUID, which is why the move on the next line looks
  // it up by that one.
  t.SetUniqueGuid(G("FFFFFFFF-EEEE-DDDD-CCCC-BBBBBBBBBBBB"), G("12345678-9ABC-DEF0-1234-56789ABCDEF0"));
  // The new range 20480-24575 overlaps the entry's own old range 16384-22527, so the overlap check
  // must leave out the entry being moved.
  t.MoveEntry(G("12345678-9ABC-DEF0-1234-56789ABCDEF0"), 20480, 4096);
  EXPECT_TRUE(t.IsModified());
  EXPECT_EQ(GptTest::Sha256(image_), before) << "edits stay in memory";
  t.Flush();

  const std::string verify = TestSupport::ToolOutput({"sgdisk", "-v", image_});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  // Every entry keeps its place in the array (a moved one too), and the
  // added one takes the lowest free place: the deleted entry's.
  EXPECT_EQ(t.Find(added)->slot, 2u);
  const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", "2", image_});
  EXPECT_NE(info.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << info;
  EXPECT_NE(info.find(GptTest::Narrow(Fdisk::Gpt::GetEntryName(t.Find(added)->name))), std::string::npos) << info;
  EXPECT_NE(info.find("Attribute flags: 4000000000000001"), std::string::npos) << info;
  EXPECT_NE(info.find("First sector: 40960"), std::string::npos) << info;
  const std::string moved = TestSupport::ToolOutput({"sgdisk", "-i", "4", image_});
  EXPECT_NE(moved.find("12345678-9ABC-DEF0-1234-56789ABCDEF0"), std::string::npos) << moved;
  EXPECT_NE(moved.find("First sector: 20480"), std::string::npos) << moved;

  const GptTest::Table listed = GptTest::SfdiskTable(image_);
  ASSERT_EQ(listed.rows.size(), 4u);
  // These rows follow the place in the array, not the start sector. By start the added entry at
  // 40960 would come last; here it is rows[1] because it took place 2, and the moved entry is
  // still rows[3].
  EXPECT_EQ(listed.rows[0].name, "boot");
  EXPECT_EQ(listed.rows[1].name, "a name longer than thirty-six units!");
  EXPECT_EQ(listed.rows[2].type, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
  EXPECT_EQ(listed.rows[3].uuid, "12345678-9ABC-DEF0-1234-56789ABCDEF0");
  EXPECT_EQ(listed.rows[3].start, 20480u);
  EXPECT_EQ(listed.diskGuid, "01234567-89AB-CDEF-0123-456789ABCDEF");
}

// Entries 1, 3 and 128 in use, 128 first on the disk and 1 last: each
// keeps its place through a load, edits and a flush, a new entry takes the
// lowest free place, and sgdisk finds every entry where the engine says.
TEST_F(GptImage, EntriesKeepTheirPlacesInTheArray) {
  GptTest::MakeZeroImage(image_, kImageBytes);
  // Each partition is 2048 sectors long: place 128 holds 2048-4095, place 3 holds 4096-6143 and
  // place 1 holds 8192-10239. Start order is thus the reverse of array order, and a mix-up of the
  // two shows.
  TestSupport::ToolOutput({"sgdisk", "-o", "-n128:2048:+1M", "-n3:4096:+1M", "-n1:8192:+1M", image_});
  LoadedTable loaded(image_, 512, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  GptPartitions& t = loaded.table;
  auto places = [&] {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const GptEntry& e : t.GetEntries()) out.emplace_back(e.start, e.slot);
    return out;
  };
  using Places = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(places(), (Places{{2048, 128}, {4096, 3}, {8192, 1}})) << "start order, each with its place";
  // Asks sgdisk about the image file, not the table in memory, so it only agrees when no edit is
  // waiting for a Flush. The blank after the start sector ends the number: without it 2048 would
  // also match 20480.
  auto sgdiskShows = [&](uint32_t number, const GptEntry& e) {
    const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", std::to_string(number), image_});
    std::string guid = e.unique.ToString();
    // toupper is undefined for a negative value other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return info.find("First sector: " + std::to_string(e.start) + " ") != std::string::npos &&
           info.find(guid) != std::string::npos;
  };
  for (const GptEntry& e : t.GetEntries()) EXPECT_TRUE(sgdiskShows(e.slot, e)) << e.slot;

  const Guid added = t.AddEntry(16384, 2048, Fdisk::Gpt::TypeLinuxData(), u"new");
  EXPECT_EQ(t.Find(added)->slot, 2u) << "the lowest free place";
  // Finds an entry by its place and returns its GUID by value, so the result stays usable after
  // later edits change the entry list. A place nobody holds fails the test and yields a zero GUID.
  auto inPlace = [&](uint32_t slot) {
    for (const GptEntry& e : t.GetEntries())
      if (e.slot == slot) return e.unique;
    ADD_FAILURE() << "no entry in place " << slot;
    return Guid();
  };
  const Guid last = inPlace(128);
  // Moves the entry in place 128 from the first start sector to 20480, so its position in start
  // order changes while its slot must not.
  t.MoveEntry(last, 20480, 2048);
  t.DeleteEntry(inPlace(3));
  // Places 1, 2 and 128 are taken at this point, which makes the just deleted 3 the lowest free
  // one.
  const Guid again = t.AddEntry(24576, 2048, Fdisk::Gpt::TypeLinuxData(), u"again");
  EXPECT_EQ(t.Find(again)->slot, 3u) << "a freed place is taken again";
  t.Flush();
  const std::string verify = TestSupport::ToolOutput({"sgdisk", "-v", image_});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  for (const GptEntry& e : t.GetEntries()) EXPECT_TRUE(sgdiskShows(e.slot, e)) << e.slot;
  EXPECT_EQ(t.Find(last)->slot, 128u) << "a moved entry keeps its place";

  // A second table object reads the image afresh, so this checks what reached the disk and not
  // what the first object remembers.
  LoadedTable reread(image_, 512);
  ASSERT_TRUE(reread.table.Load().Empty());
  std::vector<std::pair<uint64_t, uint32_t>> back;
  for (const GptEntry& e : reread.table.GetEntries()) back.emplace_back(e.start, e.slot);
  EXPECT_EQ(back, (Places{{8192, 1}, {16384, 2}, {20480, 128}, {24576, 3}}));
}

TEST_F(GptImage, FourKibSectorTablesReadAndWriteAsFdiskSeesThem) {
  // At 4096 bytes a sector, +1M is 256 sectors, so the first partition covers 256-511. The empty
  // line in the script accepts fdisk's default start for the second one.
  GptTest::MakeZeroImage(image_, kImageBytes);
  // fdisk -b 4096: new label, two partitions, the second an EFI system one
  // named "esp".
  TestSupport::RunProgram({"fdisk", "-b", "4096", image_},
                          std::string("g\nn\n1\n256\n+1M\nn\n2\n\n+2M\nt\n2\n1\nx\nn\n2\nesp\nr\nw\n"));
  const std::string listing = Squeeze(TestSupport::ToolOutput(
      {"fdisk", "-b", "4096", "-l", "-o", "Device,Start,End,Type-UUID,UUID,Name", image_}));
  LoadedTable loaded(image_, 4096, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  const GptPartitions& t = loaded.table;
  ASSERT_EQ(t.GetEntries().size(), 2u) << listing;
  // The same 16384 bytes of entries as on a 512-byte disk take only 4 sectors of 4096.
  EXPECT_EQ(t.GetArraySectorCount(), 4u);
  EXPECT_NE(listing.find("Disk identifier: " + t.GetDiskGuid().ToString()), std::string::npos) << listing;
  for (const GptEntry& e : t.GetEntries()) {
    // Joins the fields in the order of the -o columns with single blanks, which matches the
    // listing only because that was squeezed. Device and Name stand at the two ends and are left
    // out.
    const std::string line = std::to_string(e.start) + " " + std::to_string(e.end) + " " + e.type.ToString() + " " +
                             e.unique.ToString();
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
  EXPECT_EQ(t.GetEntries()[0].start, 256u);
  EXPECT_EQ(t.GetEntries()[1].type, Fdisk::Gpt::TypeEfiSystem());
  EXPECT_EQ(GptTest::Narrow(Fdisk::Gpt::GetEntryName(t.GetEntries()[1].name)), "esp");

  loaded.table.SetName(t.GetEntries()[0].unique, u"first");
  loaded.table.Flush();
  const std::string after = Squeeze(TestSupport::ToolOutput(
      {"fdisk", "-b", "4096", "-l", "-o", "Device,Start,End,Name", image_}));
  EXPECT_NE(after.find("256 511 first"), std::string::npos) << after;
  // fdisk warns of a corrupt primary or backup table when one copy fails its checks. Looking for
  // both wordings makes sure the flush left neither copy damaged.
  EXPECT_EQ(after.find("primary GPT"), std::string::npos) << after;
  EXPECT_EQ(after.find("corrupt"), std::string::npos) << after;
}

TEST_F(GptImage, ANewTableHasTheStandardPlaces) {
  struct Case {
    uint32_t sectorSize;
    uint64_t sectors;
    uint64_t firstUsable;
    uint64_t arraySectors;
  };
  // The first usable sector is 2 plus the array's length: 34 or 6. For 1000000 sectors the
  // alternate header is at 999999, its array at 999967-999998 and the last usable sector is
  // 999966; for 20000 sectors of 4096 the last usable one is 19994.
  for (const Case& c : {Case{512, 1000000, 34, 32}, Case{4096, 20000, 6, 4}}) {
    SCOPED_TRACE(c.sectorSize);
    GptTest::MakeZeroImage(image_, c.sectors * c.sectorSize);
    {
      LoadedTable loaded(image_, c.sectorSize, true);
      // A blank disk is reported through the returned error, not thrown, and the same object can
      // then be given a new table with Initialize.
      EXPECT_EQ(loaded.table.Load().Code(), Fdisk::Gpt::Codes::kHeaderNotFound);
      ASSERT_TRUE(loaded.table.Initialize().Empty());
      const GptPartitions& t = loaded.table;
      EXPECT_TRUE(t.IsModified());
      EXPECT_EQ(t.GetHeaderLba(), 1u);
      EXPECT_EQ(t.GetHeader().entryLba, 2u);
      EXPECT_EQ(t.GetFirstUsableLba(), c.firstUsable);
      EXPECT_EQ(t.GetLastUsableLba(), c.sectors - 1 - c.arraySectors - 1);
      EXPECT_EQ(t.GetAlternateLba(), c.sectors - 1);
      // The version is the top four bits of data3: 0x4ABC >> 12 is 4.
      EXPECT_EQ(t.GetDiskGuid().data3 >> 12, 4) << "version 4";
      // The table has no entries, yet it must be written, because Initialize marks it modified.
      loaded.table.Flush();
    }
    LoadedTable reread(image_, c.sectorSize);
    ASSERT_TRUE(reread.table.Load().Empty());
    EXPECT_TRUE(reread.table.GetEntries().empty());
    // The alternate array sits just below the alternate header.
    const std::vector<uint8_t> alt =
        GptTest::ReadBytes(image_, (c.sectors - 1) * c.sectorSize, Fdisk::Gpt::kHeaderSize);
    // Offset 72 holds the array's LBA, 24 the header's own LBA and 32 that of the other copy. The
    // alternate must name itself as its own place and LBA 1 as the other.
    EXPECT_EQ(Common::GetLE64(&alt[72]), c.sectors - 1 - c.arraySectors);
    EXPECT_EQ(Common::GetLE64(&alt[24]), c.sectors - 1);
    EXPECT_EQ(Common::GetLE64(&alt[32]), 1u);
  }
}

TEST_F(GptImage, ADamagedPrimaryIsReadFromTheAlternateAndMendedByTheNextFlush) {
  struct Case {
    const char* what;
    uint64_t first;
    uint64_t count;
  };
  // LBA 5 is the fourth array sector and holds entries 13 to 16, while the four partitions all sit
  // in LBA 2. In that case the entries in use are intact, and the primary has to be rejected by
  // the CRC over the whole array.
  for (const Case& c : {Case{"header", 1, 1}, Case{"array", 2, 32}, Case{"one array sector", 5, 1}}) {
    SCOPED_TRACE(c.what);
    MakeSgdiskImage();
    // Listed before the damage, so the expected rows come from an intact table.
    const GptTest::Table expected = GptTest::SfdiskTable(image_);
    GptTest::Smash(image_, 512, c.first, c.count);
    const std::string damaged = GptTest::Sha256(image_);
    LoadedTable loaded(image_, 512, true);
    ASSERT_TRUE(loaded.table.Load().Empty());
    EXPECT_EQ(GptTest::EngineTable(loaded.table).rows, expected.rows);
    // The alternate on disk records itself at 131071 and its array at 131039. After loading from
    // it the table still has to show the primary's places, 1 and 2, since that is where the next
    // write puts the primary.
    EXPECT_EQ(loaded.table.GetHeaderLba(), 1u);
    EXPECT_EQ(loaded.table.GetHeader().entryLba, 2u);
    EXPECT_EQ(loaded.table.GetAlternateLba(), kImageBytes / 512 - 1);
    EXPECT_EQ(loaded.table.GetCopyState(), Fdisk::Gpt::CopyState::kPrimaryDamaged);
    // Damage alone does not count as a modification, so this Flush leaves the bad primary as it is
    // and the copy state unchanged.
    loaded.table.Flush();
    EXPECT_EQ(GptTest::Sha256(image_), damaged) << "reading mends nothing";
    EXPECT_EQ(loaded.table.GetCopyState(), Fdisk::Gpt::CopyState::kPrimaryDamaged);

    // Any real edit will do here: it marks the table modified, and the Flush then writes both
    // copies, which brings the state to kAgree.
    loaded.table.SetName(G("11111111-2222-3333-4444-555555555555"), u"mended");
    loaded.table.Flush();
    EXPECT_EQ(loaded.table.GetCopyState(), Fdisk::Gpt::CopyState::kAgree);
    const std::string verify = TestSupport::ToolOutput({"sgdisk", "-v", image_});
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    EXPECT_EQ(GptTest::SfdiskTable(image_).rows[0].name, "mended");
  }
}

TEST_F(GptImage, ADamagedAlternateLeavesThePrimaryInChargeAndAGrownDiskKeepsItsRecordedPlaces) {
  MakeSgdiskImage();
  const uint64_t last = kImageBytes / 512 - 1;
  {
    // Only the alternate header is hit. The entries come from the primary, and the damage shows in
    // the copy state alone.
    GptTest::Smash(image_, 512, last, 1);
    LoadedTable loaded(image_, 512);
    ASSERT_TRUE(loaded.table.Load().Empty());
    EXPECT_EQ(loaded.table.GetEntries().size(), 4u);
    EXPECT_EQ(loaded.table.GetCopyState(), Fdisk::Gpt::CopyState::kAlternateDamaged);
  }
  MakeSgdiskImage();
  // The file now ends at LBA 262143, but the header still records its alternate at 131071. Both
  // that place and the last usable sector, 131038, must come from the header and not from the new
  // disk size.
  std::filesystem::resize_file(image_, kImageBytes * 2);
  LoadedTable loaded(image_, 512, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  EXPECT_EQ(loaded.table.GetAlternateLba(), last);
  EXPECT_EQ(loaded.table.GetLastUsableLba(), last - 33);
  EXPECT_EQ(loaded.table.GetCopyState(), Fdisk::Gpt::CopyState::kAgree) << "the alternate stands where recorded";
  loaded.table.SetName(G("11111111-2222-3333-4444-555555555555"), u"grown");
  loaded.table.Flush();
  const std::vector<uint8_t> alt = GptTest::ReadBytes(image_, last * 512, 92);
  EXPECT_TRUE(Fdisk::Gpt::HasSignature(alt.data())) << "the alternate is written back where it was recorded";
}

TEST_F(GptImage, BothCopiesDamagedIsNotFoundAndWritesNothing) {
  struct Case {
    const char* what;
    uint64_t primaryFirst;
    uint64_t primaryCount;
    uint64_t altFromEnd;
    uint64_t altCount;
  };
  // altFromEnd counts back from the sector count: 1 is the alternate header at 131071 and 33 the
  // first sector of its array at 131039. In the third case a good primary array and a good
  // alternate header remain, but they belong to different copies and must not be combined into one
  // table.
  for (const Case& c : {Case{"headers", 1, 1, 1, 1}, Case{"arrays", 2, 32, 33, 32},
                        Case{"primary header, alternate array", 1, 1, 33, 1}}) {
    SCOPED_TRACE(c.what);
    MakeSgdiskImage();
    GptTest::Smash(image_, 512, c.primaryFirst, c.primaryCount);
    GptTest::Smash(image_, 512, kImageBytes / 512 - c.altFromEnd, c.altCount);
    const std::string before = GptTest::Sha256(image_);
    LoadedTable loaded(image_, 512, true);
    EXPECT_EQ(loaded.table.Load().Code(), Fdisk::Gpt::Codes::kHeaderNotFound);
    EXPECT_EQ(GptTest::Sha256(image_), before);
  }
}

// Headers whose size fields are sound or lie, each with a right CRC: the
// sound ones read, the others count as a damaged copy.
TEST_F(GptImage, HeaderAndArraySizesAreBoundedBeforeUse) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool primaryReads;
  };
  // Builds an edit of the raw header sector. The inner lambda captures by value because it is
  // stored in the case table and runs after offset and v have gone out of scope.
  auto set32 = [](size_t offset, uint32_t v) {
    return [=](std::vector<uint8_t>& s) { Common::PutLE32(&s[offset], v); };
  };
  auto set64 = [](size_t offset, uint64_t v) {
    return [=](std::vector<uint8_t>& s) { Common::PutLE64(&s[offset], v); };
  };
  // The bounds sit on both sides of what is allowed: a header is 92 bytes up to one sector, an
  // entry at least 128 bytes. 0x2000000 entries of 0x100 bytes make 2^33, which is 0 in 32 bits,
  // so the product needs 64. An array at 131062 has 10 sectors left for its 32, and one at 2^64-1
  // wraps round as soon as a length is added.
  const std::vector<Case> cases = {
      {"HeaderSize 92", set32(12, 92), true},
      {"HeaderSize 93", set32(12, 93), true},
      {"HeaderSize 512", set32(12, 512), true},
      {"HeaderSize 91", set32(12, 91), false},
      {"HeaderSize 513", set32(12, 513), false},
      {"HeaderSize 0xFFFFFFFF", set32(12, 0xFFFFFFFFu), false},
      {"SizeOfPartitionEntry 127", set32(84, 127), false},
      {"SizeOfPartitionEntry 0", set32(84, 0), false},
      {"NumberOfPartitionEntries 0xFFFFFFFF", set32(80, 0xFFFFFFFFu), false},
      {"entries x size past 2^32", [](std::vector<uint8_t>& s) { Common::PutLE32(&s[80], 0x2000000); Common::PutLE32(&s[84], 0x100); }, false},
      {"array past the disk", set64(72, kImageBytes / 512 - 10), false},
      {"array LBA 2^64-1", set64(72, ~uint64_t{0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSgdiskImage();
    // Only the primary is edited, so Load succeeds with four entries in every case: from the
    // primary if its sizes are accepted, otherwise from the alternate.
    GptTest::PatchHeader(image_, 512, 1, c.edit);
    LoadedTable loaded(image_, 512);
    ASSERT_TRUE(loaded.table.Load().Empty());
    EXPECT_EQ(loaded.table.GetEntries().size(), 4u);
    // A copy that did not read makes the table come from the alternate; the
    // header is held as the 92 bytes we write whatever size it declared.
    EXPECT_EQ(loaded.table.GetHeader().headerSize, 92u);
    if (c.primaryReads) {
      // A header declared as 93 or 512 bytes has a CRC on disk over that many bytes. The one held
      // in memory must instead match the 92 bytes that are kept.
      EXPECT_EQ(loaded.table.GetHeader().headerCrc, Fdisk::Gpt::ComputeHeaderCrc(loaded.table.GetHeader()));
    }
    // Both copies lying: nothing is found, nothing crashes.
    if (!c.primaryReads) {
      // With the same edit in the alternate there is no copy left to fall back on.
      GptTest::PatchHeader(image_, 512, kImageBytes / 512 - 1, c.edit);
      LoadedTable both(image_, 512);
      EXPECT_EQ(both.table.Load().Code(), Fdisk::Gpt::Codes::kHeaderNotFound);
    }
  }
}

// Entries of 256 bytes and an array that ends inside a sector are valid:
// they read, and a write keeps their geometry.
TEST_F(GptImage, WiderEntriesAndPartSectorArraysRead) {
  MakeSgdiskImage();
  const GptTest::Table expected = GptTest::SfdiskTable(image_);
  // Re-lay the primary array at a stride of 256 with 100 entries (25600
  // bytes: 50 sectors, the last half used) from LBA 2.
  const std::vector<uint8_t> narrow = GptTest::ReadBytes(image_, 2 * 512, 128 * 128);
  std::vector<uint8_t> wide(100 * 256, 0);
  // Each 128-byte entry goes to the front of a 256-byte one whose second half stays zero. Taking
  // 100 of the 128 entries loses nothing, as only the first four are in use.
  for (size_t i = 0; i < 100; ++i) std::memcpy(&wide[i * 256], &narrow[i * 128], 128);
  // Clears LBA 2-52 first, so nothing of the old layout is left around the new array.
  GptTest::WriteBytes(image_, 2 * 512, std::vector<uint8_t>(51 * 512, 0));
  GptTest::WriteBytes(image_, 2 * 512, wide);
  // Count, entry size and array CRC have to change together, or the primary would be rejected.
  // With 50 array sectors the first usable one is 2 + 50 = 52 and the last is 131020, which leaves
  // 131021-131070 for the alternate array.
  GptTest::PatchHeader(image_, 512, 1, [&](std::vector<uint8_t>& s) {
    Common::PutLE32(&s[80], 100);
    Common::PutLE32(&s[84], 256);
    Common::PutLE32(&s[88], GptTest::Crc(wide.data(), wide.size()));
    // Room for the wider arrays beside the usable range.
    Common::PutLE64(&s[40], 52);
    Common::PutLE64(&s[48], kImageBytes / 512 - 52);
  });
  // The alternate still describes 128 entries of 128 bytes. Without its header the table can only
  // come from the re-laid primary.
  GptTest::Smash(image_, 512, kImageBytes / 512 - 1, 1);
  LoadedTable loaded(image_, 512, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  EXPECT_EQ(GptTest::EngineTable(loaded.table).rows, expected.rows);
  EXPECT_EQ(loaded.table.GetArraySectorCount(), 50u);
  loaded.table.SetName(G("11111111-2222-3333-4444-555555555555"), u"wide");
  loaded.table.Flush();
  LoadedTable reread(image_, 512);
  ASSERT_TRUE(reread.table.Load().Empty());
  // Read back from the image: the flush must keep the stride of 256 and not fall back to 128.
  EXPECT_EQ(reread.table.GetHeader().entrySize, 256u);
  EXPECT_EQ(GptTest::Narrow(Fdisk::Gpt::GetEntryName(reread.table.GetEntries()[0].name)), "wide");
  // The alternate copy reads on its own too.
  GptTest::Smash(image_, 512, 1, 1);
  LoadedTable fromAlternate(image_, 512);
  ASSERT_TRUE(fromAlternate.table.Load().Empty());
  EXPECT_EQ(fromAlternate.table.GetEntries().size(), 4u);
}

// A header whose recorded places would make a write land on sector 0, on
// the partitions or on the other copy loads, but is never written. A copy
// taken from the alternate is placed where it was found, whatever it says.
TEST_F(GptImage, AFlushNeverWritesOutsideTheTablesPlaces) {
  struct Case {
    const char* what;
    bool primary;
    size_t offset;
    uint64_t value;
    bool writes;
  };
  const uint64_t last = kImageBytes / 512 - 1;
  // AlternateLBA 5 lies in the primary array at 2-33, and 3000 in the first partition at
  // 2048-10239. For a table read from the alternate, its two header places are replaced and so do
  // no harm, but its usable range is carried over, and a first usable sector of 1 is still
  // refused.
  for (const Case& c : {Case{"primary MyLBA 0", true, 24, 0, false},
                        Case{"primary AlternateLBA in its own array", true, 32, 5, false},
                        Case{"primary AlternateLBA inside the partitions", true, 32, 3000, false},
                        Case{"primary FirstUsableLBA 1", true, 40, 1, false},
                        Case{"primary LastUsableLBA over the alternate", true, 48, last, false},
                        Case{"alternate AlternateLBA 0", false, 32, 0, true},
                        Case{"alternate MyLBA 7", false, 24, 7, true},
                        Case{"alternate FirstUsableLBA 1", false, 40, 1, false}}) {
    SCOPED_TRACE(c.what);
    MakeSgdiskImage();
    GptTest::PatchHeader(image_, 512, c.primary ? 1 : last,
                         [&](std::vector<uint8_t>& s) { Common::PutLE64(&s[c.offset], c.value); });
    // Breaks the primary header so that the edited alternate is the copy that gets loaded.
    if (!c.primary) GptTest::Smash(image_, 512, 1, 1);
    const std::string before = GptTest::Sha256(image_);
    LoadedTable loaded(image_, 512, true);
    ASSERT_TRUE(loaded.table.Load().Empty());
    // Without an edit Flush would return having written nothing, and the check of the places would
    // not be reached.
    loaded.table.SetName(G("11111111-2222-3333-4444-555555555555"), u"x");
    if (c.writes) {
      loaded.table.Flush();
      const std::string verify = TestSupport::ToolOutput({"sgdisk", "-v", image_});
      EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    } else {
      EXPECT_EQ(CodeOf([&] { loaded.table.Flush(); }), Fdisk::Codes::kInvalidParameter);
      // The refusal has to come before the first write; an unchanged hash shows that not even one
      // copy was touched.
      EXPECT_EQ(GptTest::Sha256(image_), before);
    }
  }
}

TEST_F(GptImage, AFailedWriteIsThrownWithTheDevicesRecordAndTheNextFlushWritesAgain) {
  MakeSgdiskImage();
  LoadedTable loaded(image_, 512, true);
  ASSERT_TRUE(loaded.table.Load().Empty());
  loaded.table.SetName(G("11111111-2222-3333-4444-555555555555"), u"retry");
  // Fails the sector of the alternate header, 131071. The second Flush below writes the same
  // sector and succeeds, so the failure must be used up by the first.
  loaded.file->FailSector(kImageBytes / 512 - 1, 1);
  try {
    loaded.table.Flush();
    // Reached only if Flush returns normally. An exception of another type passes the handler and
    // fails the test in GoogleTest itself.
    ADD_FAILURE() << "the write should fail";
  } catch (const Fdisk::Gpt::Error& e) {
    EXPECT_EQ(e.Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
  }
  // The table must stay modified after a failed write. Were the mark cleared, the next Flush would
  // do nothing and leave the copies half written.
  EXPECT_TRUE(loaded.table.IsModified());
  loaded.table.Flush();
  const std::string verify = TestSupport::ToolOutput({"sgdisk", "-v", image_});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

class GptEdits : public ::testing::Test {
 protected:
  // A new table on 100 sectors: usable 34..66.
  void SetUp() override {
    // The alternate header is at 99 and its array at 67-98, which gives the usable end of 66. The
    // small range lets the tests write out every gap by hand.
    GptTest::MakeZeroImage(image_, 100 * 512);
    loaded_ = std::make_unique<LoadedTable>(image_, 512, true);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on an
    // initialised table.
    ASSERT_TRUE(loaded_->table.Initialize().Empty());
  }
  GptPartitions& T() { return loaded_->table; }

  // Reduces a layout to pairs of first and last sector, both inclusive; with freeOnly set the
  // partitions are left out.
  static std::vector<std::pair<uint64_t, uint64_t>> Ranges(const std::vector<GptEntry>& layout, bool freeOnly) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const GptEntry& e : layout)
      if (!freeOnly || Fdisk::Gpt::IsFreeSpaceEntry(e)) out.emplace_back(e.start, e.end);
    return out;
  }

  TestSupport::TempDir dir_{"gpt-edit"};
  std::string image_ = dir_ / "small.img";
  // Declared last and therefore destroyed first, while the directory that holds the image is still
  // there.
  std::unique_ptr<LoadedTable> loaded_;
};

TEST_F(GptEdits, TheLayoutListsGapsButNotASingleTrailingSector) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  const Guid a = T().AddEntry(40, 10, Fdisk::Gpt::TypeLinuxData(), u"a");
  T().AddEntry(55, 5, Fdisk::Gpt::TypeLinuxData(), u"b");
  // Entry a covers 40-49 and b 55-59. The free records fill what is left of 34-66, so together the
  // ranges cover the usable area without a hole.
  EXPECT_EQ(Ranges(T().GetLayout(), false), (R{{34, 39}, {40, 49}, {50, 54}, {55, 59}, {60, 66}}));
  EXPECT_EQ(Ranges(T().GetLayout(), true), (R{{34, 39}, {50, 54}, {60, 66}}));
  const GptEntry freeRecord = T().GetLayout()[0];
  EXPECT_EQ(GptTest::Narrow(Fdisk::Gpt::GetEntryName(freeRecord.name)), "Free space");
  EXPECT_EQ(freeRecord.attributes, 0u);
  // This entry ends at 65 and leaves only sector 66 free, which the layout does not list.
  T().AddEntry(60, 6, Fdisk::Gpt::TypeLinuxData(), u"c");
  EXPECT_EQ(Ranges(T().GetLayout(), true), (R{{34, 39}, {50, 54}}));
  // Entry a now covers 35-44, partly over its own old range. Sector 34 alone becomes a gap, and
  // the space it left joins the old gap to make 45-54.
  T().MoveEntry(a, 35, 10);
  EXPECT_EQ(Ranges(T().GetLayout(), true), (R{{34, 34}, {45, 54}})) << "a one-sector gap before an entry is listed";
}

TEST_F(GptEdits, RefusedEditsChangeNothing) {
  const Guid a = T().AddEntry(40, 10, Fdisk::Gpt::TypeLinuxData(), u"a");
  const Guid b = T().AddEntry(55, 5, Fdisk::Gpt::TypeLinuxData(), u"b");
  const std::vector<GptEntry> before = T().GetEntries();
  struct Case {
    const char* what;
    std::function<void()> edit;
    uint32_t code;
  };
  // Entry a would take 50-55 and hit b at 55; b would take 45-49 and hit a at 49, or 60-67 and
  // pass 66. A start of 2^64-2 with 5 sectors wraps to an end of 2, so comparing the end alone
  // would not catch it. The unknown move asks for a free sector, so the missing GUID is the only
  // reason to refuse it.
  const Case cases[] = {
      {"move onto the next", [&] { T().MoveEntry(a, 50, 6); }, Fdisk::Gpt::Codes::kNoRegion},
      {"move onto the previous", [&] { T().MoveEntry(b, 45, 5); }, Fdisk::Gpt::Codes::kNoRegion},
      {"move past the usable end", [&] { T().MoveEntry(b, 60, 8); }, Fdisk::Gpt::Codes::kNoRegion},
      {"add overlapping", [&] { T().AddEntry(49, 2, Fdisk::Gpt::TypeLinuxData(), u"x"); }, Fdisk::Gpt::Codes::kNoRegion},
      {"add of size 0", [&] { T().AddEntry(60, 0, Fdisk::Gpt::TypeLinuxData(), u"x"); }, Fdisk::Gpt::Codes::kNoRegion},
      {"add wrapping 2^64", [&] { T().AddEntry(~uint64_t{0} - 1, 5, Fdisk::Gpt::TypeLinuxData(), u"x"); }, Fdisk::Gpt::Codes::kNoRegion},
      {"add before the usable range", [&] { T().AddEntry(2, 5, Fdisk::Gpt::TypeLinuxData(), u"x"); }, Fdisk::Gpt::Codes::kNoRegion},
      {"delete unknown", [&] { T().DeleteEntry(G("00000000-0000-0000-0000-000000000001")); }, Fdisk::Gpt::Codes::kPartitionNotFound},
      {"rename unknown", [&] { T().SetName(G("00000000-0000-0000-0000-000000000001"), u"x"); }, Fdisk::Gpt::Codes::kPartitionNotFound},
      {"move unknown", [&] { T().MoveEntry(G("00000000-0000-0000-0000-000000000001"), 60, 1); }, Fdisk::Gpt::Codes::kPartitionNotFound},
  };
  // The cases run one after another on the same table, so each relies on the one before having
  // changed nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.edit), c.code);
    ASSERT_EQ(T().GetEntries().size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(T().GetEntries()[i].start, before[i].start);
      EXPECT_EQ(T().GetEntries()[i].end, before[i].end);
      EXPECT_EQ(T().GetEntries()[i].unique, before[i].unique);
    }
  }
}

TEST_F(GptEdits, TheArrayHoldsOneEntryLessThanItsCountThroughAdd) {
  GptTest::MakeZeroImage(image_, 2000 * 512);
  LoadedTable big(image_, 512, true);
  ASSERT_TRUE(big.table.Initialize().Empty());
  // The 127 entries fill 100-353 without a gap between them. Sector 1000 is free and usable, so
  // the refusal that follows comes from the count and not from a lack of room.
  for (uint64_t i = 0; i < 127; ++i) big.table.AddEntry(100 + i * 2, 2, Fdisk::Gpt::TypeLinuxData(), u"p");
  EXPECT_EQ(CodeOf([&] { big.table.AddEntry(1000, 2, Fdisk::Gpt::TypeLinuxData(), u"p"); }),
            Fdisk::Gpt::Codes::kArrayOverrun);
  EXPECT_EQ(big.table.GetEntries().size(), 127u);
}

TEST_F(GptEdits, NamesAreCutAndEndedAndSettingTheSameTypeMarksNothing) {
  // Twenty units, so the shorter name set next must also clear or end the old text; otherwise its
  // tail would be read back after "four".
  const Guid a = T().AddEntry(40, 10, Fdisk::Gpt::TypeLinuxData(), u"twenty units long...");
  T().SetName(a, u"four");
  EXPECT_EQ(Fdisk::Gpt::GetEntryName(T().Find(a)->name), u"four");
  T().Flush();
  // The flush and reload leave an unmodified table, so the checks below see only what SetType does
  // to the mark.
  ASSERT_TRUE(T().Load().Empty());
  EXPECT_FALSE(T().IsModified());
  T().SetType(a, Fdisk::Gpt::TypeLinuxData());
  EXPECT_FALSE(T().IsModified());
  T().SetType(a, Fdisk::Gpt::TypeBasicData());
  EXPECT_TRUE(T().IsModified());
  const std::unique_ptr<GptPartitions> copy = T().Clone();
  copy->SetName(a, u"copy");
  EXPECT_EQ(Fdisk::Gpt::GetEntryName(T().Find(a)->name), u"four") << "a clone edits its own entries";
}

TEST_F(GptEdits, EmptyEntriesGoOnLoadButAZeroTypeWithSectorsStays) {
  // The type keeps its default, the zero GUID, but the sectors 50-52 are set. InsertEntry is used
  // to put this record in as it stands.
  GptEntry zeroType;
  zeroType.start = 50;
  zeroType.end = 52;
  Guid::Generate(zeroType.unique);
  T().InsertEntry(zeroType);
  T().AddEntry(40, 5, Fdisk::Gpt::TypeLinuxData(), u"a");
  T().Flush();
  ASSERT_TRUE(T().Load().Empty());
  // Of the 128 places in the array only these two come back: the wholly empty ones are dropped,
  // while the zero-type entry is kept because it has sectors.
  ASSERT_EQ(T().GetEntries().size(), 2u);
  EXPECT_EQ(T().GetEntries()[0].start, 40u) << "sorted by start";
  EXPECT_EQ(T().GetEntries()[1].type, Guid());
}

TEST_F(GptEdits, ADiskTooSmallForBothCopiesTakesNoEntryAndIsNotWritten) {
  // With 40 sectors the last usable one would be 39 - 32 - 1 = 6, below the first at 34, and the
  // alternate array at 7-38 would lie over the primary's at 2-33. Initialize still succeeds; the
  // empty range shows in the layout, in AddEntry and in Flush.
  GptTest::MakeZeroImage(image_, 40 * 512);
  LoadedTable tiny(image_, 512, true);
  ASSERT_TRUE(tiny.table.Initialize().Empty());
  EXPECT_TRUE(tiny.table.GetLayout().empty());
  EXPECT_EQ(CodeOf([&] { tiny.table.AddEntry(34, 1, Fdisk::Gpt::TypeLinuxData(), u"x"); }),
            Fdisk::Gpt::Codes::kNoRegion);
  const std::string before = GptTest::Sha256(image_);
  EXPECT_EQ(CodeOf([&] { tiny.table.Flush(); }), Fdisk::Codes::kInvalidParameter);
  EXPECT_EQ(GptTest::Sha256(image_), before);
}

TEST_F(GptEdits, AGoneDiskIsAnExpiredReference) {
  // The table holds only a weak reference, so it does not keep the disk alive once loaded_ is
  // gone.
  GptPartitions table(Fdisk::WeakObject<Fdisk::SimpleDisk>(loaded_->disk));
  loaded_.reset();
  EXPECT_FALSE(table.GetDisk());
  // Unlike a missing header, which Load returns as an error, an expired disk is thrown.
  EXPECT_EQ(CodeOf([&] { table.Load(); }), Fdisk::Codes::kWeakPtrExpired);
}

}  // namespace
