// The removable and floppy drives over images the real tools make: which
// file system the probe finds where on the medium, the sector size the
// node reports, a change of medium, a write-protected medium, and the
// floppy geometry the boot sector declares.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mount/drivetree/drive_handlers.h"
#include "mount/drivetree/removable_probe.h"
#include "tests/mount/drivetree/removable_rig.h"

namespace DriveHandlersTest {

using namespace RemovableRig;
using Removable = LinuxMountManager::RemovableHandler;
using Floppy = LinuxMountManager::FloppyHandler;

// Each test works on image files in its own temporary folder, which stand in for the device node.
// GTEST_SKIP in SetUp also keeps the test body from running, so a folder that refuses direct
// transfers gives a skip and not a failure.
class DriveHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string refused = DirectRefusal(dir_.Path());
    if (!refused.empty()) GTEST_SKIP() << refused;
    InstallDrivers();
  }
  std::string Image(const std::string& name) const { return dir_ / name; }
  // Must stay declared before media_, whose initializer reads dir_.Path(); members are initialized
  // in the order of declaration.
  TestSupport::TempDir dir_{"corvane-removable"};
  Media media_{dir_.Path()};
};

// `make` is a plain function pointer, so the lambdas in the table cannot capture anything and get
// the media tools and the image path as arguments. `file` and `data` are the one file the root
// must show and its contents.
struct ProbeCase {
  const char* name;
  void (*make)(const Media&, const std::string&);
  const char* file;
  const char* data;
};

// The lengths given to Fat are in sectors and must fit the medium: 4M is 8192 sectors and 8M is
// 16384. A partition of 12288 sectors from 2048 ends at 14336, and the extended one of 14336 from
// 2048 ends exactly at 16384.
const ProbeCase kProbeCases[] = {
    {"superfloppy FAT", [](const Media& m, const std::string& img) {
       m.Blank(img, "4M");
       m.Fat(img, 0, 8192, "WHOLE.TXT", "the whole medium");
     }, "WHOLE.TXT", "the whole medium"},
    {"MBR with one FAT partition", [](const Media& m, const std::string& img) {
       m.Blank(img, "8M");
       m.Table(img, "label: dos\nstart=2048, size=12288, type=6\n");
       m.Fat(img, 2048, 12288, "PART.TXT", "in the first partition");
     }, "PART.TXT", "in the first partition"},
    {"extended-only table with one logical FAT", [](const Media& m, const std::string& img) {
       m.Blank(img, "8M");
       m.Table(img, "label: dos\nstart=2048, size=14336, type=5\nstart=4096, size=8192, type=6\n");
       // Logical partitions are numbered from 5 whatever number of primary ones exists. The start
       // is read back from sfdisk, so the file system goes where the table really puts the
       // partition.
       m.Fat(img, m.StartOf(img, 5), 8192, "LOGICAL.TXT", "through the logical partition");
     }, "LOGICAL.TXT", "through the logical partition"},
    {"type 0x85 as an ordinary partition", [](const Media& m, const std::string& img) {
       m.Blank(img, "8M");
       // sfdisk reads the type as hexadecimal, so 85 here is 0x85.
       m.Table(img, "label: dos\nstart=2048, size=12288, type=85\n");
       m.Fat(img, 2048, 12288, "LINUXEXT.TXT", "0x85 holds the file system itself");
     }, "LINUXEXT.TXT", "0x85 holds the file system itself"},
    {"ext2 over the whole medium", [](const Media& m, const std::string& img) {
       m.Blank(img, "4M");
       m.Ext2(img, "whole.txt", "ext2 after FAT and NTFS declined");
     }, "whole.txt", "ext2 after FAT and NTFS declined"},
};

