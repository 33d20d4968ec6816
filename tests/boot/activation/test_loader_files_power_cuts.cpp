// Power cuts over a whole-content rewrite of a loader file in an area with
// one copy, through a device whose cache holds every write until a flush:
// after every cut, and every subset of the writes between two flushes, the
// file reads its old bytes whole or its new bytes whole, and the file
// beside it is untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/activation/loader_directory.h"
#include "common/endian.h"
#include "common/replace_content_request.h"
#include "engine/core/base/log.h"
#include "tests/boot/activation/install_area_reader.h"
#include "tests/boot/activation/loader_area_builder.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace loader_files_power_cuts_test {
namespace {

using TestSupport::PartitionSet;

std::vector<uint8_t> CutPattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed * 29 + k * 11 + k / 503);
  return bytes;
}

// The bytes of entry `index` as the image holds them, walked through the
// builder's plan (root directory at logical block 0); "unmapped" when the
// entry names a block the plan did not map.
std::vector<uint8_t> EntryBytes(const std::string& image, const TestSupport::LoaderAreaPlan& plan, uint32_t spb,
                                size_t index, bool& unmapped) {
  TestSupport::ImageSectors sectors(image);
  const auto block = [&](uint32_t logical, std::vector<uint8_t>& out) {
    const auto at = plan.data[0].find(logical);
    if (at == plan.data[0].end()) return false;
    for (uint32_t s = 0; s < spb; ++s) {
      const std::vector<uint8_t> sector = sectors.Read(plan.base[0] + spb * at->second + s);
      out.insert(out.end(), sector.begin(), sector.end());
    }
    return true;
  };
  std::vector<uint8_t> root;
  unmapped = !block(0, root);
  if (unmapped) return {};
  const uint8_t* entry = root.data() + 32 * index;
  const uint32_t first = (uint32_t(Common::GetLE16(entry + 20)) << 16 | Common::GetLE16(entry + 26)) - 2;
  const uint32_t size = Common::GetLE32(entry + 28);
  std::vector<uint8_t> bytes;
  for (uint32_t b = first; bytes.size() < size; ++b)
    if (!block(b, bytes)) {
      unmapped = true;
      return {};
    }
  bytes.resize(size);
  return bytes;
}

TEST(LoaderFilesPowerCuts, OneCopyRewriteLeavesTheFileOldOrNewWhole) {
  struct Row {
    const char* name;
    uint16_t spb;
    size_t oldSize;
    uint32_t spare;  // blocks the file owns past its bytes
    size_t newSize;
  };
  const Row rows[] = {
      {"shrinking past a block", 1, 1200, 6, 700},
      {"shrinking to one byte", 1, 1200, 6, 1},
      {"rewriting three blocks at their size", 1, 1200, 6, 1200},
      {"growing past the file's blocks", 1, 1200, 6, 2500},
      {"blocks of eight sectors, two grown to three", 8, 5000, 4, 9000},
  };
  TestSupport::TempDir dir("corvane-loader-cuts");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir / (std::string("area-") + std::to_string(&row - rows) + ".img");
    ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(4096 * 512), image}).status, 0);
    TestSupport::LoaderAreaLayout layout;
    layout.sectorsPerBlock = row.spb;
    layout.twoCopies = false;
    const std::vector<uint8_t> before = CutPattern(row.oldSize, 1), next = CutPattern(3000, 2);
    const std::vector<uint8_t> fresh = CutPattern(row.newSize, 3);
    const uint32_t blockBytes = row.spb * 512u;
    layout.files = {{TestSupport::Field("PELMORA", "CFG"), before}, {TestSupport::Field("NEXT", "DAT"), next}};
    layout.files[0].blocks = static_cast<uint32_t>((row.oldSize + blockBytes - 1) / blockBytes) + row.spare;
    TestSupport::LoaderAreaPlan plan;
    {
      TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
      plan = TestSupport::LoaderAreaBuilder::Write(disk, layout);
    }
    const uint32_t spb = row.spb;
    const TestSupport::PowerCutReader file{"the rewritten file", [=](const std::string& at) {
                                             bool unmapped = false;
                                             const std::vector<uint8_t> seen = EntryBytes(at, plan, spb, 0, unmapped);
                                             if (unmapped) return PartitionSet{"an entry naming unmapped blocks"};
                                             if (seen == before) return PartitionSet{"old"};
                                             if (seen == fresh) return PartitionSet{"new"};
                                             return PartitionSet{"neither: " + std::to_string(seen.size()) + " bytes"};
                                           }};
    const TestSupport::PowerCutReader beside{"the file beside it", [=](const std::string& at) {
                                               bool unmapped = false;
                                               return PartitionSet{EntryBytes(at, plan, spb, 1, unmapped) == next
                                                                       ? "whole"
                                                                       : "changed"};
                                             }};
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("one-copy put, ") + row.name;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const boost::shared_ptr<Fdisk::SimpleDisk> shared(device.get(), [](Fdisk::SimpleDisk*) {});
      std::unique_ptr<LoaderActivator::LoaderDirImpl> area(
          LoaderActivator::OpenLoaderDirAt(shared, layout.partitionStart, layout.bootIndex));
      std::unique_ptr<rio_file> opened(area->OpenFileReadWrite(u"pelmora.cfg", true));
      if (!opened) return "the file does not open: " + Fdisk::Log::ErrorToString(area->LastError());
      Common::ReplaceContentRequest replace;
      replace.bytes = fresh.data();
      replace.size = fresh.size();
      opened->Control(&replace);
      return opened->HasError() ? "put: " + Fdisk::Log::ErrorToString(opened->LastError()) : std::string();
    };
    edit.verify = [&](const std::string& at) -> std::string {
      // The engine's own directory reads the new bytes too.
      const boost::shared_ptr<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(at, 512, false));
      std::unique_ptr<LoaderActivator::LoaderDirImpl> area(
          LoaderActivator::OpenLoaderDirAt(disk, layout.partitionStart, layout.bootIndex));
      std::unique_ptr<ri_file> opened(area->OpenFile(u"pelmora.cfg", true));
      if (!opened) return "the file does not open";
      std::vector<uint8_t> seen(fresh.size() + 1);
      uint32_t done = 0;
      opened->Read(seen.data(), static_cast<uint32_t>(seen.size()), done);
      seen.resize(done);
      return seen == fresh ? "" : "the directory reads " + std::to_string(done) + " other bytes";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {file, beside});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    EXPECT_GE(report.writes, 2u) << report.Writes();
  }
}

}  // namespace
}  // namespace loader_files_power_cuts_test
