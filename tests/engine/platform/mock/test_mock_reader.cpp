// The mock computer reader: the list files' tokens, the disks their entries
// make, the disks kept across re-reads, the change notices and the scratch
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/core/property_keys.h"
#include "engine/platform/foreign_computer.h"
#include "engine/platform/mock_foreign_computer_reader.h"
#include "tests/engine/platform/mock/mock_test_support.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::Platform::MockForeignComputerReader;
using MockTest::WriteFile;

// Cuts each unit down to its low byte. This loses nothing, as the reader widens the file's bytes
// one by one; a conversion to UTF-8 would turn the bytes C3 A9 into four.
std::vector<std::string> Narrow(const std::vector<std::u16string>& tokens) {
  std::vector<std::string> out;
  for (const std::u16string& token : tokens) {
    std::string narrow;
    for (char16_t unit : token) narrow.push_back(static_cast<char>(unit));
    out.push_back(narrow);
  }
  return out;
}

TEST(MockListFiles, TokensAreRunsBetweenCrLfAndTabAndOnlyTheTokenBeginningWithAHashIsSkipped) {
  MockTest::ModuleFolder folder;
  struct Case {
    const char* what;
    // A std::string and not a C string, because one case has a zero byte in its middle.
    std::string bytes;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases{
      {"comment, tab, entry", "# note\t&1048576\n", {"&1048576"}},
      {"CR LF lines", "&1\r\n/a b.vmdk\r\n\r\n~2\r\n", {"&1", "/a b.vmdk", "~2"}},
      {"LF lines", "&1\n/a b.vmdk\n\n~2\n", {"&1", "/a b.vmdk", "~2"}},
      {"blanks belong to the token", " ~1048576\n", {" ~1048576"}},
      {"only comments", "#a\n#b\t#c\n", {}},
      {"no line end", "&5", {"&5"}},
      {"a hash inside a token", "&5#x\n", {"&5#x"}},
      {"empty", "", {}},
      {"zero bytes are text", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"high bytes widen one by one", "\xC3\xA9\n", {"\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(folder.VolatileList(), c.bytes);
    EXPECT_EQ(Narrow(MockForeignComputerReader::ReadTokens(folder.VolatileList())), c.tokens);
  }
  // A missing file is the same as an empty one: no tokens and no error.
  EXPECT_TRUE(MockForeignComputerReader::ReadTokens(folder / "missing").empty());
  EXPECT_EQ(MockForeignComputerReader::ReadTokens(folder.Path()).size(), 0u) << "a folder is no list file";

  // Only the first MiB counts, also for a token that runs across it.
  std::string large(0x100000 - 3, '\n');
  // The line ends leave three bytes of the first MiB, and "&12" fills them. The rest of that token
  // and the whole of "&7" lie beyond, so the cut token is all that remains.
  large += "&123456\n&7\n";
  WriteFile(folder.VolatileList(), large);
  EXPECT_EQ(Narrow(MockForeignComputerReader::ReadTokens(folder.VolatileList())), std::vector<std::string>{"&12"});
}

// The entries keep the order of the files: "b" stays before "a". The sorting by text shows only in
// the list of disks that ReadDisks returns.
TEST(MockListFiles, EntriesAreTheVolatileFilesTokensThenThePersistentFilesWithTheirFlags) {
  MockTest::ModuleFolder folder;
  WriteFile(folder.VolatileList(), "b\na\n");
  WriteFile(folder.PersistentList(), "c\n");
  MockForeignComputerReader reader(folder.Module());
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (const Fdisk::Platform::MockEntry& entry : reader.ReadEntries())
    entries.emplace_back(Common::ToUtf8(entry.text), entry.isVolatile);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint32_t>>{{"b", 1}, {"a", 1}, {"c", 0}}));
}

class MockReaderTest : public ::testing::Test {
 protected:
  // The lists are written before the reader is made, because it settles at construction whether it
  // is active and has a scratch folder. An empty persistent list makes no file at all, whereas the
  // volatile list is written even when empty.
  std::unique_ptr<MockForeignComputerReader> MakeReader(const std::string& volatileList,
                                                        const std::string& persistentList = "") {
    WriteFile(folder_.VolatileList(), volatileList);
    if (!persistentList.empty()) WriteFile(folder_.PersistentList(), persistentList);
    return std::unique_ptr<MockForeignComputerReader>(new MockForeignComputerReader(folder_.Module()));
  }

  // Made before a test's reader and destroyed after it, so the folder is there for the reader's
  // whole life.
  MockTest::ModuleFolder folder_;
};

TEST_F(MockReaderTest, EachEntryMakesItsDiskOrIsLoggedAndLeftOut) {
  struct Case {
    const char* entry;
    // The size in bytes divided by 512 and rounded down: 1000 bytes give one sector, and 511 would
    // give none, which is a failure.
    uint64_t sectors;  // 0: the entry fails
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"&1048576", 2048, 0},
      {"&1000", 1, 0},
      {"&512", 1, 0},
      {"&", 0, 0x100C04},
      {"~", 0, 0x100C04},
      {"&12a", 0, 0x100C04},
      {"&-5", 0, 0x100C04},
      {"& 5", 0, 0x100C04},
      {"&0x100", 0, 0x100C04},
      {"~12a", 0, 0x100C04},
      // Below one sector there is no disk; past 64 bits the count would wrap.
      {"&511", 0, 0x100C04},
      {"&0", 0, 0x100C04},
      {"&18446744073709551616", 0, 0x100C04},
      {"&99999999999999999999999", 0, 0x100C04},
      // A scratch overlay is a new image, which takes at least 209,715
      // sectors; an image entry must name an image.
      {"~1048576", 0, 0x3C000B},
      {"~107374182400", 209715200, 0},
      // A blank belongs to the entry: this one names an image.
      {" ~1048576", 0, 0x3C0002},
      {"image.vmdk", 0, 0x3C0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The failing entry sits between two good ones, which still make disks.
    std::unique_ptr<MockForeignComputerReader> reader = MakeReader(std::string("&4096\n") + c.entry + "\n&8192\n");
    // An active reader is needed here, so that a failing overlay or image entry fails for its own
    // reason and not for want of a scratch folder.
    ASSERT_TRUE(reader->GetScratchDirectory());
    // Starts to collect only now, after the reader is made, so the lines checked below are those
    // of ReadDisks.
    MockTest::DebugLines lines;
    const std::list<WiseObject<Fdisk::ForeignDisk>> disks = reader->ReadDisks();
    std::vector<uint64_t> sizes;
    // The device tells its last sector, which is one less than its count.
    for (const WiseObject<Fdisk::ForeignDisk>& disk : disks) sizes.push_back(disk->GetSimpleDisk()->GetMaxAbsSector() + 1);
    // 4096 and 8192 bytes are 8 and 16 sectors. Sizes are compared without order, since the place
    // of the tested disk depends on how its text sorts; a multiset still notices a disk too many.
    std::multiset<uint64_t> expected{8, 16};
    if (c.sectors != 0) expected.insert(c.sectors);
    EXPECT_EQ(std::multiset<uint64_t>(sizes.begin(), sizes.end()), expected);
    if (c.code == 0) {
      EXPECT_TRUE(lines.Get().empty());
      continue;
    }
    // Two lines for each failure: one that names the entry as it stood in the file, one with the
    // error.
    ASSERT_EQ(lines.Get().size(), 2u);
    EXPECT_EQ(lines.Get()[0], std::string("Failed to add mock disk: ") + c.entry);
    char code[16];
    // Eight upper-case digits with leading zeros, so 0x100C04 is looked for as 0x00100C04. With
    // the closing zero that takes 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", c.code);
    EXPECT_NE(lines.Get()[1].find(std::string("ERROR:    ") + code), std::string::npos) << lines.Get()[1];
  }
}

// Disks are matched to entries by text alone. Neither the line, nor the file, nor the flag that
// comes with the file makes a new disk, and a text that occurs twice has two disks of its own.
TEST_F(MockReaderTest, EntriesThatStayKeepTheirDisksAndTheListIsOrderedByEntryText) {
  std::unique_ptr<MockForeignComputerReader> reader = MakeReader("&8192\n&4096\n&4096\n", "&2048\n");
  const std::list<WiseObject<Fdisk::ForeignDisk>> first = reader->ReadDisks();
  std::vector<uint64_t> sizes;
  for (const auto& disk : first) sizes.push_back(disk->GetSimpleDisk()->GetMaxAbsSector() + 1);
  // "&2048" < "&4096" < "&8192", whichever file or line they come from.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{4, 8, 8, 16}));
  // Plain pointers serve as identities here. That works because the list "first" holds the disks
  // to the end of the test, so no new disk can take the address of one let go.
  std::vector<Fdisk::ForeignDisk*> objects;
  for (const auto& disk : first) objects.push_back(disk.get());
  EXPECT_NE(objects[1]->GetId(), objects[2]->GetId()) << "the same text twice gives two disks";

  // A memory disk keeps what was written to it across re-reads.
  std::vector<uint8_t> sector(512, 0x5A);
  // objects[0] is the disk of "&2048", which has four sectors, so sector 1 is within it.
  ASSERT_FALSE(objects[0]->GetSimpleDisk()->IoOp(Fdisk::DiskOp::Write, 1, sector.data(), 1).Failed());

  // Reordered, and one file's entry moved to the other: the same objects.
  WriteFile(folder_.VolatileList(), "&2048\n&4096\n&4096\n");
  WriteFile(folder_.PersistentList(), "&8192\n");
  const std::list<WiseObject<Fdisk::ForeignDisk>> reordered = reader->ReadDisks();
  std::vector<Fdisk::ForeignDisk*> again;
  for (const auto& disk : reordered) again.push_back(disk.get());
  // The same pointers in the same order show that no disk was made anew, also for "&8192", which
  // moved from the volatile list to the persistent one.
  EXPECT_EQ(again, objects);
  std::vector<uint8_t> back(512);
  ASSERT_FALSE(again[0]->GetSimpleDisk()->IoOp(Fdisk::DiskOp::Read, 1, back.data(), 1).Failed());
  // The contents are checked too, since the same disk could still have been given a new, empty
  // memory device.
  EXPECT_EQ(back, sector);

  // One occurrence gone: the disk listed first for the text stays, the
  // other is let go.
  WriteFile(folder_.VolatileList(), "&4096\n&2048\n");
  WriteFile(folder_.PersistentList(), "");
  // "&4096" is now there once and "&8192" not at all, so two of the four disks remain: objects[0],
  // and objects[1] as the first of the equal pair.
  const std::list<WiseObject<Fdisk::ForeignDisk>> fewer = reader->ReadDisks();
  std::vector<Fdisk::ForeignDisk*> left;
  for (const auto& disk : fewer) left.push_back(disk.get());
  EXPECT_EQ(left, (std::vector<Fdisk::ForeignDisk*>{objects[0], objects[1]}));
}

TEST_F(MockReaderTest, AForeignComputerOverTheReaderIsNamedByItAndNumbersItsDisks) {
  std::unique_ptr<MockForeignComputerReader> owned = MakeReader("&2097152\n&1048576\n");
  // The computer takes the reader as a shared pointer, so ownership moves over from the unique
  // one.
  std::shared_ptr<MockForeignComputerReader> reader(owned.release());
  EXPECT_EQ(reader->GetId(), "3DBB9343-E4B6-415C-9A18-AD58E360F184");
  EXPECT_EQ(reader->GetId(), reader->GetId());
  EXPECT_TRUE(reader->GetAuxiliaryItems().empty());
  Fdisk::Platform::ForeignComputer computer(reader);
  EXPECT_EQ(computer.GetName(), u"3DBB9343-E4B6-415C-9A18-AD58E360F184");
  // The disk list is read after a refresh, which must succeed for the numbers below to mean
  // anything.
  ASSERT_FALSE(computer.Refresh().Failed());
  std::vector<std::pair<uint32_t, uint64_t>> disks;
  for (const auto& disk : computer.GetDiskList())
    disks.emplace_back(disk->GetProperties().Get(Fdisk::DiskKeys::kDiskOrderNumber),
                       disk->GetProperties().Get(Fdisk::DiskKeys::kSize));
  // Numbers follow the sorted texts and not the lines: "&1048576" is disk 0 with 2048 sectors,
  // "&2097152" is disk 1 with 4096.
  EXPECT_EQ(disks, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 2048}, {1, 4096}}));
  EXPECT_EQ(computer.GetDiskList().front()->GetProperties().Get(Fdisk::DiskKeys::kModel), "Mock disk");
}