TEST_F(DriveHandlers, TheProbeFindsTheFileSystemWhereTheMediumHasIt) {
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.name);
    const std::string img = Image("medium.img");
    c.make(media_, img);
    auto handler = std::make_shared<Removable>(img);
    rio_dir* opened = nullptr;
    const Common::Error error = handler->OpenDirectory(u"/", opened);
    // Takes ownership before the checks below, so a failed assertion still frees the directory.
    std::unique_ptr<rio_dir> root(opened);
    ASSERT_FALSE(error.Failed()) << Narrow(error.Text().c_str());
    ASSERT_TRUE(root);
    std::set<std::string> names = Names(*root);
    // mkfs.ext2 makes this directory itself. On the FAT cases the erase finds nothing and changes
    // nothing.
    names.erase("lost+found");
    EXPECT_EQ(names, std::set<std::string>{c.file});
    const std::u16string file(c.file, c.file + std::strlen(c.file));
    std::unique_ptr<ri_file> f(root->OpenFile(file.c_str(), false));
    ASSERT_TRUE(f) << Narrow(root->LastError().Text().c_str());
    EXPECT_EQ(ReadAll(*f), c.data);
    EXPECT_EQ(handler->GetDriveKind(), 130u);
    // File, directory and handler are let go in that order, the users before what they read
    // through, and all of them before the image goes.
    f.reset();
    root.reset();
    handler.reset();
    // The next case uses the same path, and truncate only sets a length. Left in place, an 8M
    // image would keep its old partition table and boot sectors under the next case's layout.
    unlink(img.c_str());
  }
}

TEST_F(DriveHandlers, AMediumNoDriverTakesFailsToOpen) {
  const std::string img = Image("blank.img");
  media_.Blank(img, "2M");
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  const Common::Error error = handler->OpenDirectory(u"/", opened);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(error.Code(), Common::kErrFileOpen);
  // Several tests below rely on this: they open a medium without a file system, ignore the error,
  // and then send IoOp requests to the node that stayed open.
  EXPECT_NE(handler->Descriptor(), -1) << "a failed probe keeps the node open";
}

TEST_F(DriveHandlers, TheSectorSizeIsTheNodesWithinItsBounds) {
  struct Row {
    int answer;
    uint32_t taken;
    std::vector<std::string> fatOptions;
  };
  // An answer of 256 or 65536 falls outside the bounds and gives 512, as does 0, which makes the
  // scripted request fail. 4096 is taken as it is, and that row's FAT is made with 4096-byte
  // sectors to match.
  const Row rows[] = {{256, 512, {}}, {65536, 512, {}}, {4096, 4096, {"-S", "4096"}}, {0, 512, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    const std::string img = Image("sized.img");
    media_.Blank(img, "8M");
    media_.Fat(img, 0, 16384, "SIZE.TXT", "sized", row.fatOptions);
    Script script;
    script.sectorSize = row.answer;
    // Declared before the handler and so destroyed after it. The scripted calls dereference the
    // script pointer, which the destructor of this object sets to null, so a handler must not
    // outlive it.
    ScriptedKernel kernel(script);
    auto handler = std::make_shared<Removable>(img);
    rio_dir* opened = nullptr;
    const Common::Error error = handler->OpenDirectory(u"/", opened);
    std::unique_ptr<rio_dir> root(opened);
    EXPECT_EQ(handler->GetSectorSize(), row.taken);
    ASSERT_FALSE(error.Failed()) << Narrow(error.Text().c_str());
    EXPECT_EQ(Names(*root), std::set<std::string>{"SIZE.TXT"});
    // The last sector depends on the size taken: 8 MiB / 512 - 1 = 16383, and 8 MiB / 4096 - 1 =
    // 2047.
    EXPECT_EQ(handler->GetMaxAbsSector(), 8u * 1024 * 1024 / row.taken - 1) << "the node told its length";
    unlink(img.c_str());
  }
}

TEST_F(DriveHandlers, AChangedMediumAnswersNotReadyOnceThenReopens) {
  const std::string img = Image("changing.img");
  media_.Blank(img, "4M");
  media_.Fat(img, 0, 8192, "FIRST.TXT", "first");
  Script script;
  ScriptedKernel kernel(script);
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  const int first = handler->Descriptor();

  // The script reports one change and then none. The second read below is therefore refused
  // because the node is closed, not because another change was seen.
  script.mediaChanges = 1;
  std::vector<uint8_t> sector(512);
  EXPECT_EQ(handler->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), Common::kErrNotReady);
  EXPECT_EQ(handler->Descriptor(), -1) << "the change closed the node";
  EXPECT_EQ(handler->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), Common::kErrNotReady);

  // The old medium's directory still holds its file system.
  rio_dir* again = nullptr;
  // Reopening is refused for as long as `root` lives, since its file system belongs to the medium
  // that was taken out. Letting it go is what allows the open further down to succeed.
  EXPECT_EQ(handler->OpenDirectory(u"/", again).Code(), Common::kErrFileLock);
  EXPECT_EQ(again, nullptr);
  root.reset();

  media_.Fat(img, 0, 8192, "SECOND.TXT", "second");
  ASSERT_FALSE(handler->OpenDirectory(u"/", again).Failed());
  std::unique_ptr<rio_dir> second(again);
  EXPECT_NE(handler->Descriptor(), -1);
  EXPECT_EQ(Names(*second), std::set<std::string>{"SECOND.TXT"}) << "the new medium was probed";
  (void)first;
}

