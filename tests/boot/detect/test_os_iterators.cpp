// The detection run over fake workspaces: which detector a partition's
// boot sector sends it to, one record a system, the skipped calls traced
// while the run goes on, failures of the enumeration passed out, a stored
// description used only where the computer offers one, the small readers,
// and that nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/detect/os_iterators.h"
#include "boot/detect/stored_os_information.h"
#include "tests/boot/detect/detection_test_support.h"
#include "tests/boot/detect/fake_detection_workspace.h"

namespace {

using FakeDetect::PartitionSpec;
using FakeDetect::Workspace;

// The same numbers stand in each disk spec given to a Workspace below; the test with a thousand
// folders writes 8 directly where the others write kGpt.
constexpr uint32_t kMbr = 2;
constexpr uint32_t kGpt = 8;

// Starts where the iterator stands and does not rewind, so a caller that has added records itself
// must call Rewind first, as TheFirstRecordOfASystemWins does.
std::vector<boost::shared_ptr<qir::os_info>> Walk(const boost::shared_ptr<qir::os_iterator>& it) {
  std::vector<boost::shared_ptr<qir::os_info>> found;
  for (; it->IsValid(); it->Next()) found.push_back(it->Current());
  return found;
}

// The run happens inside the constructor: a failing enumeration throws from this call, before
// anything is walked. A TraceCapture therefore has to exist before Detect is called, or it misses
// the messages.
boost::shared_ptr<qir::os_iterator> Detect(const Workspace& ws) {
  return boost::shared_ptr<qir::os_iterator>(new qir::DetectOsIteratorImpl(ws.computer, qir::DiskFilter()));
}

// A boot sector of `size` bytes with the DOS loader names at `at`.
std::string DosSector(size_t size, size_t at) {
  std::string s(size, '\0');
  // The two directory names, 11 characters each with blanks for padding, are 22 together, so
  // replacing 22 bytes keeps the sector at its size. That holds while at + 22 does not pass size.
  s.replace(at, 22, "IO      SYSMSDOS   SYS");
  return s;
}

// A Windows 98 partition behind letter C.
struct Win98 {
  // WinDir names letter C, so the tests that expect a record also map letters['C'] to a partition.
  // They declare the Win98 ahead of the Workspace, which makes the volume outlive the partitions
  // that refer to its image.
  DetectTest::FatVolume volume{{{"io.sys", DetectTest::LoaderFile(120000, "Windows 98")},
                                {"msdos.sys", "[Paths]\r\nWinDir=C:\\WINDOWS\r\n"}}};
  // Specs made from one Win98 share its image; the number is what tells them apart, so two of them
  // look like two partitions with the same files.
  PartitionSpec Spec(uint32_t number) const {
    PartitionSpec p;
    p.number = number;
    p.fsType = 13;
    p.image = volume.Image();
    // Kept out of the EFI pass, which would mount it once more.
    p.primary = false;
    return p;
  }
};

TEST(DetectionRun, AComputerWithoutDisksGivesNothingAndTheDefaultMakerIsTheDetection) {
  Workspace ws({});
  const boost::shared_ptr<qir::os_iterator> it = Detect(ws);
  EXPECT_FALSE(it->IsValid());
  // Two enumerations: one for the set of partitions, one for the passes.
  EXPECT_EQ(ws.computer->enumerations, 2u);

  // What the master installs answers for computers once no fake is there.
  qir::InstallOsDetection();
  // Setting a maker hands back the one it replaces, and nullptr leaves none installed. With none,
  // CreateOsIterator still returns an iterator, just one without records, so callers need no null
  // check.
  const qir::OsIteratorMaker mine = qir::SetOsIteratorMaker(nullptr);
  EXPECT_NE(mine, nullptr);
  EXPECT_FALSE(qir::CreateOsIterator(ws.computer, qir::DiskFilter())->IsValid());
  qir::SetOsIteratorMaker(mine);
  EXPECT_FALSE(qir::CreateOsIterator(ws.computer, qir::DiskFilter())->IsValid());
  // Two from Detect above and two more for both CreateOsIterator calls together, which is the
  // price of one run: the call with the maker put back enumerates, the call without a maker does
  // not touch the computer.
  EXPECT_EQ(ws.computer->enumerations, 4u);
  // An installed maker stays.
  EXPECT_FALSE(qir::SetOsIteratorMakerIfNone(nullptr));
}

TEST(DetectionRun, TheBootSectorChoosesTheDetector) {
  // Each partition alone on an MBR disk; what the run did shows in the
  // mounts and the trace.
  const struct {
    const char* what;
    uint32_t fsType;
    // The loader rows add up to a whole sector of 512 bytes: 80 + 5 + 427 around NTLDR and 90 + 7
    // + 415 around BOOTMGR.
    std::string sector;
    // A primary FAT partition is also tried by the EFI pass. The DOS rows switch that off so that
    // their one mount can be put down to the detector the sector chose.
    bool primary;
    uint32_t mounts;
    const char* traced;
  } cases[] = {
      {"DOS loader on FAT16 goes to the Windows 9x check", 13, DosSector(512, 100), false, 1, "DetectWin9x begin"},
      {"DOS loader on FAT32 too", 14, DosSector(512, 100), false, 1, "Root folder not mounted!"},
      {"NT loader on NTFS goes to the NT family", 10, std::string(80, '\0') + "NTLDR" + std::string(427, '\0'), true,
       1, "DetectNtldrPartition begin"},
      {"boot manager on NTFS too", 10, std::string(90, '\0') + "BOOTMGR" + std::string(415, '\0'), true, 1,
       "DetectBootmgrPartition begin"},
      {"FAT without a loader name is only an EFI candidate", 13, std::string(512, '\0'), true, 1,
       "EFI system partition not mounted!"},
      {"an empty sector size is the unreadable code", 13, "", false, 0, "sectorSize is zero!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionSpec p;
    p.fsType = c.fsType;
    p.bytes = c.sector;
    p.primary = c.primary;
    // The empty string doubles as the mark for the row with a sector size of zero. That row must
    // end before any mount.
    if (c.sector.empty()) p.sectorSize = 0;
    Workspace ws({{kMbr, {p}}});
    DetectTest::TraceCapture trace;
    EXPECT_TRUE(Walk(Detect(ws)).empty());
    // Attempts are counted, not successes: these partitions carry raw bytes and no image, so a row
    // can expect one mount and still trace that the root was not mounted.
    EXPECT_EQ(ws.counters.mounts, c.mounts);
    EXPECT_TRUE(trace.Has(c.traced));
    // A partition that cannot be mounted or has no sector size is an ordinary outcome with its own
    // message; it must not show up as a call that threw.
    EXPECT_TRUE(trace.Skipped().empty());
    EXPECT_EQ(ws.Writes(), 0u);
  }
}

TEST(DetectionRun, ASectorSmallerThanABootSectorIsReadWholeAndNoFurther) {
  // 256-byte sectors: the loader names inside the sector are seen, those
  // behind it are not read; ASan guards the buffer.
  const struct {
    // With 256-byte sectors, names at 100 end at byte 122 and are found, which leads to one mount.
    // Names at 300 lie in the second sector and lead to none.
    size_t at;
    uint32_t mounts;
  } cases[] = {{100, 1}, {300, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    PartitionSpec p;
    p.fsType = 13;
    p.sectorSize = 256;
    // The data goes on well past the sector, so a read of 512 bytes would succeed and show in
    // widestRead and, for the names at 300, in the mounts.
    p.bytes = DosSector(1024, c.at);
    p.primary = false;
    Workspace ws({{kMbr, {p}}});
    Walk(Detect(ws));
    EXPECT_EQ(ws.counters.widestRead, 256u);
    EXPECT_EQ(ws.counters.mounts, c.mounts);
  }
}

TEST(DetectionRun, AWindows9xSystemIsOneRecordWithItsPartitions) {
  Win98 win98;
  Workspace ws({{kMbr, {win98.Spec(1)}}, {kGpt, {win98.Spec(2)}}});
  // At counts partitions across the disks in order, so At(1) is the one on the GPT disk. Letter C
  // points there for both boot partitions, which is why both records below share one system
  // partition.
  ws.computer->letters['C'] = ws.At(1);
  DetectTest::TraceCapture trace;
  const std::vector<boost::shared_ptr<qir::os_info>> found = Walk(Detect(ws));
  // Two boot partitions name the same system: two records, as their boot
  // partitions differ.
  ASSERT_EQ(found.size(), 2u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i]->GetOsType(), 9u);
    EXPECT_EQ(Common::ToUtf8(found[i]->GetName()), "Windows 98");
    EXPECT_EQ(found[i]->GetBootPartition().get(), ws.At(i).get());
    EXPECT_EQ(found[i]->GetSystemPartition().get(), ws.At(1).get());
    // The drive and the backslash of C:\WINDOWS are gone: the drive has become the system
    // partition, and the root is relative to it.
    EXPECT_EQ(Common::ToUtf8(found[i]->GetSystemRoot()), "WINDOWS");
    EXPECT_TRUE(found[i]->GetBootConfigPath().empty());
  }
  EXPECT_TRUE(trace.Has("New OS added - Windows 98"));
  EXPECT_TRUE(trace.Has("Operating systems detect Computer - local begin"));
  EXPECT_EQ(ws.Writes(), 0u);
}

TEST(DetectionRun, ACallThatThrowsIsTracedAndTheRunGoesOn) {
  Win98 win98;
  PartitionSpec broken;
  broken.number = 1;
  // The two broken partitions throw different codes, so the reasons traced later tell which of
  // them was skipped.
  broken.throwCode = 0x100BAD;
  PartitionSpec esp;
  esp.number = 3;
  esp.fsType = 14;
  esp.throwCode = 0x100BAE;
  // The working partition sits between the broken ones. Its record shows that the run went on
  // after the first failure, and the traces of the third partition show that it went on after the
  // record.
  Workspace ws({{kMbr, {broken, win98.Spec(2)}}, {kGpt, {esp}}});
  ws.computer->letters['C'] = ws.At(1);
  DetectTest::TraceCapture trace;
  const std::vector<boost::shared_ptr<qir::os_info>> found = Walk(Detect(ws));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->GetBootPartition().get(), ws.At(1).get());
  // Each broken partition once in the EFI pass and once in its own; every
  // time 0x390008 at level 3 with the cause as its reason.
  const std::vector<DetectTest::TracedError> skipped = trace.Skipped();
  ASSERT_EQ(skipped.size(), 4u);
  // The order matters too: both passes finish with the MBR disk before the GPT disk is begun. An
  // EFI pass over all disks first would give BAD, BAE, BAD, BAE.
  const uint32_t reasons[] = {0x100BAD, 0x100BAD, 0x100BAE, 0x100BAE};
  for (size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(skipped[i].level, 3);
    EXPECT_EQ(skipped[i].reason, reasons[i]) << i;
  }
}

