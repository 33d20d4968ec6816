// Every writing step of the executor over the raw processor answers only
// once its writes are behind a barrier, and a failed barrier is a failed
// write: a clear, copies to another image, on one image forwards and
// backwards, and a boot-sector patch, over a device that counts the writes
// after its last flush. A raw copy of a FAT volume onto pattern-filled
// space, cut with a write cache at every point, leaves fsck.fat reading
// either the old bytes or the whole new volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/core/base/wise_ptr.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/barrier_counting_disk.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace resizer;
using namespace RawImageSupport;
using Fdisk::WiseObject;
using TestSupport::BarrierCountingDisk;
using TestSupport::FileSimpleDisk;
using TestSupport::RunProgram;
using TestSupport::ToolOutput;

// A boot sector the patch recognises at sector `at`.
void PutBootSector(const std::string& image, uint64_t at) {
  std::vector<uint8_t> boot(512, 0x11);
  boot[0] = 0xEB;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  WriteBytes(image, at * 512, boot);
}

class DurableWrites : public ::testing::Test {
 protected:
  DurableWrites() { RegisterProcessors(); }
  TestSupport::TempDir dir_{"corvane-durable"};
  OperationParameters raw_{0};
};

// Each step over `a` (and `b`, another image), both behind counting
// devices; the step's answer.
using Step = std::function<Common::Error(Fdisk::SimpleDisk& a, Fdisk::SimpleDisk& b, const OperationParameters&)>;