TEST_F(DriveHandlers, AWriteProtectedMediumRefusesWritesAndKeepsReading) {
  const std::string img = Image("protected.img");
  media_.Blank(img, "4M");
  media_.Fat(img, 0, 8192, "KEPT.TXT", "kept");
  const std::string before = TestSupport::FileSha256(img);
  Script script;
  // The scripted open fails with EROFS for O_RDWR alone, so the directory still opens and it is
  // the write that meets the refusal.
  script.readOnlyMedium = true;
  ScriptedKernel kernel(script);
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  const int readOnly = handler->Descriptor();
  std::vector<uint8_t> sector(512, 0x5A);
  EXPECT_EQ(handler->IoOp(Fdisk::DiskOp::Write, 100, sector.data(), 1).Code(), Common::kErrReadOnly);
  // The refused write must leave the read-only descriptor in place; the read after it depends on
  // that.
  EXPECT_EQ(handler->Descriptor(), readOnly);
  EXPECT_FALSE(handler->OpenedForWriting());
  EXPECT_FALSE(handler->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed());
  EXPECT_EQ(TestSupport::FileSha256(img), before);
}

TEST_F(DriveHandlers, TransfersMoveThroughUnalignedBuffersAndReachTheImage) {
  const std::string img = Image("unaligned.img");
  media_.Blank(img, "4M");
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  handler->OpenDirectory(u"/", opened);
  ASSERT_NE(handler->Descriptor(), -1);
  // 3 MiB through a buffer one byte off the alignment: more than one
  // bounce of the aligned buffer.
  std::vector<uint8_t> data(3 * 1024 * 1024 + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Write, 2, data.data() + 1, 6144).Failed());
  // Sent before the image file is read by its path further down, where the written bytes are
  // expected from byte 1024, that is sector 2.
  ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
  std::vector<uint8_t> back(data.size(), 0);
  ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Read, 2, back.data() + 1, 6144).Failed());
  EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), back.begin() + 1));
  const std::string bytes = TestSupport::FileBytes(img);
  EXPECT_EQ(std::memcmp(bytes.data() + 1024, data.data() + 1, data.size() - 1), 0);
  EXPECT_EQ(handler->IoOp(Fdisk::DiskOp::Release, 0, nullptr, 0).Code(), Common::kErrNotSupported);
}

// The reads the node sees while one request is served: their ranges, how
// many were in flight at once and how many came back. Each read waits
// (bounded) for a second one to come, so that reads sent one at a time show
// as one in flight, unless `pairUp` is off.
struct InFlight {
  // Guards all the fields below, since reads may arrive on several threads. `now` counts reads
  // that have entered and not come back, `most` is its highest value, and `done` counts those that
  // came back.
  std::mutex mutex;
  std::condition_variable arrived;
  bool recording = false, pairUp = true;
  int now = 0, most = 0, done = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, bytes
};

// The kernel-call table holds plain function pointers with no context argument, so InFlightPread
// can reach its record only through a static object.
InFlight& TheInFlight() {
  static InFlight flight;
  return flight;
}

