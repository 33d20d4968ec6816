// A disk copy analysed on two images sfdisk made, served by the
// device-table stand-in: the records and the command the analysis hands the
// engine name the images' disks as sfdisk lists them, the answers count in
// the source disk's sectors, and neither image changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/commands/command_data_holder.h"
#include "component/analysis/operation_analyzers.h"
#include "component/packets/contexts.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/analysis/image_view_fixture.h"
#include "tests/component/codecs/codec_testing.h"

namespace {

namespace DM = DiskManagementEx;
using boost::make_shared;
using boost::shared_ptr;

constexpr uint64_t kMiB = 1ull << 20;

// What sfdisk lists of an image.
struct Listing {
  uint64_t bytes = 0;
  uint64_t sectors = 0;
  uint64_t sectorSize = 0;
  uint64_t partitionSectors = 0;  // the sectors its partitions hold
};

Listing SfdiskListing(const std::string& image) {
  Listing listing;
  const std::string listed = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "-l", image});
  std::smatch found;
  if (std::regex_search(listed, found, std::regex(R"((\d+) bytes, (\d+) sectors)"))) {
    listing.bytes = std::stoull(found[1]);
    listing.sectors = std::stoull(found[2]);
  }
  if (std::regex_search(listed, found, std::regex(R"(Sector size \(logical/physical\): (\d+) bytes)")))
    listing.sectorSize = std::stoull(found[1]);
  for (const std::string& line : ViewTesting::SfdiskPartitions(image, true)) {
    std::istringstream fields(line);
    uint64_t start = 0, size = 0;
    fields >> start >> size;
    listing.partitionSectors += size;
  }
  EXPECT_NE(listing.sectors, 0u) << listed;
  EXPECT_NE(listing.sectorSize, 0u) << listed;
  return listing;
}

// The codes of an error and its reasons, outermost first.
std::vector<uint32_t> ChainCodes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

