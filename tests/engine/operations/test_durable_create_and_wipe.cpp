// A real create of a bare partition (the raw processor's clear through a
// real holder) and a real wipe, over images whose free space is full of a
// pattern, through the power-cut harness with a write cache: after any cut
// the new partition's head and tail are either its old bytes with no table
// entry, or zeros under the entry; a wipe never answers before its passes
// are behind a barrier, and its neighbours never change. A device that
// counts the writes after its last flush sees none once a wipe answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/algorithm_testing.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/barrier_counting_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;
using Bag = Fdisk::NamedVars::VarContainer;

// The initialiser registers the processors when the program's globals are set up, ahead of the
// tests. The comma drops the call's result and gives the constant its value.
const bool kRegistered = (resizer::RegisterProcessors(), true);
// 65536 sectors of 512 bytes make an image of 32 MiB.
constexpr uint64_t kImageSectors = 65536;
// The raw processor's clear of 512-byte sectors: 1 MiB and 4 KiB at the
// head, 128 KiB at the tail.
constexpr uint64_t kHead = 2056;
// In sectors the head is 2048 + 8 = 2056 and the tail 256. Changing what the raw processor clears
// means changing both constants, or the reader below checks the wrong ranges.
constexpr uint64_t kTail = 256;

// The range must lie inside the image. The buffer starts out as zeros, so sectors that could not
// be read would look cleared to AllZero.
std::vector<uint8_t> ReadSectors(const std::string& path, uint64_t first, uint64_t count) {
  std::vector<uint8_t> bytes(count * 512);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(first * 512));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// An empty range counts as zero.
bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// Fills sectors [first, first + count) with bytes no table or file system
// would hold.
void FillPattern(const std::string& path, uint64_t first, uint64_t count) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(11);
  std::vector<char> bytes(count * 512);
  // Setting the low bit keeps each byte from being zero, for instance 0x40 becomes 0x41. A single
  // byte left uncleared is then enough for AllZero to notice.
  for (char& b : bytes) b = static_cast<char>(random() | 1);
  // Opening for both reading and writing keeps the existing contents; output alone would truncate
  // the image and lose its table.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(first * 512));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::pair<uint64_t, uint64_t>> Listed(const std::string& image) { return TestSupport::SfdiskEntries(image); }

class DurableCreateAndWipe : public ComputerTests::DirectedFixture {
 protected:
  // The inner block closes the new file before it is resized. A failing sfdisk is reported without
  // stopping, so the path is returned in that case as well.
  std::string Image(const std::string& name, const std::string& script) {
    const std::string path = dir / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, script);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
  }
  // The free portion that holds sector `inside`.
  WiseObject<Fdisk::PortionImpl> FreeHolding(uint64_t inside) const {
    // Entries are weak, so a portion that is already gone is skipped, as are used ones and those
    // without a location. Extents are half-open: a sector equal to the end belongs to the next
    // portion. With no match the result is null, and callers must test it.
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->IsFree() || !portion->HasLocation()) continue;
      for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
        if (extent.GetBegin() <= inside && inside < extent.GetEnd()) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
};

// Reads the table and, for each partition that is not one of `old`,
// whether its head and tail are zeros.
TestSupport::PowerCutReader ClearedUnderEntries(const std::set<std::pair<uint64_t, uint64_t>>& old) {
  // The old entries are captured by value, so the reader does not depend on the lifetime of the
  // caller's set.
  return {"sfdisk and the cleared sectors", [old](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const auto& p : Listed(image)) {
              std::string text = "start=" + std::to_string(p.first) + " size=" + std::to_string(p.second);
              // Entries from before the create hold their old contents rightfully and are not
              // checked, nor are entries of one or two sectors.
              if (old.count(p) == 0 && p.second > 2) {
                // For 16384 sectors at 16384, the head is [16384, 18440) and the tail [32512,
                // 32768). The head is clipped to the partition's size.
                const bool cleared = AllZero(ReadSectors(image, p.first, std::min(kHead, p.second))) &&
                                     AllZero(ReadSectors(image, p.first + p.second - kTail, kTail));
                // The suffix makes this entry differ from the cleared one, so an entry that
                // reached the disk before its zeros shows up as a state of its own.
                if (!cleared) text += " over stale bytes";
              }
              seen.insert(text);
            }
            return seen;
          }};
}