TEST_F(DurableWrites, EveryWritingStepEndsWithABarrierAndAFailedBarrierFailsIt) {
  struct Case {
    const char* name;
    Step step;
    bool writesB;
  };
  const std::vector<Case> cases = {
      {"a clear",
       [](Fdisk::SimpleDisk& a, Fdisk::SimpleDisk&, const OperationParameters& p) {
         PartitionInformation target = Region(&a, 4000, 6000, 0);
         return Format(target, p);
       },
       false},
      {"a copy of a FAT volume to another image",
       [](Fdisk::SimpleDisk& a, Fdisk::SimpleDisk& b, const OperationParameters& p) {
         PartitionInformation target = Region(&b, 1000, 3000, 0);
         uint8_t damaged = 0;
         return Resize(target, Region(&a, 100, 3000, 13), p, &damaged);
       },
       true},
      {"a forward copy on one image",
       [](Fdisk::SimpleDisk& a, Fdisk::SimpleDisk&, const OperationParameters& p) {
         PartitionInformation target = Region(&a, 5000, 3000, 0);
         uint8_t damaged = 0;
         return Resize(target, Region(&a, 100, 3000, 13), p, &damaged);
       },
       false},
      {"a backward copy on one image",
       [](Fdisk::SimpleDisk& a, Fdisk::SimpleDisk&, const OperationParameters& p) {
         PartitionInformation target = Region(&a, 101, 3000, 0);
         uint8_t damaged = 0;
         return Resize(target, Region(&a, 100, 3000, 13), p, &damaged);
       },
       false},
      {"a boot-sector patch in place",
       [](Fdisk::SimpleDisk& a, Fdisk::SimpleDisk&, const OperationParameters& p) {
         PartitionInformation record = Region(&a, 100, 3000, 13);
         try {
           FinishReceivedVolume(record, p);
         } catch (const Common::Error& e) {
           return e;
         }
         return Common::Error();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(failing ? "every flush fails" : "flushes succeed");
      const std::string a = dir_ / "a.img", b = dir_ / "b.img";
      Truncate(a, 12000 * 512);
      Truncate(b, 6000 * 512);
      PutBootSector(a, 100);
      FileSimpleDisk* fileA = new FileSimpleDisk(a, TestSupport::ScratchDisk(512));
      FileSimpleDisk* fileB = new FileSimpleDisk(b, TestSupport::ScratchDisk(512));
      if (failing) {
        fileA->FailFlushes();
        fileB->FailFlushes();
      }
      BarrierCountingDisk countA{WiseObject<Fdisk::SimpleDisk>(fileA)};
      BarrierCountingDisk countB{WiseObject<Fdisk::SimpleDisk>(fileB)};
      const Common::Error answer = c.step(countA, countB, raw_);
      BarrierCountingDisk& written = c.writesB ? countB : countA;
      if (failing) {
        EXPECT_EQ(answer.Code(), WriteError::kCode) << TextOf(answer);
        EXPECT_EQ(answer.Reason().Code(), FileSimpleDisk::kInjectedFailure);
        continue;
      }
      ASSERT_FALSE(answer.Failed()) << TextOf(answer);
      EXPECT_GT(written.Writes(), 0u);
      EXPECT_EQ(written.Unflushed(), 0u) << written.Writes() << " writes, " << written.Flushes() << " flushes";
    }
  }
}

// The copied volume's first sector goes down last, behind a barrier; the
// rest of the copy comes first, whichever way it runs.
TEST_F(DurableWrites, ACopiedFileSystemsFirstSectorIsWrittenLastBehindABarrier) {
  struct Case {
    const char* name;
    uint64_t target;
  } cases[] = {{"forwards", 5000}, {"backwards", 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir_ / "order.img";
    Truncate(a, 12000 * 512);
    PutBootSector(a, 100);
    FileSimpleDisk* file = new FileSimpleDisk(a, TestSupport::ScratchDisk(512));
    const WiseObject<Fdisk::SimpleDisk> inner(file);
    file->ClearRequests();
    PartitionInformation target = Region(inner.get(), c.target, 3000, 0);
    uint8_t damaged = 0;
    const Common::Error answer = Resize(target, Region(inner.get(), 100, 3000, 13), raw_, &damaged);
    ASSERT_FALSE(answer.Failed()) << TextOf(answer);
    std::vector<FileSimpleDisk::Request> tail;
    for (const FileSimpleDisk::Request& r : file->Requests())
      if (r.op != Fdisk::DiskOp::Read) tail.push_back(r);
    ASSERT_GE(tail.size(), 3u);
    const FileSimpleDisk::Request& flush = tail[tail.size() - 3];
    const FileSimpleDisk::Request& first = tail[tail.size() - 2];
    EXPECT_EQ(flush.op, Fdisk::DiskOp::Flush);
    EXPECT_EQ(first.op, Fdisk::DiskOp::Write);
    EXPECT_EQ(first.first, c.target);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(tail.back().op, Fdisk::DiskOp::Flush);
    // Written once: no sector of the target twice.
    uint64_t sectors = 0;
    for (const FileSimpleDisk::Request& r : tail)
      if (r.op == Fdisk::DiskOp::Write) sectors += r.count;
    EXPECT_EQ(sectors, 3000u);
  }
}

// A FAT16 volume copied by the raw processor onto space full of a pattern,
// with the device's write cache: at every cut fsck.fat finds the old bytes
// (no volume) or the whole copy with its new hidden sectors.
TEST_F(DurableWrites, ACutRawCopyOfAFatVolumeReadsAsTheOldBytesOrTheWholeCopy) {
  const uint64_t sectors = 32768, source = 2048, target = 40000;
  const std::string image = dir_ / "fat-copy.img", fs = dir_ / "vol.img";
  Truncate(image, (target + sectors + 2048) * 512);
  WriteBytes(image, target * 512, Pattern(sectors * 512, 7));
  Truncate(fs, sectors * 512);
  ToolOutput({"mkfs.fat", "-F", "16", "-s", "1", "-h", std::to_string(source), "-n", "COPY", fs});
  {
    WriteBytes(image, source * 512, TestSupport::FileByteVector(fs));
  }
  const std::vector<uint8_t> oldFirst = ReadBytes(image, target * 512, 512);

  TestSupport::TempDir scratch("corvane-durable-fsck");
  const TestSupport::PowerCutReader fsck{"fsck.fat", [&](const std::string& path) {
    TestSupport::PartitionSet seen;
    const std::string volume = scratch / "volume";
    {
      const std::vector<uint8_t> bytes = ReadBytes(path, target * 512, sectors * 512);
      std::ofstream(volume, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const TestSupport::RunResult r = RunProgram({"fsck.fat", "-n", volume}, "");
    if (r.status == 0 && r.out.find("differences") == std::string::npos) {
      const std::string info = ToolOutput({"minfo", "-i", volume, "::"});
      const size_t at = info.find("hidden sectors:");
      seen.insert("FAT volume, " + info.substr(at, info.find('\n', at) - at));
    } else if (ReadBytes(path, target * 512, 512) == oldFirst) {
      seen.insert("the old bytes");
    } else {
      seen.insert("a damaged volume: " + r.out);
    }
    return seen;
  }};
  TestSupport::PowerCutEdit edit;
  edit.name = "raw copy of FAT16";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    PartitionInformation destination = Region(device.get(), target, sectors, 0);
    uint8_t damaged = 0;
    const Common::Error error = Resize(destination, Region(device.get(), source, sectors, 13), raw_, &damaged);
    return error.Failed() ? TextOf(error) : "";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GE(report.writes, 2u);
}

}  // namespace
