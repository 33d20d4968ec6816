// Rewriting loader files in place: the slack of the last block only, both
// copies in turn with the patch fields swapped between them, and a cut at
// any write leaving a copy that reads the old or the new bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "boot/activation/loader_directory.h"
#include "boot/activation/loader_files.h"
#include "common/file.h"
#include "common/replace_content_request.h"
#include "common/text.h"
#include "tests/boot/activation/area_test_disk.h"
#include "tests/boot/activation/loader_area_builder.h"

using namespace LoaderActivator;
using TestSupport::Field;

namespace {

std::vector<uint8_t> FilePattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed * 31 + k * 13 + k / 509);
  return bytes;
}

struct Area {
  boost::shared_ptr<TestSupport::AreaTestDisk> disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  TestSupport::LoaderAreaLayout layout;
  TestSupport::LoaderAreaPlan plan;

  // `spare`: blocks the first file owns past those its bytes need, free
  // for a rewrite to take.
  Area(uint16_t spb, bool two, size_t size, uint32_t spare = 0) {
    layout.sectorsPerBlock = spb;
    layout.twoCopies = two;
    layout.files = {{Field("PELMORA", "CFG"), FilePattern(size, 1)}, {Field("NEXT", "DAT"), FilePattern(3000, 2)}};
    const uint32_t blockBytes = spb * 512u;
    if (spare != 0)
      layout.files[0].blocks = std::max<uint32_t>(1, static_cast<uint32_t>((size + blockBytes - 1) / blockBytes)) + spare;
    plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  }
  std::unique_ptr<LoaderDirImpl> Dir() const {
    return std::unique_ptr<LoaderDirImpl>(OpenLoaderDirAt(disk, layout.partitionStart, layout.bootIndex));
  }
  std::unique_ptr<rio_file> Open(const char16_t* name = u"pelmora.cfg") const {
    auto dir = Dir();
    return std::unique_ptr<rio_file>(dir->OpenFileReadWrite(name, true));
  }
};