ssize_t InFlightPread(int fd, void* buffer, size_t count, off_t offset) {
  InFlight& f = TheInFlight();
  {
    // The lock is held for the bookkeeping and dropped before the real pread. Held across the
    // transfer, it would force the reads into single file and hide what is being measured.
    std::unique_lock<std::mutex> hold(f.mutex);
    if (f.recording) {
      f.reads.emplace_back(static_cast<uint64_t>(offset), count);
      f.most = std::max(f.most, ++f.now);
      f.arrived.notify_all();
      // wait_for gives up the mutex while it waits, which lets a second read enter and raise `now`
      // to 2. A read with no partner goes on after two seconds.
      if (f.pairUp) f.arrived.wait_for(hold, std::chrono::seconds(2), [&] { return f.now >= 2; });
    }
  }
  const ssize_t got = Mount::DefaultKernelCalls().pread(fd, buffer, count, offset);
  std::lock_guard<std::mutex> hold(f.mutex);
  if (f.recording) {
    --f.now;
    ++f.done;
  }
  f.arrived.notify_all();
  return got;
}

TEST_F(DriveHandlers, LongReadsGoToTheNodeAsPiecesInFlightStraightIntoTheBuffer) {
  const std::string img = Image("pieces.img");
  media_.Blank(img, "16M");
  std::string data(9u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 511);
  // A FAT volume holding one file in one run (mkfs.fat then mcopy), its
  // bytes found in the image.
  media_.Fat(img, 0, 32768, "RUN.BIN", data, {"-F", "16", "-s", "1"});
  const std::string bytes = TestSupport::FileBytes(img);
  // Finds where the file starts in the image by its first 4096 bytes. Comparing all 9 MiB from
  // here later works because the clusters lie one after another.
  const size_t fileAt = bytes.find(data.substr(0, 4096));
  ASSERT_NE(fileAt, std::string::npos);
  Mount::ScopedKernelCalls saved;
  Mount::Kernel().pread = &InFlightPread;
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  std::unique_ptr<ri_file> file(root->OpenFile(u"RUN.BIN", false));
  ASSERT_TRUE(file);
  void* raw = nullptr;
  // Aligned to 4096 so that direct transfers can go straight into it without a bounce buffer.
  // Memory from posix_memalign must go back through free, hence the deleter.
  ASSERT_EQ(posix_memalign(&raw, 4096, data.size()), 0);
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
  const struct {
    const char* name;
    uint64_t offset, bytes;  // of the image, the range the node must be asked
    std::function<bool()> read;
  } cases[] = {
      {"4 MiB of the node", 8 * 512, 4u << 20,
       [&] { return !handler->IoOp(Fdisk::DiskOp::Read, 8, buffer.get(), (4u << 20) / 512).Failed(); }},
      {"1 MiB of the node", 40 * 512, 1u << 20,
       [&] { return !handler->IoOp(Fdisk::DiskOp::Read, 40, buffer.get(), (1u << 20) / 512).Failed(); }},
      // 9 MiB of the file: over 70 FAT sectors' worth of clusters, sent as
      // one run.
      {"the whole file in one read", fileAt, data.size(), [&] {
         uint32_t got = 0;
         file->Read(buffer.get(), static_cast<uint32_t>(data.size()), got);
         return !file->HasError() && got == data.size();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InFlight& f = TheInFlight();
    {
      std::lock_guard<std::mutex> hold(f.mutex);
      f.reads.clear();
      f.most = f.now = f.done = 0;
      f.recording = true;
    }
    const bool read = c.read();
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    int most = 0;
    {
      std::lock_guard<std::mutex> hold(f.mutex);
      // Recording stops before anything is asserted, so a failed read cannot leave it switched on
      // for the cases and tests that follow.
      f.recording = false;
      reads = f.reads;
      most = f.most;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(std::memcmp(buffer.get(), bytes.data() + c.offset, c.bytes), 0);
    EXPECT_GE(most, 2) << "one read at a time";
    // The range asked in pieces of at most a MiB, each byte once.
    std::sort(reads.begin(), reads.end());
    uint64_t at = c.offset;
    for (const auto& [offset, size] : reads) {
      if (offset + size <= c.offset || offset >= c.offset + c.bytes) continue;  // the tables
      // Pieces arrive in no fixed order, so after sorting each must start where the one before it
      // ended. A gap or an overlap fails here, and a missing tail fails the check after the loop.
      EXPECT_EQ(offset, at);
      EXPECT_LE(size, 1u << 20);
      at = offset + size;
    }
    EXPECT_EQ(at, c.offset + c.bytes);
  }
}

// Long reads one after another: the second has the run after it read
// ahead, and the third is then served from it, with no read of its own.
// A write in between is what the third gives; a medium taken away or a
// handler let go while the run is in flight waits for it (ASan sees any
// use of what was freed).
TEST_F(DriveHandlers, AReadFollowingTheOneBeforeHasTheNextRunReadAhead) {
  // In sectors the three reads start at 8, 8200 and 16392, as one run is 4 MiB / 512 = 8192
  // sectors. `third` is thus byte 4096 + 8388608 = 8392704, and its run ends well inside the 24
  // MiB image.
  constexpr uint64_t kRun = 4u << 20, kSector = 512, kFirst = 8;  // sectors
  const std::string img = Image("ahead.img");
  std::string bytes(24u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 11 + i / 4093);
  Media::Write(img, bytes);
  const uint64_t third = kFirst * kSector + 2 * kRun;  // the byte the third read starts at
  enum class Between { kNothing, kWrite, kRemoval, kRelease };
  const struct {
    const char* name;
    Between between;
  } cases[] = {
      {"served from the run read ahead", Between::kNothing},
      {"a write into the run read ahead", Between::kWrite},
      {"the medium taken away", Between::kRemoval},
      {"the handler let go", Between::kRelease},
  };
  void* raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, kRun), 0);
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
  const std::string written(kSector, '\x5A');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, as the write case changes a sector of the image.
    Media::Write(img, bytes);
    std::string expected = bytes.substr(third, kRun);
    Mount::ScopedKernelCalls saved;
    Mount::Kernel().pread = &InFlightPread;
    auto handler = std::make_shared<Removable>(img);
    rio_dir* opened = nullptr;
    handler->OpenDirectory(u"/", opened);
    ASSERT_EQ(opened, nullptr) << "no file system on the pattern";
    ASSERT_NE(handler->Descriptor(), -1);
    InFlight& a = TheInFlight();
    {
      std::lock_guard<std::mutex> hold(a.mutex);
      a.reads.clear();
      a.done = a.now = a.most = 0;
      // Reads are not held back for a partner here. This test looks at which ranges are read and
      // whether they came back, not at how many overlap.
      a.pairUp = false;
      a.recording = true;
    }
    for (uint64_t i = 0; i < 2; ++i) {
      ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Read, kFirst + i * kRun / kSector, buffer.get(), kRun / kSector).Failed());
      EXPECT_EQ(std::memcmp(buffer.get(), bytes.data() + kFirst * kSector + i * kRun, kRun), 0);
    }
    size_t before = 0;
    {
      // The third run asked of the node before anyone asks for it, and
      // come back (bounded: a minute).
      std::unique_lock<std::mutex> hold(a.mutex);
      // True once the pieces that start inside the third run add up to exactly 4 MiB and every
      // recorded read has returned.
      const auto begun = [&] {
        uint64_t covered = 0;
        for (const auto& [offset, size] : a.reads)
          if (offset >= third && offset < third + kRun) covered += size;
        return covered == kRun && a.done == static_cast<int>(a.reads.size());
      };
      // The removal and release cases skip this wait on purpose, so that the run may still be in
      // flight when the medium or the handler goes.
      if (c.between != Between::kRemoval && c.between != Between::kRelease)
        EXPECT_TRUE(a.arrived.wait_for(hold, std::chrono::minutes(1), begun)) << "nothing read ahead";
      // Splits the record: reads from this index on were made after the run was read ahead.
      before = a.reads.size();
    }
    if (c.between == Between::kWrite) {
      ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Write, third / kSector + 5, const_cast<char*>(written.data()), 1).Failed());
      // The same sector in the expected bytes: the write goes to sector 5 of the third run, which
      // is byte 2560 of it.
      expected.replace(5 * kSector, kSector, written);
    }
    if (c.between == Between::kRemoval) {
      handler->MarkRemoved();
      // The run was in flight: its pieces are all back now, and any read
      // after this one is the third read's own.
      std::lock_guard<std::mutex> hold(a.mutex);
      EXPECT_EQ(a.done, static_cast<int>(a.reads.size())) << "a read still in flight after the medium went";
      // Taken again because more pieces may have been recorded between the first count and the
      // removal.
      before = a.reads.size();
    }
    if (c.between == Between::kRelease) {
      handler.reset();
      std::lock_guard<std::mutex> hold(a.mutex);
      // The `continue` below skips the place where the other cases restore these flags, so they
      // are put back here.
      a.recording = false;
      a.pairUp = true;
      EXPECT_EQ(a.done, static_cast<int>(a.reads.size())) << "a read still in flight after its handler went";
      continue;
    }
    const Common::Error third3 = handler->IoOp(Fdisk::DiskOp::Read, third / kSector, buffer.get(), kRun / kSector);
    std::vector<std::pair<uint64_t, uint64_t>> after;
    {
      std::lock_guard<std::mutex> hold(a.mutex);
      a.recording = false;
      a.pairUp = true;
      after.assign(a.reads.begin() + static_cast<std::ptrdiff_t>(before), a.reads.end());
    }
    uint64_t readAgain = 0;
    // Counts whatever overlaps the third run. A read ahead of the run after it starts at third +
    // kRun or later and is left out.
    for (const auto& [offset, size] : after)
      if (offset < third + kRun && offset + size > third) readAgain += size;
    switch (c.between) {
      case Between::kNothing:
        ASSERT_FALSE(third3.Failed());
        EXPECT_EQ(std::memcmp(buffer.get(), expected.data(), kRun), 0);
        EXPECT_EQ(readAgain, 0u) << "the run read ahead was read again";
        break;
      case Between::kWrite:
        ASSERT_FALSE(third3.Failed());
        EXPECT_EQ(std::memcmp(buffer.get(), expected.data(), kRun), 0) << "the bytes from before the write";
        // One written sector makes the whole run be read again, all 4 MiB and not just the piece
        // that holds it.
        EXPECT_EQ(readAgain, kRun);
        break;
      // Reached by the removal case alone, as the release case has already moved on. The bytes
      // read ahead must not be handed out once the medium is gone.
      default:
        EXPECT_EQ(third3.Code(), Common::kErrNotReady);
        EXPECT_EQ(readAgain, 0u);
    }
  }
}