TEST(DetectionRun, AFailingEnumerationEndsTheRun) {
  Win98 win98;
  Workspace ws({{kMbr, {win98.Spec(1), win98.Spec(2)}}});
  ws.computer->letters['C'] = ws.At(0);
  // The index counts from 0, so the first partition, which holds a usable system, is handed out
  // before the enumeration fails. The error still comes out in place of a partial list.
  ws.computer->disks[0]->ThrowAtPartition(1);
  // Zero stays in place when nothing is thrown, so a run that swallows the error fails the
  // comparison at the end.
  uint32_t code = 0;
  try {
    Detect(ws);
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x100C01u);
}

// A record with a chosen boot partition, system partition and root. The type is 20 for all of
// them, so two records can differ in nothing but these three values.
class FixedRecord : public qir::os_info_impl {
 public:
  FixedRecord(const boost::shared_ptr<qir::partition_info>& boot, const boost::shared_ptr<qir::partition_info>& system,
              const std::u16string& root)
      : os_info_impl(20) {
    SetBootPartition(boot);
    SetSystemPartition(system);
    SetSystemRoot(root);
  }
};

TEST(DetectionRun, TheFirstRecordOfASystemWins) {
  Workspace ws({{kMbr, {PartitionSpec{1}, PartitionSpec{2}}}});
  qir::DetectOsIteratorImpl it(ws.computer, qir::DiskFilter());
  const auto p1 = ws.At(0);
  const auto p2 = ws.At(1);
  // A record is dropped when all three values match an earlier one. The root is compared with
  // case, so \windows is kept beside \WINDOWS, and a null partition equals another null one. Six
  // of the nine rows are kept.
  const struct {
    boost::shared_ptr<qir::partition_info> boot, system;
    const char16_t* root;
    bool kept;
  } adds[] = {
      {p1, p2, u"\\WINDOWS", true},  {p1, p2, u"\\WINDOWS", false}, {p1, p2, u"\\windows", true},
      {p2, p2, u"\\WINDOWS", true},  {p1, p1, u"\\WINDOWS", true},  {nullptr, p2, u"\\WINDOWS", true},
      {nullptr, p2, u"\\WINDOWS", false}, {p1, nullptr, u"", true},  {p1, nullptr, u"", false},
  };
  size_t expected = 0;
  for (const auto& a : adds) {
    it.AddOs(boost::shared_ptr<qir::os_info>(new FixedRecord(a.boot, a.system, a.root)));
    if (a.kept) ++expected;
  }
  it.Rewind();
  // The iterator lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete an object that was never allocated with new.
  EXPECT_EQ(Walk(boost::shared_ptr<qir::os_iterator>(&it, [](qir::os_iterator*) {})).size(), expected);
}

