// The drivers' block cache over image files whose request logs count every
// device call.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using TestFakes::DriverPtr;
using TestFakes::TestDriver;
using TestSupport::FileSimpleDisk;

constexpr uint32_t kSector = 512;
// Blocks of 64 sectors: about 126 of them fill the budget.
constexpr uint64_t kBlock = 64;
constexpr uint32_t kAccounted = (kBlock + 1) * kSector + 35;

std::string MakeImage(const TestSupport::TempDir& dir, const std::string& name, uint64_t sectors) {
  const std::string path = dir / name;
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(sectors * kSector)) != 0) throw std::runtime_error("image");
  close(fd);
  return path;
}

std::vector<uint8_t> ReadImage(const std::string& path, uint64_t sector, uint64_t count) {
  std::vector<uint8_t> out(count * kSector);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(sector * kSector));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void Fill(FileSystemDriver::BlockRef& b, uint8_t value) {
  std::memset(b.Data(), value, b.Count() * kSector);
}

uint32_t CodeOf(const std::function<void()>& call, uint32_t* inner = nullptr) {
  try {
    call();
  } catch (const Common::Error& e) {
    if (inner) *inner = e.Reason().Code();
    return e.Code();
  }
  return 0;
}

// A unique key per test so that caches of other tests never mix in.
uint32_t FreshKey() {
  static uint32_t next = 0x7800;
  return ++next;
}

class BlockCache : public ::testing::Test {
 protected:
  void SetUp() override {
    image = MakeImage(dir, "volume.img", 64 * 1024);
    disk.reset(new FileSimpleDisk(image, TestSupport::ScratchDisk(kSector)));
    key = FreshKey();
    driver.reset(new TestDriver(disk.get(), 0, 64 * 1024, key));
  }

  TestSupport::TempDir dir{"fsd-cache"};
  std::string image;
  std::unique_ptr<FileSimpleDisk> disk;
  uint32_t key = 0;
  DriverPtr driver;
};

TEST_F(BlockCache, UseCountsAndLeastRecentlyUsedPlace) {
  FileSystemDriver::BlockRef a = driver->GetBlock(0, 8, false);
  FileSystemDriver::BlockRef again = driver->GetBlock(0, 8, false);
  EXPECT_EQ(a.Data(), again.Data());
  EXPECT_EQ(TestFakes::CountRequests(*disk, DiskOp::Read), 1u) << "a hit reads nothing";
  uint32_t uses = 0;
  again.Reset();
  ASSERT_TRUE(driver->IsCached(0, nullptr, &uses));
  EXPECT_EQ(uses, 1u);
  a.Reset();
  ASSERT_TRUE(driver->IsCached(0, nullptr, &uses));
  EXPECT_EQ(uses, 0u);
  EXPECT_EQ(driver->Cache()->Bytes(), (8 + 1) * kSector + 35);
  // The block data sits on a sector boundary, so the device can read into it.
  FileSystemDriver::BlockRef b = driver->GetBlock(8, 3, false);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % kSector, 0u);
}

TEST_F(BlockCache, AnotherCountUnderACachedFirstSectorIsRefused) {
  FileSystemDriver::BlockRef a = driver->GetBlock(16, 8, false);
  EXPECT_EQ(CodeOf([&] { (void)driver->GetBlock(16, 16, false); }), Common::kErrFileCorrupted);
  // Moving a block onto a cached one: an unused one goes, a used one refuses.
  FileSystemDriver::BlockRef b = driver->GetBlock(32, 8, false);
  { FileSystemDriver::BlockRef c = driver->GetBlock(48, 8, false); }
  driver->MarkBlockDirty(&b, 48);
  EXPECT_FALSE(driver->IsCached(32));
  bool dirty = false;
  ASSERT_TRUE(driver->IsCached(48, &dirty));
  EXPECT_TRUE(dirty);
  EXPECT_EQ(CodeOf([&] { driver->MarkBlockDirty(&b, 16); }), Common::kErrFileCorrupted);
  EXPECT_TRUE(driver->IsCached(16));
}