TEST_F(DriveHandlers, TransfersOverAGibibyteAreSplit) {
  // Address space only: the scripted transfers touch no byte of it.
  constexpr size_t kBytes = (size_t(1) << 30) + 4096;
  // PROT_NONE makes any access to the buffer fault, so a copy through a bounce buffer would crash
  // the test. The address mmap returns is page-aligned, which makes such a copy unnecessary.
  void* reserved = mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "no address space for a 1 GiB buffer here";
  const std::string img = Image("large.img");
  media_.Blank(img, "2G");
  Script script;
  ScriptedKernel kernel(script);
  auto handler = std::make_shared<Removable>(img);
  rio_dir* opened = nullptr;
  handler->OpenDirectory(u"/", opened);
  ASSERT_NE(handler->Descriptor(), -1);
  // Switched on after the open, because the probe needs real reads. From here the scripted calls
  // report the full count as moved, so a request of 2097160 sectors shows as 1 GiB followed by
  // 4096 bytes.
  script.countTransfers = true;
  for (Fdisk::DiskOp op : {Fdisk::DiskOp::Read, Fdisk::DiskOp::Write}) {
    script.transfers.clear();
    EXPECT_FALSE(handler->IoOp(op, 8, reserved, kBytes / 512).Failed());
    EXPECT_EQ(script.transfers, (std::vector<size_t>{size_t(1) << 30, 4096}));
  }
  munmap(reserved, kBytes);
}