// CreateOsIterator is given the computer and nothing else, so the stored description has to be
// reached through the same object. That is why one class plays both parts.
class StoredComputer : public FakeDetect::Computer, public qir::StoredOsInfoSource {
 public:
  Common::Error Read(const boost::shared_ptr<qir::disk_identifier>&, std::string& description) const override {
    ++reads;
    description = text;
    // The text is filled in even when the read fails. In the failing case a whole description is
    // therefore at hand, and the returned error alone must keep it from being used.
    return failRead ? Common::Error(COMMON_LINE_TAG, 0x390001) : Common::Error();
  }
  std::string text;
  bool failRead = false;
  mutable int reads = 0;
};

// A whole stored description that names no system.
const char kNoSystems[] = "<XML_SERIALIZER><oses><serializer_version value=\"3\"/></oses></XML_SERIALIZER>";

// Matches no disk. The tests need it just to have a filter that is not empty, since the stored
// description is asked for when a filter is given.
class FilterId : public qir::disk_identifier_base {
 public:
  bool equals(const Base&) const override { return false; }
  bool equals_zo2(const qir::zo2_disk_identifier&) const override { return false; }
};

TEST(DetectionRun, AStoredDescriptionIsUsedOnlyWhereItReadsWhole) {
  // Clearing the maker first makes InstallOsDetection start from none, whatever ran earlier. The
  // old one is put back in the last line, which a failed EXPECT does not prevent.
  const qir::OsIteratorMaker before = qir::SetOsIteratorMaker(nullptr);
  qir::InstallOsDetection();
  const qir::DiskFilter filter(new FilterId());
  const struct {
    const char* what;
    bool withFilter;
    bool failRead;
    bool stored;
    int reads;
  } cases[] = {
      {"a filter and a whole description", true, false, true, 1},
      {"no filter detects", false, false, false, 0},
      {"the source fails", true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const boost::shared_ptr<StoredComputer> computer(new StoredComputer());
    computer->failRead = c.failRead;
    computer->text = kNoSystems;
    EXPECT_TRUE(Walk(qir::CreateOsIterator(computer, c.withFilter ? filter : qir::DiskFilter())).empty());
    EXPECT_EQ(computer->reads, c.reads);
    // Detection ran exactly where the stored path was left.
    EXPECT_EQ(computer->enumerations, c.stored ? 0u : 2u);
  }
  // A description the reader refuses is the caller's error, not a detection.
  const boost::shared_ptr<StoredComputer> corrupt(new StoredComputer());
  // Read itself succeeds here, so the refusal comes from parsing the text. Unlike a failing
  // source, this must not fall back to detection, as the count of zero enumerations shows.
  corrupt->text = "<XML_SERIALIZER><oses><os><name>x</name></os></oses></XML_SERIALIZER>";
  EXPECT_THROW(qir::CreateOsIterator(corrupt, filter), Common::Error);
  EXPECT_EQ(corrupt->enumerations, 0u);
  qir::SetOsIteratorMaker(before);
}

TEST(DetectionHelpers, TextLines) {
  // A line ends at \n, and one \r just before the end is cut, also when the text stops there. A \r
  // in the middle and a zero byte are kept, and a final \n opens no further empty line.
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\r\ntwo\n", {"one", "two"}},
      {"\n\n", {"", ""}},
      {"a\r", {"a"}},
      {"a\rb\nc", {"a\rb", "c"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) {
    uint32_t position = 0;
    std::string line;
    std::vector<std::string> got;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    while (qir::ReadTextLine(bytes, static_cast<uint32_t>(c.text.size()), position, line)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(position, c.text.size());
    // A position behind the end must count as the end. Computing size minus position in unsigned
    // numbers would wrap to a huge remainder here.
    position = static_cast<uint32_t>(c.text.size()) + 5;
    EXPECT_FALSE(qir::ReadTextLine(bytes, static_cast<uint32_t>(c.text.size()), position, line));
  }
}

TEST(DetectionHelpers, SmallFilesAndSizesOnFat) {
  DetectTest::FatVolume volume({{"empty.txt", ""},
                                {"small.txt", "abc"},
                                {"edge.bin", std::string(1000000, 'e')},
                                {"big.bin", std::string(1000001, 'b')}},
                               false);
  volume.MakeDirectory("dir");
  PartitionSpec p;
  p.image = volume.Image();
  Workspace ws({{kMbr, {p}}});
  qir::MountedRoot root(*ws.At(0));
  ASSERT_NE(root.get(), nullptr);
  // The limit for reading is 1000000 bytes, inclusive: one byte more is refused with 0, though
  // GetFileSize still reports it. An empty, a missing and a refused file all read as 0, so the
  // count alone cannot tell them apart.
  const struct {
    const char16_t* name;
    uint64_t size;
    uint32_t read;
  } cases[] = {{u"empty.txt", 0, 0},        {u"small.txt", 3, 3}, {u"SMALL.TXT", 3, 3},
               {u"edge.bin", 1000000, 1000000}, {u"big.bin", 1000001, 0}, {u"none.txt", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(qir::GetFileSize(*root.get(), c.name), c.size) << Common::ToUtf8(c.name);
    // ReadSmallFile is not told that this buffer has 4 bytes, so for the larger files it has to
    // put a buffer of its own in its place.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4]);
    EXPECT_EQ(qir::ReadSmallFile(*root.get(), c.name, buffer), c.read) << Common::ToUtf8(c.name);
    EXPECT_EQ(buffer != nullptr, true) << "a refused file leaves the buffer as it was";
  }
  EXPECT_EQ(ws.Writes(), 0u);
}

TEST(DetectionRun, AnEspWithAThousandFoldersUnderEfiIsWalkedOnceWithoutWriting) {
  DetectTest::FatVolume volume({}, false);
  // The parent stands first in the list because mmd makes the folders in order and needs /EFI
  // before the thousand below it.
  std::vector<std::string> folders{"::/EFI"};
  for (int i = 0; i < 1000; ++i) folders.push_back("::/EFI/D" + std::to_string(i));
  const TestSupport::RunResult made = FatTest::Mtools("mmd", volume.Image(), folders);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string before = TestSupport::FileSha256(volume.Image());
  FakeDetect::PartitionSpec esp;
  // The primary flag is left at its default here, unlike in Win98::Spec, because the EFI pass is
  // what this test is about.
  esp.fsType = 13;
  esp.image = volume.Image();
  FakeDetect::Workspace ws({{8, {esp}}});
  DetectTest::TraceCapture trace;
  EXPECT_TRUE(Walk(Detect(ws)).empty());
  EXPECT_FALSE(trace.Has("EFI dir is absent"));
  EXPECT_TRUE(trace.Has("DetectUefiWindows begin"));
  // Once by the EFI pass; the partition pass finds no loader name and
  // does not mount.
  EXPECT_EQ(ws.counters.mounts, 1u);
  EXPECT_EQ(ws.Writes(), 0u);
  EXPECT_EQ(TestSupport::FileSha256(volume.Image()), before);
}

}  // namespace