TEST_F(DurableCreateAndWipe, ACutCreateLeavesNoEntryOrAnEntryOverClearedSectors) {
  struct Case {
    const char* name;
    const char* script;
    uint64_t start;
    bool primary;
  };
  const std::vector<Case> cases = {
      {"dos primary", "label: dos\nstart=2048, size=4096, type=83\n", 16384, true},
      {"dos logical", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=49152, type=5\n", 16384, false},
      {"gpt", "label: gpt\nstart=2048, size=4096\n", 16384, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replacement turns the space in "dos primary" into a dash. For "gpt" position 3 is the
    // end of the string, which replace accepts, so the file becomes "gpt-.img"; a name shorter
    // than three characters would throw.
    const std::string path = Image(std::string(c.name).replace(3, 1, "-") + ".img", c.script);
    // The pattern covers [10240, 65472). It starts past the old partition, which ends at 6144, and
    // past the first sector of the extended one at 8192, and it spares the last 64 sectors, where
    // GPT keeps its backup table.
    FillPattern(path, 6144 + 4096, kImageSectors - 6144 - 4096 - 64);
    const std::set<std::pair<uint64_t, uint64_t>> old = Listed(path);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = path;
    edit.writeCache = true;
    edit.verify = SchemeTests::SfdiskVerify;
    // The computer is opened anew over whatever device the harness passes in, so nothing found on
    // an earlier device is reused. An empty string means success, other text is the failure.
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      Over(path, device);
      const WiseObject<Fdisk::PortionImpl> free = FreeHolding(c.start);
      if (!free) return "no free space holds sector " + std::to_string(c.start);
      Bag bag;
      Fdisk::SetComputerVars(bag, *computer);
      (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, free->GetHandle());
      (void)bag.Set(Fdisk::ObjectKeys::kPortionID, free->GetId());
      (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                    WiseObject<Fdisk::PSAlignerFactory>(
                        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
      (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
      (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, c.start);
      (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{16384});
      (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
      (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, true);
      // These keys go only to the dos tables, so the primary flag in the gpt row is not used. For
      // "dos logical" a false flag asks for a partition inside the extended one.
      if (std::string(c.name) != "gpt") {
        (void)bag.Set(Fdisk::MbrKeys::PrimaryFlag, c.primary);
        (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x83));
      }
      // Create reports failure by throwing, while the harness expects text.
      try {
        OperationsTesting::RealBase base(stage.get(), bag);
        base.Create();
      } catch (const Common::Error& error) {
        return Fdisk::Log::ErrorToString(error);
      }
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ClearedUnderEntries(old)}, true);
    std::cout << "[durable create] " << c.name << ": writes";
    for (const std::string& w : report.sectors) std::cout << " " << w;
    std::cout << ", flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    // Failures are added without ending the test, so the remaining tables are still tried.
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
  }
}

TEST_F(DurableCreateAndWipe, ACutWipeLeavesItsNeighboursAndAnswersOnlyOnceFlushed) {
  const std::string path =
      Image("wipe.img", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=8192, type=83\n"
                        "start=16384, size=4096, type=83\n");
  // Fills [2048, 20480), all three partitions and the gap between the first two, and leaves the
  // partition table alone.
  FillPattern(path, 2048, 20480 - 2048);
  // The snapshot runs up to 8192, although the first partition ends at 6144, so a stray write into
  // the gap is caught as well. Both snapshots must be taken after the pattern is written.
  const std::vector<uint8_t> neighbours = ReadSectors(path, 2048, 8192 - 2048);
  const std::vector<uint8_t> after = ReadSectors(path, 16384, 4096);
  const TestSupport::PowerCutReader reader{"the wiped partition and its neighbours", [&](const std::string& image) {
    TestSupport::PartitionSet seen;
    for (const auto& p : Listed(image)) seen.insert("start=" + std::to_string(p.first));
    if (ReadSectors(image, 2048, 8192 - 2048) != neighbours || ReadSectors(image, 16384, 4096) != after)
      seen.insert("a neighbour changed");
    // Between the old bytes and the zeros a wipe passes through states of
    // neither: only the two ends are named.
    const std::vector<uint8_t> wiped = ReadSectors(image, 8192, 8192);
    // A half-wiped partition gives the same set as an untouched one; only complete zeros add the
    // mark.
    if (AllZero(wiped)) seen.insert("wiped");
    return seen;
  }};
  for (const int32_t cycles : {1, 2}) {
    SCOPED_TRACE(cycles);
    TestSupport::PowerCutEdit edit;
    edit.name = "wipe";
    edit.image = path;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      ComputerTests::ImageDisk& image = Over(path, device);
      Bag bag;
      Fdisk::SetComputerVars(bag, *computer);
      const WiseObject<Fdisk::PortionImpl> portion = PortionAt(image, 8192);
      if (!portion) return "no partition at 8192";
      (void)bag.Set(Fdisk::OperationVars::PortionHandle, portion->GetHandle());
      (void)bag.Set(Fdisk::OperationKeys::WipeCycles, cycles);
      Ops::WipeImpl wipe(*stage, bag, nullptr, Ops::kRealStageKind);
      // The wipe hands its error back as a value, so unlike the create it needs no catch here.
      const Common::Error wiped = wipe.Execute();
      return wiped.Code() == 0 ? "" : Fdisk::Log::ErrorToString(wiped);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
  }

  // Each pass is behind a barrier before the next begins and before the
  // answer.
  for (const int32_t cycles : {1, 3}) {
    SCOPED_TRACE(cycles);
    // The raw pointer is kept for reading the counters after the disk has been passed on to Over.
    auto* counting = new TestSupport::BarrierCountingDisk(
        WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(path, TestSupport::ScratchDisk(512))));
    ComputerTests::ImageDisk& image = Over(path, WiseObject<Fdisk::SimpleDisk>(counting));
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    (void)bag.Set(Fdisk::OperationVars::PortionHandle, PortionAt(image, 8192)->GetHandle());
    (void)bag.Set(Fdisk::OperationKeys::WipeCycles, cycles);
    Ops::WipeImpl wipe(*stage, bag, nullptr, Ops::kRealStageKind);
    const Common::Error wiped = wipe.Execute();
    ASSERT_EQ(wiped.Code(), 0u) << Fdisk::Log::ErrorToString(wiped);
    // Without a write the next check would pass for a wipe that did nothing.
    EXPECT_GT(counting->Writes(), 0u);
    EXPECT_EQ(counting->Unflushed(), 0u);
    // Exactly one flush per pass: three cycles must give three. Together with no unflushed writes,
    // this places the last flush after the last write.
    EXPECT_EQ(counting->Flushes(), static_cast<uint64_t>(cycles));
  }
}

}  // namespace