// The boot sector of a floppy: sectors per track, heads, totals.
std::vector<uint8_t> BootSector(uint16_t sectors, uint16_t heads, uint16_t small, uint32_t large) {
  std::vector<uint8_t> s(512, 0);
  s[0x13] = small & 0xFF;
  s[0x14] = small >> 8;
  s[0x18] = sectors & 0xFF;
  s[0x19] = sectors >> 8;
  s[0x1A] = heads & 0xFF;
  s[0x1B] = heads >> 8;
  for (int i = 0; i < 4; ++i) s[0x20 + i] = static_cast<uint8_t>(large >> (8 * i));
  return s;
}

TEST_F(DriveHandlers, TheFloppyDriveTakesTheDeclaredGeometryOnlyWhenItDiffers) {
  // The drive's setting before each row: 9 sectors * 2 heads * 80 tracks = 1440 sectors. The rate
  // is there to show that it comes back unchanged in the request.
  struct floppy_struct drive {};
  drive.size = 1440;
  drive.sect = 9;
  drive.head = 2;
  drive.track = 80;
  drive.rate = 0x2A;
  struct Row {
    const char* name;
    std::vector<uint8_t> boot;
    bool sent;
    uint32_t size, sect, head, track;
  };
  // The boot sector has no track count, so it has to come from the total: 2880 / (18 * 2) = 80.
  // The large total counts when the small one is zero. The last four rows must send nothing,
  // because the geometry equals the drive's or is not acceptable.
  const Row rows[] = {
      {"a 1.44 MB medium in a 720 KB setting", BootSector(18, 2, 2880, 0), true, 2880, 18, 2, 80},
      {"the total from the large field", BootSector(18, 2, 0, 2880), true, 2880, 18, 2, 80},
      {"the drive's own geometry", BootSector(9, 2, 1440, 0), false, 0, 0, 0, 0},
      {"no total at all", BootSector(18, 2, 0, 0), false, 0, 0, 0, 0},
      {"three heads", BootSector(18, 3, 2880, 0), false, 0, 0, 0, 0},
      {"64 sectors per track", BootSector(64, 2, 2880, 0), false, 0, 0, 0, 0},
  };
  const std::string img = Image("floppy.img");
  media_.Blank(img, "1440K");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script;
    script.floppyKnown = true;
    script.floppy = drive;
    ScriptedKernel kernel(script);
    auto handler = std::make_shared<Floppy>(img);
    rio_dir* opened = nullptr;
    handler->OpenDirectory(u"/", opened);
    // The medium is blank, so this is normally null, and deleting null does nothing.
    delete opened;
    // Drops whatever the open itself sent, so the count below belongs to the direct call alone.
    script.sent.clear();
    handler->ApplyDeclaredGeometry(row.boot.data(), row.boot.size());
    ASSERT_EQ(script.sent.size(), row.sent ? 1u : 0u);
    if (!row.sent) continue;
    const struct floppy_struct& sent = script.sent[0];
    EXPECT_EQ(sent.size, row.size);
    EXPECT_EQ(sent.sect, row.sect);
    EXPECT_EQ(sent.head, row.head);
    EXPECT_EQ(sent.track, row.track);
    EXPECT_EQ(sent.rate, drive.rate) << "the other fields stay the drive's";
  }
}