TEST_F(MockReaderTest, AReaderWithoutEntriesIsInactiveAndAnActiveOneTakesItsScratchFolderAlong) {
  // An empty file and one with nothing but comments come to the same: no tokens, so no entries.
  for (const char* list : {"", "#only\n#comments\n"}) {
    SCOPED_TRACE(list);
    std::unique_ptr<MockForeignComputerReader> reader = MakeReader(list);
    EXPECT_FALSE(reader->GetScratchDirectory());
    EXPECT_TRUE(reader->ReadDisks().empty());
  }
  {
    // A library path beside which there are no list files; the reader must still be made without
    // an error and stay inactive.
    MockForeignComputerReader none(folder_ / "no-such-library.so");
    EXPECT_FALSE(none.GetScratchDirectory());
  }

  std::unique_ptr<MockForeignComputerReader> reader = MakeReader("&1048576\n");
  ASSERT_TRUE(reader->GetScratchDirectory());
  const std::string scratch = reader->GetScratchDirectory()->GetPath();
  // A find from the right that may only match at position 0 is a test for the beginning of the
  // text.
  EXPECT_EQ(scratch.rfind("/tmp/dazev2.mock.", 0), 0u) << scratch;
  // The prefix is followed by 36 characters, as many as a GUID's text has.
  EXPECT_EQ(scratch.size(), std::string("/tmp/dazev2.mock.").size() + 36);
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  // A file and a folder with contents that the reader did not make. Its scratch folder must go all
  // the same, so removal has to reach down into folders.
  WriteFile(scratch + "/left-over", "x");
  std::filesystem::create_directory(scratch + "/inner");
  WriteFile(scratch + "/inner/file", "y");
  const std::list<WiseObject<Fdisk::ForeignDisk>> disks = reader->ReadDisks();
  // The disks are still held by the list at this point, which lets the last check show that a
  // memory disk does not need its reader.
  reader.reset();
  EXPECT_FALSE(std::filesystem::exists(scratch));
  // Disks held elsewhere outlive the reader.
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.front()->GetSimpleDisk()->GetMaxAbsSector(), 2047u);
}

