// The device-table and host-services stand-ins through their own entry
// points. Every table here comes from image files: no test sees a real disk.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/hostlibs/hostlibs_support.h"
#include "tests/support/process.h"

namespace {

using HostlibsTest::TempDir;
using TestSupport::RunProgram;

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

void MakeImage(const std::string& path, uint64_t bytes, const std::vector<uint8_t>& sector0 = {}) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  if (!sector0.empty()) {
    ASSERT_EQ(pwrite(fd, sector0.data(), sector0.size(), 0), static_cast<ssize_t>(sector0.size()));
  }
  close(fd);
}

// A DOS table with primary entries of (type, first LBA, sectors).
std::vector<uint8_t> DosSector(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::vector<uint8_t> s(512, 0);
  size_t i = 0;
  for (const auto& e : entries) {
    uint8_t* p = &s[446 + 16 * i++];
    p[4] = static_cast<uint8_t>(e[0]);
    for (int b = 0; b < 4; ++b) {
      p[8 + b] = static_cast<uint8_t>(e[1] >> (8 * b));
      p[12 + b] = static_cast<uint8_t>(e[2] >> (8 * b));
    }
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

class HallornTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = dir_ / "manifest";
    HallornReset();
  }
  void TearDown() override {
    HallornReset();
    setenv("HALLORN_MANIFEST", "", 1);  // never fall back to the machine's disks
  }

  void Initialize(const std::string& text) {
    HostlibsTest::WriteFile(manifest_, text);
    setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    code_ = code;
    ASSERT_NE(DeviceTable::instance(), nullptr);
  }

  DeviceTable& Table() { return *DeviceTable::instance(); }

  TempDir dir_;
  std::string manifest_;
  DeviceTable::InitCode code_ = DeviceTable::kInitOk;
};

TEST_F(HallornTest, ManifestLinesBecomeDisksWithTheirIdentity) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img";
  MakeImage(a, 1 << 20);
  MakeImage(b, 1 << 22);
  Initialize("# two images\n" + a + " 512 model=Alpha host=2 bus=1 target=3 type=2 removable=1\n\n" + b +
             " 4096 major=65 minor=32 mount=/mnt/b\n");
  EXPECT_EQ(code_, DeviceTable::kInitOk);
  const auto disks = Table().Disks();
  ASSERT_EQ(disks.size(), 2u);
  const DeviceId& first = disks.begin()->second;
  EXPECT_EQ(first.DevName, a);
  EXPECT_EQ(first.Model, "Alpha");
  EXPECT_EQ(first.Major, 8u);
  EXPECT_EQ(first.Minor, 16u);
  EXPECT_EQ(first.Host, 2u);
  EXPECT_EQ(first.Bus, 1u);
  EXPECT_EQ(first.Target, 3u);
  EXPECT_EQ(first.InterfaceType, 2u);
  EXPECT_TRUE(first.IsRemovable);
  EXPECT_EQ(first.SectorSize, 512u);
  EXPECT_EQ(first.LastSector, 2047u);
  EXPECT_EQ(first.MaxLocus.sector, 63);
  EXPECT_EQ(first.MaxLocus.head, 254);
  const DeviceId& second = std::next(disks.begin())->second;
  EXPECT_EQ(second.Major, 65u);
  EXPECT_EQ(second.Minor, 32u);
  EXPECT_EQ(second.SectorSize, 4096u);
  EXPECT_EQ(second.LastSector, 1023u);
  EXPECT_EQ(second.MountPoint, "/mnt/b");
}

TEST_F(HallornTest, BadLinesAreRefusedAndReported) {
  const std::string a = dir_ / "a.img";
  MakeImage(a, 1 << 20);
  const char* bad[] = {" 1000", " 512 bogus=1", " 512 major=x", " 512 heads=0 oops"};
  for (const char* tail : bad) {
    SCOPED_TRACE(tail);
    Initialize(a + tail + "\n" + dir_ / "missing.img" + " 512\n");
    EXPECT_EQ(code_, DeviceTable::kInitBadManifest);
    EXPECT_TRUE(Table().Disks().empty());
  }
  // Two disks may not share their numbers.
  Initialize(a + " 512 minor=16\n" + a + " 512\n");
  EXPECT_EQ(Table().Disks().size(), 1u);
}