TEST_F(DriveHandlers, AFloppyMountSwitchesTheDriveToItsFormat) {
  const std::string img = Image("floppy.img");
  media_.Blank(img, "1440K");
  // "-g 2/18" writes 2 heads and 18 sectors per track into the boot sector. The scripted drive is
  // set to 9 sectors, so the mount has a difference to act on.
  media_.Fat(img, 0, 2880, "DISK.TXT", "a floppy", {"-f", "2", "-g", "2/18"});
  Script script;
  script.floppyKnown = true;
  script.floppy.size = 1440;
  script.floppy.sect = 9;
  script.floppy.head = 2;
  script.floppy.track = 80;
  ScriptedKernel kernel(script);
  auto handler = std::make_shared<Floppy>(img);
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  EXPECT_EQ(Names(*root), std::set<std::string>{"DISK.TXT"});
  EXPECT_EQ(handler->GetDriveKind(), 129u);
  // Exactly one request for the whole mount.
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_EQ(script.sent[0].size, 2880u);
  EXPECT_EQ(script.sent[0].track, 80u);
  EXPECT_EQ(script.opens.back(), img) << "the geometry goes to the floppy's own node";

  // A changed disk shows on the drive's poll.
  script.diskChanges = 1;
  EXPECT_TRUE(handler->MediaChanged());
  EXPECT_FALSE(handler->MediaChanged());
}

}  // namespace DriveHandlersTest