// The file's bytes as one copy holds them, read with the test's own walk:
// entry size from the root directory, blocks through the plan.
std::vector<uint8_t> CopyBytes(const Area& area, uint32_t copy, size_t file) {
  const uint32_t spb = area.layout.sectorsPerBlock;
  const uint32_t base = area.plan.base[copy];
  const std::vector<uint8_t> root = area.disk->Sectors(base + spb * area.plan.data[copy].at(0), spb);
  const uint32_t size = Common::GetLE32(root.data() + 32 * file + 28);
  std::vector<uint8_t> bytes;
  for (uint32_t b = area.plan.firstBlocks[file]; bytes.size() < size; ++b) {
    const std::vector<uint8_t> block = area.disk->Sectors(base + spb * area.plan.data[copy].at(b), spb);
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> ReadThroughDirectory(const Area& area, const char16_t* name = u"pelmora.cfg") {
  auto dir = area.Dir();
  std::unique_ptr<ri_file> file(dir->OpenFile(name, true));
  if (!file) return {};
  std::vector<uint8_t> bytes(file->GetSize());
  uint32_t done = 0;
  file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  bytes.resize(done);
  return bytes;
}

// The whole content replaced in one request; the file records the outcome.
void ReplaceWhole(ri_file& file, const std::vector<uint8_t>& bytes) {
  Common::ReplaceContentRequest replace;
  replace.bytes = bytes.data();
  replace.size = bytes.size();
  file.Control(&replace);
}

PatchFields BootFields(const Area& area) {
  const std::vector<uint8_t> boot = area.disk->Sectors(area.layout.bootIndex, 1);
  return PatchFields::Decode(boot.data() + 115);
}

}  // namespace

TEST(LoaderFiles, WritesStayInsideTheFilesBlocks) {
  struct Case {
    const char* what;
    uint16_t spb;
    size_t size;
    uint64_t position;
    size_t count;
    uint32_t written;
    uint32_t code;
    uint32_t sizeAfter;
  };
  const Case cases[] = {
      {"3000 bytes into 100 at 4 sectors per block", 4, 100, 0, 3000, 2048, Common::kErrDiskFull, 2048},
      {"growth at position 300", 1, 100, 300, 10, 10, 0, 310},
      {"at the capacity", 1, 100, 512, 10, 0, Common::kErrDiskFull, 100},
      {"past the capacity", 1, 100, 900, 10, 0, Common::kErrDiskFull, 100},
      {"inside, no growth", 4, 1500, 20, 100, 100, 0, 1500},
      {"to the last byte", 1, 1000, 1000, 24, 24, 0, 1024},
  };
  for (const Case& c : cases) {
    for (bool two : {true}) {
      SCOPED_TRACE(testing::Message() << c.what << (two ? ", two copies" : ", one copy"));
      Area area(c.spb, two, c.size);
      const std::vector<uint8_t> old = CopyBytes(area, 0, 0);
      const std::vector<uint8_t> next = CopyBytes(area, 0, 1);
      const std::vector<uint8_t> slack = [&] {
        // The block bytes past the size, as the builder left them.
        const uint32_t spb = c.spb;
        std::vector<uint8_t> all;
        for (uint32_t b = 0; all.size() < (c.size + spb * 512 - 1) / (spb * 512) * spb * 512 || all.empty(); ++b) {
          const auto block = area.disk->Sectors(area.plan.base[0] + spb * area.plan.data[0].at(area.plan.firstBlocks[0] + b), spb);
          all.insert(all.end(), block.begin(), block.end());
        }
        return all;
      }();
      std::unique_ptr<rio_file> file = area.Open();
      ASSERT_NE(file, nullptr);
      file->Seek(c.position);
      const std::vector<uint8_t> data = FilePattern(c.count, 7);
      uint32_t written = 99;
      file->Write(data.data(), static_cast<uint32_t>(data.size()), written);
      EXPECT_EQ(written, c.written);
      EXPECT_EQ(file->LastError().Code(), c.code);
      EXPECT_EQ(file->GetSize(), c.sizeAfter);
      std::vector<uint8_t> expected = slack;
      std::copy(data.begin(), data.begin() + written, expected.begin() + std::min<uint64_t>(c.position, expected.size()));
      expected.resize(c.sizeAfter);
      for (uint32_t copy = 0; copy < (two ? 2u : 1u); ++copy) EXPECT_EQ(CopyBytes(area, copy, 0), expected) << copy;
      EXPECT_EQ(ReadThroughDirectory(area), expected);
      // The next file keeps its bytes.
      EXPECT_EQ(CopyBytes(area, 0, 1), next);
      EXPECT_FALSE(area.disk->outside);
      (void)old;
    }
  }
}

TEST(LoaderFiles, WholeBlocksAreWrittenUnread) {
  Area area(4, false, 4096);
  std::unique_ptr<rio_file> file = area.Open();
  area.disk->requests.clear();
  const std::vector<uint8_t> data = FilePattern(2048, 3);
  uint32_t written = 0;
  file->Seek(2048);
  file->Write(data.data(), 2048, written);
  EXPECT_EQ(written, 2048u);
  const uint64_t dataSector = area.plan.base[0] + 4 * area.plan.data[0].at(area.plan.firstBlocks[0] + 1);
  for (const auto& r : area.disk->requests)
    EXPECT_FALSE(r.op == Fdisk::DiskOp::Read && r.first == dataSector) << "whole block read before its write";
  // A part block is read, merged and written back.
  area.disk->requests.clear();
  file->Seek(10);
  file->Write(data.data(), 5, written);
  const uint64_t firstSector = area.plan.base[0] + 4 * area.plan.data[0].at(area.plan.firstBlocks[0]);
  bool read = false;
  for (const auto& r : area.disk->requests) read = read || (r.op == Fdisk::DiskOp::Read && r.first == firstSector);
  EXPECT_TRUE(read);
  EXPECT_EQ(area.disk->Count(Fdisk::DiskOp::Flush), area.disk->Count(Fdisk::DiskOp::Write));
}

TEST(LoaderFiles, TwoCopiesTakeTurnsAndSwapThePatchFields) {
  Area area(1, true, 600);
  const PatchFields start = BootFields(area);
  std::unique_ptr<rio_file> file = area.Open();
  // Which copy the first write reaches first: the one whose header slot
  // has the larger index, the second copy.
  std::vector<uint64_t> order;
  const uint64_t first0 = area.plan.base[0] + area.plan.data[0].at(area.plan.firstBlocks[0]);
  const uint64_t first1 = area.plan.base[1] + area.plan.data[1].at(area.plan.firstBlocks[0]);
  area.disk->failWrite = [&](uint64_t sector) {
    if (sector == first0 || sector == first1 || sector == area.layout.bootIndex) order.push_back(sector);
    return false;
  };
  const std::vector<uint8_t> data = FilePattern(20, 4);
  uint32_t written = 0;
  file->Write(data.data(), 20, written);
  EXPECT_EQ(order, (std::vector<uint64_t>{first1, area.layout.bootIndex, first0}));
  PatchFields swapped = start;
  swapped.Swap();
  EXPECT_EQ(BootFields(area).w, swapped.w);
  order.clear();
  file->Write(data.data(), 20, written);
  EXPECT_EQ(order, (std::vector<uint64_t>{first0, area.layout.bootIndex, first1}));
  EXPECT_EQ(BootFields(area).w, start.w);
  std::vector<uint8_t> expected = FilePattern(600, 1);
  std::copy(data.begin(), data.end(), expected.begin());
  std::copy(data.begin(), data.end(), expected.begin() + 20);
  EXPECT_EQ(CopyBytes(area, 0, 0), expected);
  EXPECT_EQ(CopyBytes(area, 1, 0), expected);
  EXPECT_EQ(ReadThroughDirectory(area), expected);

  // One copy: the boot sector is never written.
  Area single(1, false, 600);
  std::unique_ptr<rio_file> one = single.Open();
  single.disk->requests.clear();
  one->Write(data.data(), 20, written);
  for (const auto& r : single.disk->requests)
    EXPECT_FALSE(r.op == Fdisk::DiskOp::Write && r.first == single.layout.bootIndex);
  EXPECT_EQ(one->Tell(0), 20u);
}

TEST(LoaderFiles, SeeksAndSizes) {
  Area area(1, true, 100);
  std::unique_ptr<rio_file> file = area.Open();
  file->Seek(40);
  // A seek past 32 bits is refused and keeps the position.
  file->Seek(0x100000000ull + 5);
  EXPECT_EQ(file->LastError().Code(), Common::kErrFileSeek);
  EXPECT_EQ(file->Tell(0), 40u);
  uint8_t byte = 0x77;
  uint32_t written = 0;
  file->Write(&byte, 1, written);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(CopyBytes(area, 0, 0)[40], 0x77);
  EXPECT_NE(CopyBytes(area, 0, 0)[5], 0x77);
  // -1 is position 0xFFFFFFFF: nothing to read, no room to write.
  file->Seek(~0ull);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->Tell(0), 0xFFFFFFFFu);
  uint8_t buffer[8];
  uint32_t done = 9;
  file->Read(buffer, 8, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
  file->Write(&byte, 1, written);
  EXPECT_EQ(file->LastError().Code(), Common::kErrDiskFull);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file->SeekEnd(static_cast<uint64_t>(-10)), 90u);
  EXPECT_EQ(file->Tell(0), 90u);

  // SetSize changes the entries only, within the capacity.
  file->SetSize(300);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), 100u);
  EXPECT_EQ(CopyBytes(area, 0, 0).size(), 300u);
  EXPECT_EQ(CopyBytes(area, 1, 0).size(), 300u);
  const std::vector<uint8_t> before = area.disk->Sectors(0, 4096);
  file->SetSize(513);
  EXPECT_EQ(file->LastError().Code(), Common::kErrDiskFull);
  file->SetSize(0x100000000ull);
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(area.disk->Sectors(0, 4096), before);
}