// Fields part at any run of blanks (tabs, carriage returns, form feeds), a
// last line needs no line end, and a comma list keeps its empty items.
TEST_F(HallornTest, ManifestFieldsPartAtAnyBlank) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img";
  MakeImage(a, 1 << 20);
  MakeImage(b, 1 << 20);
  struct Case {
    const char* name;
    std::string text;
    size_t disks;
    const char* model;
  } cases[] = {
      {"tabs and a carriage return", a + "\t512\tmodel=Tabbed \r\n", 1, "Tabbed"},
      {"leading blanks, no line end", "  \v" + a + "   512 \f model=Last", 1, "Last"},
      {"two lines, the second without a line end", a + " 512 model=One\n" + b + " 512", 2, "One"},
      {"a blank line between", a + " 512 model=Gap\n \t \r\n" + b + " 512\n", 2, "Gap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Initialize(c.text);
    EXPECT_EQ(code_, DeviceTable::kInitOk);
    const auto disks = Table().Disks();
    ASSERT_EQ(disks.size(), c.disks);
    EXPECT_EQ(disks.begin()->second.DevName, a);
    EXPECT_EQ(disks.begin()->second.Model, c.model);
    EXPECT_EQ(disks.begin()->second.SectorSize, 512u);
  }
  // An empty item inside a slot list is refused, a trailing comma is not.
  Initialize(a + " 512 major=9 minor=0 md=8:1,,8:33\n");
  EXPECT_EQ(code_, DeviceTable::kInitBadManifest);
  Initialize(a + " 512 major=9 minor=0 md=8:1,8:33,\n");
  EXPECT_EQ(code_, DeviceTable::kInitOk);
}

TEST_F(HallornTest, AnEmptySettingServesNoDisk) {
  setenv("HALLORN_MANIFEST", "", 1);
  DeviceTable::InitCode code;
  DeviceTable::Initialize(code);
  EXPECT_EQ(code, DeviceTable::kInitBadManifest);
  EXPECT_TRUE(DeviceTable::instance()->Disks().empty());
  EXPECT_TRUE(DeviceTable::instance()->Volumes().empty());
}

TEST_F(HallornTest, TransfersAreRangeCheckedAndFailOnChosenSectors) {
  const std::string a = dir_ / "a.img";
  MakeImage(a, 64 * 512);
  Initialize(a + " 512\n");
  DeviceId id = Table().Disks().begin()->second;
  std::vector<uint8_t> data(2 * 512, 0x5A), back(2 * 512, 0);
  int err = 0;
  EXPECT_EQ(id.TransferRaw(3, 62, data.data(), 2, err), kHallornOk);
  EXPECT_EQ(id.TransferRaw(4, 0, nullptr, 0, err), kHallornOk);
  EXPECT_EQ(id.TransferRaw(2, 62, back.data(), 2, err), kHallornOk);
  EXPECT_EQ(back, data);
  struct Case {
    uint64_t first, count;
  } outside[] = {{63, 2}, {64, 1}, {UINT64_MAX, 2}};
  for (const Case& c : outside) EXPECT_EQ(id.TransferRaw(2, c.first, back.data(), c.count, err), kHallornOutOfRange);
  EXPECT_EQ(id.TransferRaw(2, 1, nullptr, 0, err), kHallornOk);
  EXPECT_EQ(id.TransferRaw(2, 0, nullptr, 1, err), kHallornOutOfRange);
  EXPECT_EQ(id.TransferRaw(9, 0, back.data(), 1, err), kHallornBadOperation);

  HallornFailSectors(a.c_str(), 10, 2, EIO);
  EXPECT_EQ(id.TransferRaw(2, 9, back.data(), 2, err), kHallornIoFailed);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(id.TransferRaw(2, 12, back.data(), 2, err), kHallornOk);
  HallornClearFailures();
  EXPECT_EQ(id.TransferRaw(2, 9, back.data(), 2, err), kHallornOk);
  EXPECT_EQ(id.TransferRaw(7, 0, nullptr, 0, err), kHallornOk);
}