// A watched folder handed to the reader by hand.
struct HandedFolder : Fdisk::Platform::WatchedDirectory {
  // The path is not the folder of the list files, yet the changes below are noticed: the reader
  // goes by the times of its list files, not by the path it is handed.
  const std::string& GetPath() const override { return path; }
  // Counts instead of watching, so the test can see that each notice is answered by a request to
  // go on.
  void ContinueWatching() override { ++continued; }
  std::string path = "/";
  int continued = 0;
};

// Counts notices under a mutex, because the folder watch may report while the test's own thread is
// waiting.
struct CountingObserver : Fdisk::ForeignComputerReaderObserver {
  void OnReaderChanged(Fdisk::ForeignComputerReader& reader) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++count;
    from = &reader;
    changed.notify_all();
  }
  // Waits, with a bound no healthy run comes near, for `expected` calls.
  bool WaitFor(int expected) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is looked at before and after sleeping, so a notice that came before the wait is
    // not missed. More calls than expected also satisfy it, as one touch may be reported more than
    // once.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= expected; });
  }
  int Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  Fdisk::ForeignComputerReader* from = nullptr;
};

TEST_F(MockReaderTest, OnlyAChangedListFileTimeReachesTheObserversAndTheWatchAlwaysGoesOn) {
  std::unique_ptr<MockForeignComputerReader> reader = MakeReader("&1048576\n");
  // A fixed time far from the present makes each later SetTime a certain change, whatever the
  // resolution of the file system's clock.
  MockTest::SetTime(folder_.VolatileList(), 1000000);
  HandedFolder handed;
  reader->OnDirectoryChanged(handed);  // takes in the time just set
  CountingObserver first, second, never;
  reader->AddObserver(&first);
  reader->AddObserver(&second);
  // Added twice on purpose. One removal below takes away one entry, and the observer must still be
  // told of each change once.
  reader->AddObserver(&second);
  reader->AddObserver(&never);
  reader->RemoveObserver(&never);
  CountingObserver unknown;
  // Removing an observer that was never added must leave the others in place.
  reader->RemoveObserver(&unknown);
  reader->RemoveObserver(&second);  // one of its two entries

  struct Step {
    const char* what;
    std::function<void()> change;
    // How many more calls this step brings to each observer still registered: one for a change,
    // none otherwise.
    int calls;
  };
  const std::vector<Step> steps{
      {"nothing", [] {}, 0},
      {"another file", [&] { WriteFile(folder_ / "other.txt", "x"); }, 0},
      {"the volatile list touched", [&] { MockTest::SetTime(folder_.VolatileList(), 2000000); }, 1},
      {"the persistent list appears", [&] { WriteFile(folder_.PersistentList(), "&4096\n"); }, 1},
      {"the persistent list goes", [&] { std::filesystem::remove(folder_.PersistentList()); }, 1},
      {"nothing again", [] {}, 0},
  };
  // A running total, since the counts are not reset between steps. It ends at 3: one touch, one
  // list file that appears and one that goes.
  int expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int continued = handed.continued;
    reader->OnDirectoryChanged(handed);
    expected += step.calls;
    EXPECT_EQ(first.count, expected);
    EXPECT_EQ(second.count, expected);
    // The watch must be continued after every notice, also when no list file changed; otherwise a
    // change to some other file would end it.
    EXPECT_EQ(handed.continued, continued + 1);
  }
  EXPECT_EQ(never.count, 0);
  EXPECT_EQ(first.from, reader.get());
  // Both observers go before the next change, so the counts below must stand still. They are also
  // destroyed before the reader, which must not keep pointers to them.
  reader->RemoveObserver(&first);
  reader->RemoveObserver(&second);
  MockTest::SetTime(folder_.VolatileList(), 3000000);
  reader->OnDirectoryChanged(handed);
  EXPECT_EQ(first.count, expected);
  EXPECT_EQ(second.count, expected);
}

// Here nothing calls OnDirectoryChanged by hand: the notice has to come from the reader's own
// watch of the folder.
TEST_F(MockReaderTest, TheWatchOfTheLibraryFolderNoticesEachTouchOfAListFile) {
  std::unique_ptr<MockForeignComputerReader> reader = MakeReader("&1048576\n");
  CountingObserver observer;
  reader->AddObserver(&observer);
  MockTest::SetTime(folder_.VolatileList(), 1000000);
  // Waited for before the second touch, so that the two changes cannot melt into one notice and
  // leave the second wait without its call.
  ASSERT_TRUE(observer.WaitFor(1));
  // Later changes are still noticed.
  MockTest::SetTime(folder_.VolatileList(), 2000000);
  ASSERT_TRUE(observer.WaitFor(2));
  // The observer is declared after the reader and so destroyed first. Without this the reader
  // would be left with a pointer to an object that is gone, while its watch is still running.
  reader->RemoveObserver(&observer);
}

}  // namespace