TEST_F(BlockCache, CachedDataWinsOverTheDevice) {
  std::vector<uint8_t> pattern(16 * kSector, 0x11);
  driver->WriteBlocks(pattern.data(), 0, 16);  // nothing cached: straight to the device
  FileSystemDriver::BlockRef mid = driver->GetBlock(4, 4, false);
  Fill(mid, 0x22);
  driver->MarkBlockDirty(&mid, 4);
  alignas(4096) static uint8_t buffer[16 * kSector];
  driver->ReadSectors(buffer, 0, 16);
  for (uint64_t s = 0; s < 16; ++s)
    EXPECT_EQ(buffer[s * kSector], s >= 4 && s < 8 ? 0x22 : 0x11) << "sector " << s;
  // An unaligned buffer through the block-sized path gives the same.
  std::vector<uint8_t> odd(6 * kSector + 1);
  driver->ReadBlocks(odd.data() + 1, 2, 6, 4, 0);
  for (uint64_t s = 0; s < 6; ++s) EXPECT_EQ(odd[1 + s * kSector], s + 2 >= 4 && s + 2 < 8 ? 0x22 : 0x11);
  // Inside one block only: copied from the block at its offset.
  std::fill(odd.begin(), odd.end(), 0);
  driver->ReadBlocks(odd.data() + 1, 5, 2, 4, 0);
  EXPECT_EQ(odd[1], 0x22);
  EXPECT_EQ(odd[1 + kSector], 0x22);
  EXPECT_EQ(CodeOf([&] { driver->ReadBlocks(odd.data() + 1, 5, 2, 3, 0); }), Common::kErrFileCorrupted);
  // A discarded dirty block loses its change; a used one stays.
  EXPECT_EQ(ReadImage(image, 4, 1)[0], 0x11);
  driver->DiscardCachedBlock(4);
  EXPECT_TRUE(driver->IsCached(4));
  mid.Reset();
  driver->DiscardCachedBlock(4);
  EXPECT_FALSE(driver->IsCached(4));
  driver->FlushAll();
  EXPECT_EQ(ReadImage(image, 4, 1)[0], 0x11);
}

TEST_F(BlockCache, WritesIntoCachedBlocksWaitForTheSync) {
  FileSystemDriver::BlockRef b = driver->GetBlock(100, 8, false);
  std::vector<uint8_t> data(20 * kSector, 0x5A);
  driver->WriteBlocks(data.data(), 96, 20);
  EXPECT_EQ(ReadImage(image, 96, 1)[0], 0x5A) << "uncached sectors go straight through";
  EXPECT_EQ(ReadImage(image, 101, 1)[0], 0) << "cached ones wait";
  driver->FlushAll();
  EXPECT_EQ(ReadImage(image, 101, 1)[0], 0x5A);
  EXPECT_EQ(driver->openFileFlushes, 1);
  bool dirty = true;
  ASSERT_TRUE(driver->IsCached(100, &dirty));
  EXPECT_FALSE(dirty);
}

TEST(BlockCacheDevice, WriteProtectedDeviceRefusesTheFirstWriteAndKeepsTheCache) {
  TestSupport::TempDir dir("fsd-ro");
  const std::string image = MakeImage(dir, "ro.img", 4096);
  {
    FileSimpleDisk rw(image, TestSupport::ScratchDisk(kSector));
    std::vector<uint8_t> old(8 * kSector, 0x33);
    ASSERT_FALSE(rw.IoOp(DiskOp::Write, 8, old.data(), 8).Failed());
  }
  FileSimpleDisk ro(image, kSector, false);
  DriverPtr d(new TestDriver(&ro, 0, 4096, FreshKey()));
  FileSystemDriver::BlockRef b = d->GetBlock(8, 8, false);
  std::vector<uint8_t> data(2 * kSector, 0x44);
  EXPECT_EQ(CodeOf([&] { d->WriteBlocks(data.data(), 9, 2); }), Common::kErrReadOnly);
  bool dirty = true;
  ASSERT_TRUE(d->IsCached(8, &dirty));
  EXPECT_FALSE(dirty);
  EXPECT_EQ(b.Data()[kSector], 0x33) << "nothing copied into the block";
  EXPECT_EQ(CodeOf([&] { d->WriteBlocks(data.data(), 100, 2); }), Common::kErrFileWrite);
  EXPECT_EQ(CodeOf([&] { d->FlushAll(); }), 0u);
}