// The file-system device and inode number of a path.
struct FileKey {
  uint64_t device = 0, inode = 0;
};
FileKey KeyOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The stamp once the file's last change lies a time step behind (a bounded
// wait: the table answers 0 until then).
uint64_t SettledStamp(const std::string& path) {
  const FileKey key = KeyOf(path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t stamp = 0;
  while ((stamp = DeviceTable::instance()->SourceStamp(key.device, key.inode)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stamp;
}

// Every change of an image file moves its stamp, whoever makes it and even
// when the bytes stay the same; an untouched file keeps it; what the table
// does not serve as an image has none.
TEST_F(HallornTest, AnImagesSourceStampMovesWithEveryChangeOfItsFile) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img", outside = dir_ / "outside.img";
  MakeImage(a, 64 * 512);
  MakeImage(b, 64 * 512);
  MakeImage(outside, 64 * 512);
  Initialize(a + " 512\n" + b + " 512\n");
  const uint64_t first = SettledStamp(a);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(SettledStamp(a), first) << "an untouched file keeps its stamp";
  const uint64_t other = SettledStamp(b);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, first);
  const FileKey outsideKey = KeyOf(outside);
  EXPECT_EQ(Table().SourceStamp(outsideKey.device, outsideKey.inode), 0u) << "not an image of the table";

  DeviceId id = Table().Disks().begin()->second;
  ASSERT_EQ(id.DevName, a);
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"dd writes the same bytes again",
       [&] {
         EXPECT_EQ(RunProgram({"dd", "if=" + a, "of=" + a, "bs=512", "count=1", "conv=notrunc", "status=none"}).status,
                   0);
       }},
      {"truncate grows the file", [&] { EXPECT_EQ(RunProgram({"truncate", "-s", "+512", a}).status, 0); }},
      {"touch sets an old time", [&] { EXPECT_EQ(RunProgram({"touch", "-d", "@0", a}).status, 0); }},
      {"a write through the table",
       [&] {
         std::vector<uint8_t> sector(512, 0x3C);
         int err = 0;
         EXPECT_EQ(id.TransferRaw(3, 5, sector.data(), 1, err), kHallornOk);
       }},
  };
  uint64_t before = first;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    const FileKey key = KeyOf(a);
    // At once: no stamp, or a new one, never the old.
    EXPECT_NE(Table().SourceStamp(key.device, key.inode), before);
    const uint64_t after = SettledStamp(a);
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, before);
    EXPECT_EQ(SettledStamp(b), other) << "the other image is untouched";
    before = after;
  }

  // A file put in the image's place is another file: the old one has no
  // stamp any more, the new one a stamp of its own.
  const FileKey old = KeyOf(a);
  ASSERT_EQ(RunProgram({"cp", b, a + ".new"}).status, 0);
  ASSERT_EQ(std::rename((a + ".new").c_str(), a.c_str()), 0);
  EXPECT_EQ(Table().SourceStamp(old.device, old.inode), 0u);
  const uint64_t fresh = SettledStamp(a);
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, before);
}

