// A create-volume analysis on the machine the device-table stand-in serves
// from images: MBR and GPT tables sfdisk and sgdisk made, and an MBR table
// of 4096-byte sectors that fdisk made. Every placement lies in a free area
// the real tools list, no size offered exceeds that area, and the image is
// left as it was.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/commands/command_builders.h"
#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "component/analysis/operation_analyzers.h"
#include "component/packets/volume_contexts.h"
#include "tests/api/view/view_testing.h"
#include "tests/component/analysis/image_view_fixture.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/facade/facade_testing.h"

namespace {

namespace DM = DiskManagementEx;
using boost::make_shared;
using AnalysisTesting::Sha256;
using boost::shared_ptr;

// A stretch of the disk in bytes, end exclusive.
struct Area {
  uint64_t start;
  uint64_t end;
};

// The free areas sfdisk lists, in bytes of 512-byte sectors.
std::vector<Area> SfdiskFreeAreas(const std::string& image) {
  std::vector<Area> areas;
  for (const auto& free : ViewTesting::SfdiskFree(image))
    areas.push_back(Area{free.first * 512, (free.first + free.second) * 512});
  return areas;
}

// The free areas of an fdisk table of 4096-byte sectors: the gaps fdisk's
// own listing leaves between the partitions, after the first megabyte.
std::vector<Area> FdiskFreeAreas4k(const std::string& image, uint64_t bytes) {
  const TestSupport::RunResult listed =
      TestSupport::RunProgram({PlatformTest::SbinTool("fdisk"), "-b", "4096", "-l", "-o", "Start,End,Id", image});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<Area> used;
  // The table's lines follow the header line that begins with "Start".
  std::istringstream in(listed.out.substr(listed.out.find("\nStart") + 1));
  std::string header;
  std::getline(in, header);
  for (uint64_t start, end; in >> start >> end;) {
    std::string type;
    in >> type;
    // The extended container's own room holds the logical volumes' gaps.
    if (type != "5") used.push_back(Area{start * 4096, (end + 1) * 4096});
  }
  std::sort(used.begin(), used.end(), [](const Area& a, const Area& b) { return a.start < b.start; });
  std::vector<Area> free;
  uint64_t at = 4096;
  for (const Area& area : used) {
    if (area.start > at) free.push_back(Area{at, area.start});
    at = std::max(at, area.end);
  }
  if (bytes > at) free.push_back(Area{at, bytes});
  return free;
}

class AnalysisOnImages : public AnalysisTesting::ImageViewTest {
 protected:
  // The free-space records of the only group.
  std::vector<shared_ptr<DM::Space>> FreeSpaces() {
    std::vector<shared_ptr<DM::Space>> out;
    EXPECT_EQ(record_.Target->Groups.size(), 1u);
    for (const auto& group : record_.Target->Groups)
      for (const auto& space : group->Spaces)
        if (!space->SpaceVolume) out.push_back(space);
    return out;
  }

  // Creates fill the whole free space the context names.
  static DM::AnalysisEncoders CreateByBuilder() {
    DM::AnalysisEncoders encoders;
    encoders.create = [](const DM::ViewPair& pair, const DM::Context& context) {
      const Zoapi::Symbol target(static_cast<const DM::VolumeContext&>(context).TargetSpaceId.Value);
      for (auto groups = pair.view->GetLocalComputer()->GetDiskGroups(); groups.IsValid(); groups.Next())
        for (auto spaces = groups.Current()->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
          const auto free = boost::dynamic_pointer_cast<Zoapi::BasicFreeSpace>(spaces.Current());
          if (!free || free->GetSymbol() != target) continue;
          const Zoapi::CommandPtr create = Zoapi::Commands::MakeCreate(*free, Zoapi::BasicVolumeCreationParams());
          // As the create codec: the engine counts file-system sizes in the
          // disk's sectors.
          const uint64_t sectorSize = pair.record.Target->Groups.front()->Disks.front()->SectorSize;
          (void)create->GetParameters().Set(Fdisk::OperationKeys::DiskSectorSize, static_cast<uint32_t>(sectorSize));
          return DM::CommandList{create};
        }
      return DM::CommandList();
    };
    return encoders;
  }

  // Through the create codec, or through the API's builder.
  shared_ptr<DM::CreateVolumeAnalysis> Analyze(const DM::Space& space, bool throughCodec) {
    auto context = make_shared<DM::CreateVolumeContext>();
    context->TargetSpaceId = space.ID;
    if (throughCodec) context->SectorSize = space.SubDisks.front()->SectorSize;
    auto analysis = make_shared<DM::CreateVolumeAnalysis>();
    analysis->PossibleSpace.IsInit = true;
    analysis->VolumeSizeRestrictions.IsInit = true;
    analysis->IsLogical.IsInit = true;
    analysis->FileSystemsInformation.IsInit = true;
    analysis->PossibleFilesystemTypes.IsInit = true;
    analysis->PossibleLetters.IsInit = true;
    const CodecTesting::CallerVersion caller(5);
    try {
      if (throughCodec)
        DM::AnalyzeOperation(DM::ViewPair{record_, view_}, context, analysis, nullptr);
      else
        DM::AnalyzeOperation(DM::ViewPair{record_, view_}, context, analysis, nullptr, CreateByBuilder());
    } catch (const Common::Error& e) {
      ADD_FAILURE() << Fdisk::Log::ErrorToString(e);
    }
    return analysis;
  }