// One target image and what a copy onto it allows: the source's disk fits
// the target as it is only on a target at least as large.
struct Target {
  const char* name;
  uint64_t bytes;
  std::set<DM::AnalyseSetValue> methods;
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class DiskCopyAnalysisOnImages : public AnalysisTesting::ImageViewTest,
                                 public ::testing::WithParamInterface<Target> {
 protected:
  // The disk record of the image of `bytes`: the two images differ in size.
  shared_ptr<DM::Disk> DiskOfBytes(uint64_t bytes) {
    shared_ptr<DM::Disk> found;
    for (const auto& group : record_.Target->Groups)
      for (const auto& disk : group->Disks)
        if (disk->Size == bytes) {
          EXPECT_FALSE(found) << "two disks of " << bytes << " bytes";
          found = disk;
        }
    EXPECT_TRUE(found) << "no disk of " << bytes << " bytes";
    return found;
  }
};

TEST_P(DiskCopyAnalysisOnImages, ThePartitionedSourceOntoAnEmptyTarget) {
  const std::string source =
      ViewTesting::SfdiskImage(dir_ / "source.img", 64 * kMiB,
                               "label: dos\nstart=2048, size=16384, type=83\nstart=40960, size=8192, type=7\n");
  const std::string target = ViewTesting::SfdiskImage(dir_ / "target.img", GetParam().bytes, "label: dos\n");
  const std::string sourceHash = AnalysisTesting::Sha256(source);
  const std::string targetHash = AnalysisTesting::Sha256(target);
  const Listing sourceListing = SfdiskListing(source);
  const Listing targetListing = SfdiskListing(target);
  ASSERT_EQ(sourceListing.partitionSectors, 16384u + 8192u);
  ASSERT_EQ(targetListing.partitionSectors, 0u);

  Load({source + " 512", target + " 512"});
  if (HasFatalFailure()) return;
  const shared_ptr<DM::Disk> from = DiskOfBytes(sourceListing.bytes);
  const shared_ptr<DM::Disk> onto = DiskOfBytes(targetListing.bytes);
  ASSERT_TRUE(from && onto);
  EXPECT_EQ(from->SectorSize, sourceListing.sectorSize);
  EXPECT_EQ(onto->SectorSize, targetListing.sectorSize);
  EXPECT_EQ(from->Size, sourceListing.sectors * sourceListing.sectorSize);
  EXPECT_EQ(onto->Size, targetListing.sectors * targetListing.sectorSize);

  auto context = make_shared<DM::CopyDiskContext>();
  context->SourceDiskID = from->ID;
  context->DestinationDiskID = onto->ID;
  auto analysis = make_shared<DM::CopyDiskAnalysis>();
  analysis->MinimumTargetDiskSize.IsInit = true;
  analysis->ProportionalCopy.IsInit = true;

  // The plug-in's own encoder, watched for the command it makes.
  DM::CommandList encoded;
  DM::AnalysisEncoders encoders = DM::CodecEncoders();
  encoders.copyDisk = [&encoded](const DM::ViewPair& pair, const DM::Context& made) {
    encoded = DM::CodecEncoders().copyDisk(pair, made);
    return encoded;
  };
  const CodecTesting::CallerVersion caller(5);
  Common::Error failed;
  try {
    DM::AnalyzeOperation(DM::ViewPair{record_, view_}, context, analysis, nullptr, encoders);
  } catch (const Common::Error& e) {
    failed = e;
  }

  ASSERT_EQ(encoded.size(), 1u);
  ASSERT_TRUE(encoded.front());
  EXPECT_STREQ(encoded.front()->GetName(), "CopyDisk");
  const Fdisk::NamedVars::VarContainer& bag = encoded.front()->GetParameters();
  EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbol), Zoapi::Symbol(onto->ID));
  EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Source).Get(Zoapi::VmTagDeviceSymbol), Zoapi::Symbol(from->ID));
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Zoapi::Symbol(record_.Target->ID));

  // An analysis runs on a copy of the stage: nothing reaches the images.
  EXPECT_EQ(AnalysisTesting::Sha256(source), sourceHash);
  EXPECT_EQ(AnalysisTesting::Sha256(target), targetHash);

  const std::vector<uint32_t> chain = ChainCodes(failed);
  if (std::find(chain.begin(), chain.end(), 0x100401u) != chain.end()) {
    // An engine without its disk copy refuses the command: the refusal
    // reaches the caller and no answer is made up.
    EXPECT_TRUE(analysis->MinimumTargetDiskSize.IsInit);
    EXPECT_EQ(analysis->MinimumTargetDiskSize.Value, 0u);
    EXPECT_TRUE(analysis->ProportionalCopy.Value.empty());
    GTEST_SKIP() << "the engine does not build a disk copy yet: " << Fdisk::Log::ErrorToString(failed);
  }
  ASSERT_TRUE(failed.Empty()) << Fdisk::Log::ErrorToString(failed);
  // The least the target must hold: no more than the source's partitions,
  // counted in the source disk's sectors.
  ASSERT_TRUE(analysis->MinimumTargetDiskSize.IsInit);
  EXPECT_LE(analysis->MinimumTargetDiskSize.Value, sourceListing.partitionSectors * sourceListing.sectorSize);
  EXPECT_EQ(analysis->MinimumTargetDiskSize.Value % sourceListing.sectorSize, 0u);
  ASSERT_TRUE(analysis->ProportionalCopy.IsInit);
  EXPECT_EQ(analysis->ProportionalCopy.Value, GetParam().methods);
}

INSTANTIATE_TEST_SUITE_P(Targets, DiskCopyAnalysisOnImages,
                         ::testing::Values(Target{"larger", 96 * kMiB, {DM::CAN_BE_FALSE, DM::CAN_BE_TRUE}},
                                           Target{"smaller", 48 * kMiB, {DM::CAN_BE_TRUE}}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