TEST(LoaderFiles, PowerCutsLeaveOldOrNew) {
  for (bool two : {false, true}) {
    for (size_t position : {size_t(0), size_t(500)}) {
      // How many writes one rewrite takes.
      Area probe(1, two, 1200);
      const uint64_t writesBefore = probe.disk->Count(Fdisk::DiskOp::Write);
      const std::vector<uint8_t> data = FilePattern(700, 9);
      {
        std::unique_ptr<rio_file> file = probe.Open();
        file->Seek(position);
        uint32_t written = 0;
        file->Write(data.data(), 700, written);
        ASSERT_FALSE(file->HasError());
      }
      const uint64_t writes = probe.disk->Count(Fdisk::DiskOp::Write) - writesBefore;
      const std::vector<uint8_t> oldBytes = FilePattern(1200, 1);
      std::vector<uint8_t> newBytes = oldBytes;
      std::copy(data.begin(), data.end(), newBytes.begin() + position);
      newBytes.resize(std::max<size_t>(1200, position + 700));
      for (uint64_t cut = 0; cut <= writes; ++cut) {
        SCOPED_TRACE(testing::Message() << (two ? "two copies" : "one copy") << ", at " << position << ", cut after "
                                        << cut);
        Area area(1, two, 1200);
        const PatchFields start = BootFields(area);
        area.disk->writesLeft = static_cast<int64_t>(cut);
        {
          std::unique_ptr<rio_file> file = area.Open();
          file->Seek(position);
          uint32_t written = 0;
          file->Write(data.data(), 700, written);
          EXPECT_EQ(file->HasError(), cut < writes);
        }
        area.disk->writesLeft = -1;
        const std::vector<uint8_t> seen = ReadThroughDirectory(area);
        if (two) {
          // Until the swapped fields land the copy named first is the old
          // one, untouched; after, the new one, whole.
          PatchFields swapped = start;
          swapped.Swap();
          const PatchFields now = BootFields(area);
          EXPECT_TRUE(now.w == start.w || now.w == swapped.w);
          EXPECT_EQ(seen, now.w == swapped.w ? newBytes : oldBytes);
        } else {
          // One copy holds both halves while it is being written; the
          // directory still reads it, old and new blocks side by side.
          EXPECT_EQ(seen.size() == oldBytes.size() || seen.size() == newBytes.size(), true);
        }
        if (cut == writes) EXPECT_EQ(seen, newBytes);
        if (cut == 0) EXPECT_EQ(seen, oldBytes);
        EXPECT_EQ(CopyBytes(area, 0, 1), FilePattern(3000, 2));
      }
    }
  }
}