  // Every free space's analysis against the free areas the tools list.
  void ExpectWithinFreeAreas(const std::vector<Area>& areas, uint64_t sectorSize) {
    const std::vector<shared_ptr<DM::Space>> spaces = FreeSpaces();
    ASSERT_FALSE(spaces.empty());
    const DM::Guid disk = record_.Target->Groups.front()->Disks.front()->ID;
    size_t checked = 0;
    for (const auto& space : spaces) {
      const uint64_t start = space->SubDisks.front()->Start;
      // The tools skip areas too small to align; the engine lists them.
      const Area* holding = nullptr;
      for (const Area& area : areas)
        if (area.start <= start && start < area.end) holding = &area;
      if (holding == nullptr) continue;
      ++checked;
      for (const bool throughCodec : {false, true}) {
        SCOPED_TRACE("free space at byte " + std::to_string(start) + (throughCodec ? " through the codec" : ""));
        const shared_ptr<DM::CreateVolumeAnalysis> analysis = Analyze(*space, throughCodec);
        ASSERT_FALSE(analysis->PossibleSpace.Value.empty());
        for (const DM::DiskExtent& placed : analysis->PossibleSpace.Value) {
          EXPECT_EQ(placed.DiskID, disk);
          EXPECT_GE(placed.Start, holding->start);
          EXPECT_LE(placed.End, holding->end);
          EXPECT_EQ(placed.Size, placed.End - placed.Start);
          EXPECT_EQ(placed.Start % sectorSize, 0u);
        }
        const DM::SizeRange& size = analysis->VolumeSizeRestrictions.Value;
        EXPECT_TRUE(analysis->VolumeSizeRestrictions.IsInit);
        EXPECT_GT(size.Max, 0u);
        EXPECT_LE(size.Min, size.Max);
        EXPECT_LE(size.Max, holding->end - holding->start);
        EXPECT_EQ(size.Max % sectorSize, 0u);
        EXPECT_FALSE(analysis->IsLogical.Value.empty());
        // Every kind offered is one the engine gave sizes for.
        EXPECT_FALSE(analysis->PossibleFilesystemTypes.Value.empty());
        for (const DM::FileSystemInformation& info : analysis->FileSystemsInformation.Value) {
          EXPECT_EQ(analysis->PossibleFilesystemTypes.Value.count(info.Type), info.SizeInfos.empty() ? 0u : 1u);
          for (const DM::SizeInfo& each : info.SizeInfos) EXPECT_EQ(each.BlockSize % sectorSize, 0u);
        }
        // The running system gives no volume a letter: all of C to Z are free.
        std::set<uint8_t> letters;
        for (char letter = 'C'; letter <= 'Z'; ++letter) letters.insert(static_cast<uint8_t>(letter));
        EXPECT_EQ(analysis->PossibleLetters.Value, letters);
      }
    }
    EXPECT_GE(checked, 2u);
  }

};

TEST_F(AnalysisOnImages, MbrFreeSpacesOfSfdisk) {
  const std::string image = ViewTesting::SfdiskImage(dir_ / "mbr.img", 64u << 20,
                                                     "label: dos\nstart=2048, size=16384, "
                                                     "type=83\nstart=40960, size=8192, type=7\n");
  const std::string before = Sha256(image);
  Load(image + " 512");
  ExpectWithinFreeAreas(SfdiskFreeAreas(image), 512);
  EXPECT_EQ(Sha256(image), before);
}

TEST_F(AnalysisOnImages, GptFreeSpacesOfSgdisk) {
  const std::string image = ViewTesting::SgdiskImage(
      dir_ / "gpt.img", 64u << 20, {"-n", "1:2048:+8M", "-t", "1:8300", "-n", "2:40960:+4M", "-t", "2:0700"});
  const std::string before = Sha256(image);
  Load(image + " 512");
  ExpectWithinFreeAreas(SfdiskFreeAreas(image), 512);
  EXPECT_EQ(Sha256(image), before);
}

TEST_F(AnalysisOnImages, MbrFreeSpacesOfFourKilobyteSectors) {
  const std::string image =
      FdiskImage("4k.img", 64u << 20, {"-b", "4096"}, "o\nn\np\n1\n\n+8M\nn\np\n2\n6144\n+4M\nw\n");
  const std::string before = Sha256(image);
  Load(image + " 4096");
  ExpectWithinFreeAreas(FdiskFreeAreas4k(image, 64u << 20), 4096);
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