TEST_F(BlockCache, ClassesAreWrittenInOrderWithAFlushBetweenAndAfter) {
  // Dirty in classes 2, 0, 1, 0: written class by class, each ascending.
  const struct {
    uint64_t first;
    uint32_t cls;
  } blocks[] = {{10, 2}, {40, 0}, {20, 1}, {30, 0}};
  std::vector<FileSystemDriver::BlockRef> refs;
  for (const auto& b : blocks) {
    refs.push_back(driver->GetBlock(b.first, 2, true));
    Fill(refs.back(), 0x60);
    driver->MarkBlockDirty(&refs.back(), b.first, b.cls);
  }
  disk->ClearRequests();
  driver->FlushAll();
  std::vector<std::string> seen;
  for (const auto& r : disk->Requests())
    seen.push_back(r.op == DiskOp::Flush ? "F" : r.op == DiskOp::Write ? "W" + std::to_string(r.first) : "?");
  const std::vector<std::string> expected{"W30", "W40", "F", "W20", "F", "W10", "F"};
  EXPECT_EQ(seen, expected);
  disk->ClearRequests();
  driver->FlushAll();
  EXPECT_TRUE(disk->Requests().empty()) << "nothing dirty, nothing written since the last flush";
}

TEST_F(BlockCache, AFailingFlushOrWriteKeepsBlocksDirtyAndLaterClassesWait) {
  const struct {
    const char* name;
    bool failWrite;  // else the flush fails
    uint64_t at;
  } cases[] = {{"write", true, 0}, {"flush", false, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSystemDriver::BlockRef a = driver->GetBlock(c.at + 200, 2, true);
    FileSystemDriver::BlockRef b = driver->GetBlock(c.at + 210, 2, true);
    FileSystemDriver::BlockRef later = driver->GetBlock(c.at + 220, 2, true);
    Fill(a, 1);
    Fill(b, 2);
    Fill(later, 3);
    driver->MarkBlockDirty(&a, c.at + 200, 0);
    driver->MarkBlockDirty(&b, c.at + 210, 0);
    driver->MarkBlockDirty(&later, c.at + 220, 1);
    if (c.failWrite) {
      disk->FailSector(c.at + 200, 1);
    } else {
      disk->FailFlushes(1);
    }
    uint32_t inner = 0;
    EXPECT_EQ(CodeOf([&] { driver->FlushAll(); }, &inner), Common::kErrFileWrite);
    EXPECT_EQ(inner, FileSimpleDisk::kInjectedFailure);
    bool dirty = false;
    ASSERT_TRUE(driver->IsCached(c.at + 200, &dirty));
    EXPECT_TRUE(dirty);
    ASSERT_TRUE(driver->IsCached(c.at + 220, &dirty));
    EXPECT_TRUE(dirty) << "a later class never lands before an earlier one";
    EXPECT_EQ(ReadImage(image, c.at + 220, 1)[0], 0);
    if (c.failWrite) {
      EXPECT_EQ(ReadImage(image, c.at + 210, 1)[0], 2) << "the others of the class are written";
    }
    driver->FlushAll();
    for (uint64_t s : {200, 210, 220}) {
      ASSERT_TRUE(driver->IsCached(c.at + s, &dirty));
      EXPECT_FALSE(dirty);
    }
    EXPECT_EQ(ReadImage(image, c.at + 200, 1)[0], 1);
    EXPECT_EQ(ReadImage(image, c.at + 220, 1)[0], 3);
  }
}

TEST_F(BlockCache, BudgetEvictsOldestFirstWritingDirtyBlocksBeforeTheyGo) {
  // Two drivers on one key share the budget; a third on another key does not.
  FileSimpleDisk other(image, TestSupport::ScratchDisk(kSector));
  DriverPtr second(new TestDriver(&other, 32 * 1024, 32 * 1024, key));
  DriverPtr elsewhere(new TestDriver(&other, 0, 32 * 1024, FreshKey()));
  ASSERT_EQ(second->Cache(), driver->Cache());
  ASSERT_NE(elsewhere->Cache(), driver->Cache());
  const uint64_t fits = FileSystemDriver::kCacheBudget / kAccounted;
  // The first driver's blocks are the oldest; its first one is dirty.
  for (uint64_t i = 0; i < fits / 2; ++i) {
    FileSystemDriver::BlockRef b = driver->GetBlock(i * kBlock, kBlock, true);
    Fill(b, 0x70);
    if (i == 0) driver->MarkBlockDirty(&b, 0);
  }
  for (uint64_t i = 0; i < fits - fits / 2; ++i) (void)second->GetBlock(i * kBlock, kBlock, false);
  { FileSystemDriver::BlockRef b = elsewhere->GetBlock(0, kBlock, false); }
  EXPECT_LE(driver->Cache()->Bytes(), FileSystemDriver::kCacheBudget);
  EXPECT_TRUE(driver->IsCached(0));
  // One more crosses the budget: the oldest go, the dirty one written first.
  (void)second->GetBlock(fits * kBlock, kBlock, false);
  EXPECT_LE(driver->Cache()->Bytes(), FileSystemDriver::kCacheBudget);
  EXPECT_FALSE(driver->IsCached(0));
  EXPECT_TRUE(driver->IsCached(kBlock * 2));
  EXPECT_EQ(ReadImage(image, 0, 1)[0], 0x70);
  EXPECT_TRUE(elsewhere->IsCached(0)) << "another key keeps its own budget";
  // With everything in use above the budget, a new block evicts nothing and
  // a released clean one goes at once.
  std::vector<FileSystemDriver::BlockRef> held;
  for (uint64_t i = 0; driver->Cache()->Bytes() <= FileSystemDriver::kCacheBudget; ++i)
    held.push_back(driver->GetBlock((1000 + i) * kBlock, kBlock, true));
  const uint32_t over = driver->Cache()->Bytes();
  held.push_back(driver->GetBlock(2000 * kBlock, kBlock, true));
  EXPECT_EQ(driver->Cache()->Bytes(), over + kAccounted);
  held.back().Reset();
  EXPECT_FALSE(driver->IsCached(2000 * kBlock));
  EXPECT_EQ(driver->Cache()->Bytes(), over);
}

TEST_F(BlockCache, WriteFailingInEvictionOrLastReleaseKeepsTheBlockAndTheNextFlushReportsIt) {
  const uint64_t fits = FileSystemDriver::kCacheBudget / kAccounted;
  enum class Where { kEviction, kLastRelease };
  for (Where where : {Where::kEviction, Where::kLastRelease}) {
    SCOPED_TRACE(where == Where::kEviction ? "eviction" : "last release");
    const uint64_t base = where == Where::kEviction ? 0 : 20000;
    std::vector<FileSystemDriver::BlockRef> held;
    {
      FileSystemDriver::BlockRef dirty = driver->GetBlock(base, kBlock, true);
      Fill(dirty, 0x7E);
      driver->MarkBlockDirty(&dirty, base);
      disk->FailSector(base, 2);
      if (where == Where::kEviction) {
        dirty.Reset();
        for (uint64_t i = 1; i <= fits + 1; ++i) (void)driver->GetBlock(base + i * kBlock, kBlock, true);
      } else {
        for (uint64_t i = 1; driver->Cache()->Bytes() <= FileSystemDriver::kCacheBudget; ++i)
          held.push_back(driver->GetBlock(base + i * kBlock, kBlock, true));
      }
    }  // the last release, over the budget, runs a sync that fails
    bool dirty = false;
    ASSERT_TRUE(driver->IsCached(base, &dirty));
    EXPECT_TRUE(dirty);
    held.clear();
    uint32_t inner = 0;
    EXPECT_EQ(CodeOf([&] { driver->FlushAll(); }, &inner), Common::kErrFileWrite);
    EXPECT_NE(inner, 0u);
    EXPECT_EQ(CodeOf([&] { driver->FlushAll(); }), 0u);
    EXPECT_EQ(ReadImage(image, base, 1)[0], 0x7E);
  }
}

TEST_F(BlockCache, DestroyingADriverWithDirtyBlocksNeitherWritesNorThrows) {
  FileSystemDriver::BlockRef b = driver->GetBlock(300, 2, true);
  Fill(b, 0x12);
  driver->MarkBlockDirty(&b, 300);
  b.Reset();
  disk->ClearRequests();
  FileSystemDriver::FileSystemCache* cache = driver->Cache();
  EXPECT_EQ(cache->Count(), 1u);
  driver.reset();
  EXPECT_TRUE(disk->Requests().empty());
  EXPECT_EQ(ReadImage(image, 300, 1)[0], 0);
  DriverPtr fresh(new TestDriver(disk.get(), 0, 64 * 1024, key));
  EXPECT_EQ(fresh->Cache()->Bytes(), 0u) << "the last driver took its cache along";
}

TEST_F(BlockCache, ControlRequests) {
  driver->SetOwnerCookie(0x1234);
  uint32_t gsyp[2] = {0x50595347, 0};
  driver->Control(gsyp);
  EXPECT_EQ(gsyp[1], 0x1234u);
  uint32_t gfst[8] = {0x54534647};
  driver->Control(gfst);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(gfst + 1)), u"TESTFS");
  FileSystemDriver::BlockRef b = driver->GetBlock(5, 1, true);
  Fill(b, 0x99);
  driver->MarkBlockDirty(&b, 5);
  uint32_t dmnt[1] = {0x544E4D44};
  driver->Control(dmnt);
  EXPECT_EQ(ReadImage(image, 5, 1)[0], 0x99);
  uint32_t unknown[1] = {0x58585858};
  EXPECT_EQ(CodeOf([&] { driver->Control(unknown); }), Common::kErrNotSupported);
}