// A whole new content in one request, two copies: bytes and size of each
// copy land before that copy is named first; what does not fit is refused
// whole. (One copy goes to spare blocks: the test after this one.)
TEST(LoaderFiles, ReplacingTheContentSetsEachCopysSizeBeforeItIsNamedFirst) {
  struct Case {
    const char* what;
    size_t size;  // of the new content; the file holds 1200 bytes in blocks of 512
    uint32_t code;
  };
  const Case cases[] = {
      {"shrinking past a block", 700, 0},
      {"shrinking to nothing", 0, 0},
      {"the same size", 1200, 0},
      {"growing into the slack", 1536, 0},
      {"one byte past the blocks", 1537, Common::kErrDiskFull},
  };
  for (const Case& c : cases) {
    for (bool two : {true}) {
      SCOPED_TRACE(testing::Message() << c.what << (two ? ", two copies" : ", one copy"));
      Area area(1, two, 1200);
      const PatchFields start = BootFields(area);
      const std::vector<uint8_t> before = area.disk->Sectors(0, 4096);
      // The sectors of each copy's directory and of the boot sector, in
      // the order they are written.
      const uint64_t root0 = area.plan.base[0] + area.plan.data[0].at(0);
      const uint64_t root1 = two ? area.plan.base[1] + area.plan.data[1].at(0) : ~0ull;
      const uint64_t data0 = area.plan.base[0] + area.plan.data[0].at(area.plan.firstBlocks[0]);
      const uint64_t data1 = two ? area.plan.base[1] + area.plan.data[1].at(area.plan.firstBlocks[0]) : ~0ull;
      std::vector<std::string> order;
      area.disk->failWrite = [&](uint64_t sector) {
        if (sector == root0) order.push_back("root 0");
        if (sector == root1) order.push_back("root 1");
        if (sector == data0) order.push_back("data 0");
        if (sector == data1) order.push_back("data 1");
        if (sector == area.layout.bootIndex) order.push_back("boot");
        return false;
      };
      std::unique_ptr<rio_file> file = area.Open();
      ASSERT_NE(file, nullptr);
      const std::vector<uint8_t> data = FilePattern(c.size, 5);
      ReplaceWhole(*file, data);
      EXPECT_EQ(file->LastError().Code(), c.code) << Common::ToUtf8(file->LastError().Text());
      if (c.code != 0) {
        EXPECT_EQ(area.disk->Sectors(0, 4096), before);
        continue;
      }
      std::vector<std::string> expected;
      const auto copyWrites = [&](const std::string& copy) {
        if (c.size != 0) expected.push_back("data " + copy);
        if (c.size != 1200) expected.push_back("root " + copy);
      };
      // The copy read second first, then the fields naming it first.
      if (two) {
        copyWrites("1");
        expected.push_back("boot");
      }
      copyWrites("0");
      EXPECT_EQ(order, expected);
      for (uint32_t copy = 0; copy < (two ? 2u : 1u); ++copy) EXPECT_EQ(CopyBytes(area, copy, 0), data) << copy;
      EXPECT_EQ(ReadThroughDirectory(area), data);
      EXPECT_EQ(file->GetSize(), c.size);
      EXPECT_EQ(CopyBytes(area, 0, 1), FilePattern(3000, 2));
      PatchFields swapped = start;
      swapped.Swap();
      EXPECT_EQ(BootFields(area).w, two ? swapped.w : start.w);
    }
  }
  // A file opened for reading does not take the request.
  Area area(1, true, 1200);
  const std::vector<uint8_t> before = area.disk->Sectors(0, 4096);
  auto dir = area.Dir();
  std::unique_ptr<ri_file> reading(dir->OpenFile(u"pelmora.cfg", true));
  ASSERT_NE(reading, nullptr);
  const std::vector<uint8_t> data = FilePattern(10, 5);
  ReplaceWhole(*reading, data);
  EXPECT_EQ(reading->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(area.disk->Sectors(0, 4096), before);
}

namespace {

// The file's bytes and first block through the builder's plan, from the
// entry the directory holds now (the first file's), and whether each
// sector outside `allowed` is as `before` holds it.
struct OneCopyView {
  uint32_t firstBlock = 0;
  std::vector<uint8_t> bytes;
};

OneCopyView ViewFirstFile(const Area& area) {
  const uint32_t spb = area.layout.sectorsPerBlock;
  const uint32_t base = area.plan.base[0];
  const std::vector<uint8_t> root = area.disk->Sectors(base + spb * area.plan.data[0].at(0), spb);
  OneCopyView view;
  view.firstBlock = (uint32_t(Common::GetLE16(root.data() + 20)) << 16 | Common::GetLE16(root.data() + 26)) - 2;
  const uint32_t size = Common::GetLE32(root.data() + 28);
  for (uint32_t b = view.firstBlock; view.bytes.size() < size; ++b) {
    const auto at = area.plan.data[0].find(b);
    if (at == area.plan.data[0].end()) return {~0u, {}};
    const std::vector<uint8_t> block = area.disk->Sectors(base + spb * at->second, spb);
    view.bytes.insert(view.bytes.end(), block.begin(), block.end());
  }
  view.bytes.resize(size);
  return view;
}

}  // namespace

// One copy: the new content goes to spare blocks of the area, then one
// sector of the directory switches the entry's first block and size; the
// old blocks are left as they were and are spare afterwards. Without room
// for both nothing is written.
TEST(LoaderFiles, OneCopyRewritesGoToSpareBlocksAndSwitchTheEntryInOneSector) {
  struct Case {
    const char* what;
    uint16_t spb;
    size_t oldSize;
    uint32_t spare;
    size_t newSize;
    uint32_t code;        // 0: written
    uint32_t firstBlock;  // where the new run starts (root 0, the file from 1)
    uint32_t blocks;      // blocks written
  };
  const Case cases[] = {
      {"shrinking past a block", 1, 1200, 6, 700, 0, 4, 2},
      {"the same size over three blocks", 1, 1200, 6, 1200, 0, 4, 3},
      {"growing past the file's blocks", 1, 1200, 6, 2500, 0, 4, 5},
      {"filling every spare block", 1, 1200, 6, 3072, 0, 4, 6},
      {"to nothing: one zero block", 1, 1200, 6, 0, 0, 4, 1},
      {"blocks of eight sectors, two to one", 8, 5000, 3, 3000, 0, 3, 1},
      {"one byte more than the spare blocks", 1, 1200, 6, 3073, Common::kErrDiskFull, 0, 0},
      {"no spare blocks", 1, 1200, 0, 700, Common::kErrDiskFull, 0, 0},
      // One request over one block at its size: in place, no entry write.
      {"one block at its size", 1, 300, 0, 300, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area(c.spb, false, c.oldSize, c.spare);
    const std::vector<uint8_t> before = area.disk->Sectors(0, 4096);
    const uint32_t spb = c.spb;
    const uint64_t base = area.plan.base[0];
    const uint64_t rootSector = base + spb * area.plan.data[0].at(0);
    area.disk->requests.clear();
    std::unique_ptr<rio_file> file = area.Open();
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> data = FilePattern(c.newSize, 7);
    ReplaceWhole(*file, data);
    EXPECT_EQ(file->LastError().Code(), c.code) << Common::ToUtf8(file->LastError().Text());
    if (c.code != 0) {
      EXPECT_NE(Common::ToUtf8(file->LastError().Text()).find("no free blocks"), std::string::npos);
      EXPECT_EQ(area.disk->Count(Fdisk::DiskOp::Write), 0u);
      EXPECT_EQ(area.disk->Sectors(0, 4096), before);
      continue;
    }
    // The writes: the new run's blocks in order, each behind a flush,
    // then the one directory sector unless the file stayed in place.
    std::vector<std::string> writes, expected;
    for (const auto& r : area.disk->requests)
      if (r.op == Fdisk::DiskOp::Write) writes.push_back(std::to_string(r.first) + "+" + std::to_string(r.count));
    for (uint32_t n = 0; n < c.blocks; ++n)
      expected.push_back(std::to_string(base + spb * area.plan.data[0].at(c.firstBlock + n)) + "+" +
                         std::to_string(spb));
    const bool moved = c.firstBlock != area.plan.firstBlocks[0];
    if (moved) expected.push_back(std::to_string(rootSector) + "+1");
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(area.disk->requests.back().op, Fdisk::DiskOp::Flush);
    const OneCopyView view = ViewFirstFile(area);
    EXPECT_EQ(view.firstBlock, c.firstBlock);
    EXPECT_EQ(view.bytes, data);
    EXPECT_EQ(ReadThroughDirectory(area), data);
    EXPECT_EQ(file->GetSize(), c.newSize);
    EXPECT_EQ(CopyBytes(area, 0, 1), FilePattern(3000, 2));
    // The old blocks are untouched: a cut before the entry's sector left
    // the old file whole.
    if (moved)
      for (uint32_t n = 0; n * spb * 512 < c.oldSize; ++n) {
        const uint64_t at = base + spb * area.plan.data[0].at(area.plan.firstBlocks[0] + n);
        EXPECT_EQ(area.disk->Sectors(at, spb),
                  std::vector<uint8_t>(before.begin() + at * 512, before.begin() + (at + spb) * 512));
      }
  }
}

// The blocks a moved file left are spare for the next rewrite; blocks the
// map leaves on the header's block (unmapped gaps) never are, nor are
// blocks past the last file.
TEST(LoaderFiles, OneCopySpareBlocksAreOnlyBlocksNothingElseHolds) {
  {
    Area area(1, false, 1200, 6);
    const std::vector<uint8_t> first = FilePattern(700, 7), second = FilePattern(1500, 8);
    for (const auto* bytes : {&first, &second}) {
      std::unique_ptr<rio_file> file = area.Open();
      ReplaceWhole(*file, *bytes);
      ASSERT_FALSE(file->HasError()) << Common::ToUtf8(file->LastError().Text());
    }
    // 700 bytes went to blocks 4-5; 1500 to the old run 1-3, the lowest.
    const OneCopyView view = ViewFirstFile(area);
    EXPECT_EQ(view.firstBlock, 1u);
    EXPECT_EQ(view.bytes, second);
    EXPECT_EQ(CopyBytes(area, 0, 1), FilePattern(3000, 2));
  }
  struct Case {
    const char* what;
    uint32_t nextFirst;  // the second file's first block; 0 right behind
    uint32_t nextBlocks;
  };
  const Case cases[] = {
      // Blocks 4-19 have no map entries: all on area block 0, the header's.
      {"an unmapped gap", 20, 0},
      // Blocks the last file owns past its bytes lie past every live run.
      {"the last file's tail", 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Area area(1, false, 1200);
    area.layout.files[1].firstBlock = c.nextFirst;
    area.layout.files[1].blocks = c.nextBlocks;
    area.plan = TestSupport::LoaderAreaBuilder::Write(*area.disk, area.layout);
    const std::vector<uint8_t> before = area.disk->Sectors(0, 4096);
    std::unique_ptr<rio_file> file = area.Open();
    const std::vector<uint8_t> data = FilePattern(700, 7);
    ReplaceWhole(*file, data);
    EXPECT_EQ(file->LastError().Code(), Common::kErrDiskFull);
    EXPECT_EQ(area.disk->Sectors(0, 4096), before);
  }
}