// A barrier covers every write before it, also those made through a handle
// released before the barrier came (closing syncs nothing).
TEST_F(HallornTest, AFlushSyncsWritesWhoseHandleWasReleased) {
  const std::string a = dir_ / "a.img";
  MakeImage(a, 64 * 512);
  Initialize(a + " 512\n");
  DeviceId id = Table().Disks().begin()->second;
  std::vector<uint8_t> data(512, 0x5A);
  constexpr uint32_t kRead = 2, kWrite = 3, kFlush = 4, kRelease = 7;
  struct Step {
    const char* what;
    std::function<HallornStatus(int&)> before;
    bool release;
    uint64_t synced;  // syncs the flush after the steps makes
  };
  const std::vector<Step> steps = {
      {"write, release", [&](int& err) { return id.TransferRaw(kWrite, 3, data.data(), 1, err); }, true, 1},
      {"nothing since", [](int&) { return kHallornOk; }, true, 0},
      {"read only, release", [&](int& err) { return id.TransferRaw(kRead, 3, data.data(), 1, err); }, true, 0},
      {"zero, release", [&](int& err) { return id.ZeroRaw(8, 4, err); }, true, 1},
      {"write, handle kept", [&](int& err) { return id.TransferRaw(kWrite, 5, data.data(), 1, err); }, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int err = 0;
    ASSERT_EQ(step.before(err), kHallornOk) << err;
    if (step.release) ASSERT_EQ(id.TransferRaw(kRelease, 0, nullptr, 0, err), kHallornOk);
    const uint64_t before = HallornSyncCount();
    ASSERT_EQ(id.TransferRaw(kFlush, 0, nullptr, 0, err), kHallornOk) << err;
    EXPECT_EQ(HallornSyncCount() - before, step.synced);
  }

  // A sync that cannot be made fails the flush and is tried again by the next.
  int err = 0;
  ASSERT_EQ(id.TransferRaw(kWrite, 3, data.data(), 1, err), kHallornOk);
  ASSERT_EQ(id.TransferRaw(kRelease, 0, nullptr, 0, err), kHallornOk);
  const std::string away = dir_ / "away.img";
  ASSERT_EQ(rename(a.c_str(), away.c_str()), 0);
  EXPECT_EQ(id.TransferRaw(kFlush, 0, nullptr, 0, err), kHallornIoFailed);
  EXPECT_EQ(err, ENOENT);
  ASSERT_EQ(rename(away.c_str(), a.c_str()), 0);
  const uint64_t before = HallornSyncCount();
  EXPECT_EQ(id.TransferRaw(kFlush, 0, nullptr, 0, err), kHallornOk);
  EXPECT_EQ(HallornSyncCount() - before, 1u);
}

// A caller that keeps its identity between requests sees what a fresh one
// would after every change of the table.
TEST_F(HallornTest, AKeptIdentityFollowsTheTable) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img";
  MakeImage(a, 1 << 20);
  MakeImage(b, 2 << 20);
  Initialize(a + " 512 model=first\n");
  uint32_t first = 0, second = kNoIndex;
  DeviceId named;
  named.DevName = a;
  ASSERT_TRUE(Table().IndexByName(named, DeviceTable::kDisks, first));

  DeviceId kept;
  uint64_t version = 0;
  auto same = [&](uint32_t index) {
    DeviceId fresh;
    const bool found = Table().IdByIndex(index, DeviceTable::kDisks, fresh);
    EXPECT_EQ(Table().IdByIndex(index, DeviceTable::kDisks, kept, version), found);
    if (!found) return;
    EXPECT_EQ(kept.DevName, fresh.DevName);
    EXPECT_EQ(kept.Model, fresh.Model);
    EXPECT_EQ(kept.MountPoint, fresh.MountPoint);
    EXPECT_EQ(kept.SectorSize, fresh.SectorSize);
    EXPECT_EQ(kept.LastSector, fresh.LastSector);
    EXPECT_EQ(kept.Major, fresh.Major);
    EXPECT_EQ(kept.Minor, fresh.Minor);
    EXPECT_EQ(kept.Flags, fresh.Flags);
    EXPECT_EQ(kept.TableIndex, fresh.TableIndex);
    EXPECT_EQ(kept.TableKind, fresh.TableKind);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool askSecond;
  };
  const Step steps[] = {
      {"first request", [] {}, false},
      {"no change", [] {}, false},
      // The rebuilt table keeps the disk's index with other properties.
      {"table built again", [&] { Initialize(a + " 4096 model=second\n"); }, false},
      {"image added", [&] { second = HallornAddImage((b + " 512").c_str()); }, false},
      {"other disk asked", [] {}, true},
      {"back to the first", [] {}, false},
      {"first image removed", [&] { HallornRemoveImage(a.c_str()); }, false},
      {"the other after the removal", [] {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    same(step.askSecond ? second : first);
  }
  EXPECT_EQ(kept.DevName, b);
}

TEST_F(HallornTest, IndicesStayAndAreNeverReused) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img", c = dir_ / "c.img";
  for (const std::string& p : {a, b, c}) MakeImage(p, 1 << 20);
  Initialize(a + " 512\n");
  uint32_t first = 0;
  DeviceId named;
  named.DevName = a;
  ASSERT_TRUE(Table().IndexByName(named, DeviceTable::kDisks, first));
  const uint32_t second = HallornAddImage((b + " 512").c_str());
  ASSERT_NE(second, kNoIndex);
  EXPECT_GT(second, first);
  DeviceId byNumber;
  ASSERT_TRUE(Table().IdByIndex(second, DeviceTable::kDisks, byNumber));
  uint32_t found = 0;
  EXPECT_TRUE(Table().IndexByNumber(byNumber, DeviceTable::kDisks, found));
  EXPECT_EQ(found, second);

  ASSERT_EQ(HallornRemoveImage(b.c_str()), 1);
  DeviceId gone;
  EXPECT_FALSE(Table().IdByIndex(second, DeviceTable::kDisks, gone));
  int err = 0;
  uint8_t sector[512];
  EXPECT_EQ(byNumber.TransferRaw(2, 0, sector, 1, err), kHallornGone);
  const uint32_t third = HallornAddImage((c + " 512").c_str());
  EXPECT_GT(third, second);
  // The same image again is a new disk with a new index.
  const uint32_t again = HallornAddImage((b + " 512").c_str());
  EXPECT_GT(again, third);
  EXPECT_TRUE(Table().IdByIndex(first, DeviceTable::kDisks, gone));
  // The table built again keeps the index of a disk it had.
  DeviceTable::InitCode code;
  DeviceTable::Initialize(code);
  uint32_t rebuilt = 0;
  ASSERT_TRUE(Table().IndexByName(named, DeviceTable::kDisks, rebuilt));
  EXPECT_EQ(rebuilt, first);
  EXPECT_EQ(Table().Disks().size(), 1u);
}

TEST_F(HallornTest, PrimaryEntriesBecomePartitionsThatReadInsideTheirDisk) {
  const std::string a = dir_ / "a.img";
  MakeImage(a, 4096 * 512, DosSector({{0x83, 2048, 1024}, {0x00, 0, 0}, {0x07, 3072, 512}}));
  const int fd = open(a.c_str(), O_WRONLY);
  const char mark[] = "inside the second partition";
  ASSERT_EQ(pwrite(fd, mark, sizeof mark, 3072 * 512 + 512), static_cast<ssize_t>(sizeof mark));
  close(fd);
  Initialize(a + " 512\n");
  const auto volumes = Table().Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  const DeviceId& one = volumes.begin()->second;
  const DeviceId& three = std::next(volumes.begin())->second;
  EXPECT_EQ(one.Minor, 17u);
  EXPECT_EQ(one.Start, 2048u);
  EXPECT_EQ(one.Length, 1024u);
  EXPECT_EQ(three.Minor, 19u);
  EXPECT_EQ(three.Start, 3072u);
  std::vector<char> back(512);
  int err = 0;
  ASSERT_EQ(three.TransferRaw(2, 1, back.data(), 1, err), kHallornOk);
  EXPECT_STREQ(back.data(), mark);
  EXPECT_EQ(three.TransferRaw(2, 512, back.data(), 1, err), kHallornOutOfRange);
  uint32_t index = 0;
  EXPECT_TRUE(Table().IndexByNumber(one, DeviceTable::kVolumes, index));
  EXPECT_FALSE(Table().IndexByNumber(one, DeviceTable::kDisks, index));
}

TEST_F(HallornTest, PartitionsPastTheDiskAreLeftOutOrCutAtItsEnd) {
  // The entries count 512-byte sectors; served as 4096-byte sectors the disk
  // has 512 of them.
  const std::string a = dir_ / "a.img";
  MakeImage(a, 4096 * 512, DosSector({{0x83, 256, 1024}, {0x83, 2048, 1024}, {0x83, 8, 64}, {0x83, 512, 1}}));
  Initialize(a + " 4096\n");
  const auto volumes = Table().Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  const DeviceId& cut = volumes.begin()->second;
  const DeviceId& whole = std::next(volumes.begin())->second;
  EXPECT_EQ(cut.Start, 256u);
  EXPECT_EQ(cut.Length, 256u);
  EXPECT_EQ(cut.LastSector, 255u);
  EXPECT_EQ(whole.Start, 8u);
  EXPECT_EQ(whole.Length, 64u);
  std::vector<char> back(4096);
  int err = 0;
  EXPECT_EQ(cut.TransferRaw(2, 255, back.data(), 1, err), kHallornOk);
  EXPECT_EQ(cut.TransferRaw(2, 256, back.data(), 1, err), kHallornOutOfRange);
}

TEST_F(HallornTest, AnEmulatedMdArrayAnswersItsMemberSlots) {
  const std::string md = dir_ / "md.img";
  MakeImage(md, 1 << 20);
  Initialize(md + " 512 major=9 minor=0 md=8:1,0:0,8:33 mdfail=5\n");
  DeviceId id = Table().Disks().begin()->second;
  DeviceFile file;
  ASSERT_TRUE(id.Access().Open(file));
  uint8_t array[72] = {0};
  ASSERT_EQ(file.Control(0x80480911ul, array), 0);
  uint32_t nrDisks;
  memcpy(&nrDisks, array + 24, 4);
  EXPECT_EQ(nrDisks, 2u);
  struct Slot {
    uint32_t number, major, minor;
  } slots[] = {{0, 8, 1}, {1, 0, 0}, {2, 8, 33}, {4, 0, 0}};
  for (const Slot& s : slots) {
    uint8_t disk[20] = {0};
    memcpy(disk, &s.number, 4);
    ASSERT_EQ(file.Control(0x80140912ul, disk), 0);
    uint32_t major, minor;
    memcpy(&major, disk + 4, 4);
    memcpy(&minor, disk + 8, 4);
    EXPECT_EQ(major, s.major) << s.number;
    EXPECT_EQ(minor, s.minor) << s.number;
  }
  uint8_t disk[20] = {5};
  EXPECT_EQ(file.Control(0x80140912ul, disk), -1);
  DeviceAccess nowhere(dir_ / "nothing");
  DeviceFile none;
  EXPECT_FALSE(nowhere.Open(none));
}

TEST_F(HallornTest, RebootFlagFollowsTheHook) {
  Initialize("");
  EXPECT_FALSE(DeviceTable::rebootRequired());
  HallornSetRebootRequired(1);
  EXPECT_TRUE(DeviceTable::rebootRequired());
}

// Records each delivery, and the thread it ran on.
struct Recorder {
  std::atomic<int> calls{0};
  std::vector<uint32_t> types;
  std::thread::id thread;
  void* context = nullptr;
};
Recorder g_recorder;

void Record(const frostap_message* messages, void* context) {
  g_recorder.context = context;
  g_recorder.thread = std::this_thread::get_id();
  for (const frostap_message* m = messages; m->type != 0; ++m) g_recorder.types.push_back(m->type);
  ++g_recorder.calls;
}

void UnregisterSelf(const frostap_message*, void*) { HostServices::UnregisterFrostapCallback(&UnregisterSelf); }

TEST(MeskivTest, EventsReachRegisteredCallbacksOnALibraryThread) {
  g_recorder.types.clear();
  g_recorder.calls = 0;
  int context = 0;
  HostServices::RegisterFrostapCallback(&Record, &context);
  HostServices::RegisterFrostapCallback(&Record, &context);
  EXPECT_EQ(MeskivFrostapCallbackCount(), 1u);
  frostap_message records[4] = {};
  records[0].type = 1;
  records[1].type = 5;
  records[2].type = 0;
  records[3].type = 3;  // behind the end marker
  MeskivFireFrostapEvents(records);
  EXPECT_EQ(g_recorder.calls, 1);
  EXPECT_EQ(g_recorder.types, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(g_recorder.context, &context);
  EXPECT_NE(g_recorder.thread, std::this_thread::get_id());

  // Held events wait for the release and keep their order.
  HostServices::HoldCallbacks();
  records[0].type = 4;
  MeskivFireFrostapEvents(records);
  records[0].type = 3;
  MeskivFireFrostapEvents(records);
  EXPECT_EQ(g_recorder.calls, 1);
  HostServices::ReleaseCallbacks();
  EXPECT_EQ(g_recorder.calls, 3);
  EXPECT_EQ(g_recorder.types, (std::vector<uint32_t>{1, 5, 4, 5, 3, 5}));

  HostServices::UnregisterFrostapCallback(&Record);
  MeskivFireFrostapEvents(records);
  EXPECT_EQ(g_recorder.calls, 3);

  // A callback may unregister itself without waiting for its own delivery.
  HostServices::RegisterFrostapCallback(&UnregisterSelf, nullptr);
  MeskivFireFrostapEvents(records);
  EXPECT_EQ(MeskivFrostapCallbackCount(), 0u);
}

}  // namespace