TEST(BlockCacheThreads, TwoDriversOnOneKeyOnTwoThreadsKeepBudgetAndData) {
  TestSupport::TempDir dir("fsd-threads");
  const uint64_t sectors = 2 * 200 * kBlock;
  const std::string image = MakeImage(dir, "shared.img", sectors);
  // A device each: the request log is not shared between threads.
  FileSimpleDisk diskA(image, TestSupport::ScratchDisk(kSector)), diskB(image, kSector, true);
  const uint32_t key = FreshKey();
  DriverPtr drivers[2] = {DriverPtr(new TestDriver(&diskA, 0, sectors / 2, key)),
                          DriverPtr(new TestDriver(&diskB, sectors / 2, sectors / 2, key))};
  auto work = [&](int which) {
    TestDriver& d = *drivers[which];
    Common::MutexGuard object(d.ObjectMutex());
    for (int round = 0; round < 2; ++round)
      for (uint64_t i = 0; i < 200; ++i) {
        FileSystemDriver::BlockRef b = d.GetBlock(i * kBlock, kBlock, round == 0);
        std::memset(b.Data(), static_cast<int>(0x40 + which * 16 + (i % 16)), kSector);
        d.MarkBlockDirty(&b, i * kBlock, static_cast<uint32_t>(i % 3));
      }
    d.FlushAll();
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_LE(drivers[0]->Cache()->Bytes(), FileSystemDriver::kCacheBudget);
  for (int which = 0; which < 2; ++which)
    for (uint64_t i = 0; i < 200; i += 37)
      EXPECT_EQ(ReadImage(image, which * sectors / 2 + i * kBlock, 1)[0], 0x40 + which * 16 + (i % 16));
}

}  // namespace
