// What the analyzers ask the engine and how they read its answers, over a
// view of an sfdisk image and a command whose analysis answers from a
// script; and the split command the split analysis makes of a volume there.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/commands/command_data_holder.h"
#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "component/analysis/operation_analyzers.h"
#include "component/analysis/volume_analysis.h"
#include "component/packets/volume_contexts.h"
#include "engine/operations/create_planning.h"
#include "tests/api/view/view_testing.h"
#include "tests/component/analysis/analysis_testing.h"
#include "tests/component/analysis/image_view_fixture.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/facade/facade_testing.h"

namespace {

namespace DM = DiskManagementEx;
namespace Answers = Fdisk::AnalyzeParameterKeys;
using AnalysisTesting::CodeOf;

using boost::shared_ptr;
using Names = std::set<std::string>;

// Answers its analysis from a script and keeps the names it was asked.
class ScriptedAnalysis : public Zoapi::CommandBase {
 public:
  ScriptedAnalysis(const Fdisk::NamedVars::VarContainer& answer, Names* asked)
      : CommandBase(Fdisk::NamedVars::VarContainer()), answer_(answer), asked_(asked) {}
  const char* GetName() const override { return "ScriptedAnalysis"; }
  Fdisk::NamedVars::VarContainer Analyze(const Zoapi::ProviderPtr&,
                                         const std::set<Fdisk::AnalyzeRequest>& requests) override {
    // Drops the names of the analysis before, so a test sees just the last request. A command that
    // is never analysed leaves the old names standing.
    asked_->clear();
    for (const Fdisk::AnalyzeRequest& request : requests) asked_->insert(request.name);
    return answer_;
  }
  // The copy carries the same asked_ pointer, so names asked of a clone still reach the fixture.
  // This matters because the analyzers may work on a clone of the encoder's command.
  shared_ptr<CommandBase> Clone() const override { return boost::make_shared<ScriptedAnalysis>(*this); }
  void Run(Zoapi::ProviderPtr, Handler) override {}

 private:
  Fdisk::NamedVars::VarContainer answer_;
  // Not owned: the set belongs to the fixture and must outlive the command and its clones.
  Names* asked_;
};

// Loads a 64 MiB image whose one partition holds 16384 sectors, and keeps its volume, a free space
// and the disk for the tests. Analyze() runs the real analyzers with scripted encoders, so a test
// picks the engine's answer and reads back the questions from asked_.
class AnalysisRequests : public AnalysisTesting::ImageViewTest {
 protected:
  void SetUp() override {
    ImageViewTest::SetUp();
    const std::string image =
        ViewTesting::SfdiskImage(dir_ / "mbr.img", 64u << 20, "label: dos\nstart=2048, size=16384, type=83\n");
    Load(image + " 512");
    ASSERT_EQ(record_.Target->Groups.size(), 1u);
    // A space with a volume goes to volume_, one without to free_. If several spaces are of one
    // kind, the last one listed is kept.
    for (const auto& space : record_.Target->Groups.front()->Spaces) (space->SpaceVolume ? volume_ : free_) = space;
    ASSERT_TRUE(volume_ && free_);
    disk_ = record_.Target->Groups.front()->Disks.front();
  }

  // Every encoder makes the scripted command; `made` counts the calls.
  DM::AnalysisEncoders Scripted(const Fdisk::NamedVars::VarContainer& answer) {
    // The answer is captured by value, so the encoder may outlive the argument. It also holds
    // `this`, so it must not outlive the fixture.
    const DM::ContextEncoder encoder = [this, answer](const DM::ViewPair&, const DM::Context&) {
      ++made_;
      return DM::CommandList{boost::make_shared<ScriptedAnalysis>(answer, &asked_)};
    };
    // The same encoder sits in all four places, so the count and the script hold whichever one the
    // analyzer picks.
    return DM::AnalysisEncoders{encoder, encoder, encoder, encoder};
  }

  void Analyze(const shared_ptr<DM::Context>& context, const shared_ptr<DM::Analysis>& analysis,
               const Fdisk::NamedVars::VarContainer& answer) {
    // Needs a name: an unnamed temporary would be destroyed before the analysis starts.
    const CodecTesting::CallerVersion caller(5);
    DM::AnalyzeOperation(DM::ViewPair{record_, view_}, context, analysis, nullptr, Scripted(answer));
  }

  shared_ptr<DM::Space> volume_;
  shared_ptr<DM::Space> free_;
  shared_ptr<DM::Disk> disk_;
  Names asked_;
  // Analyze() does not reset it; a test that has already run analyses must set it to 0 before
  // counting.
  int made_ = 0;
};

// Setting IsInit marks an item as wanted, and the request names must match the case's set exactly,
// so a superfluous question fails as surely as a missing one. The scripted answer is empty because
// only the questions matter here.
TEST_F(AnalysisRequests, AVolumeAnalysisAsksForWhatIsWantedOnly) {
  struct Case {
    const char* what;
    std::function<void(DM::VolumeAnalysis&)> want;
    Names asked;
  };
  const Case cases[] = {
      {"placement", [](DM::VolumeAnalysis& a) { a.PossibleSpace.IsInit = true; }, {"VmTagAnalysisPlacement"}},
      {"sizes", [](DM::VolumeAnalysis& a) { a.VolumeSizeRestrictions.IsInit = true; }, {"AnalysisSize"}},
      {"file systems by any of three",
       [](DM::VolumeAnalysis& a) {
         // Two wanted items but one expected name: the file-system items share a single request,
         // and the next case shows that block sizes use it too.
         a.FileSystemsInformation.IsInit = true;
         a.PossibleFilesystemTypes.IsInit = true;
       },
       {"AnalysisFileSystemRestrictions"}},
      {"block sizes",
       [](DM::VolumeAnalysis& a) { a.PossibleBlockSizes.IsInit = true; },
       {"AnalysisFileSystemRestrictions"}},
      {"primary or logical",
       [](DM::VolumeAnalysis& a) { a.IsLogical.IsInit = true; },
       {"AnalysisPrimaryLogicalRestrictions"}},
      {"bytes per inode",
       [](DM::VolumeAnalysis& a) { a.SpacePerINodeRestrictions.IsInit = true; },
       {"AnalysisSpacePerINodeRestrictions"}},
  };
  for (const Case& c : cases) {
    auto context = boost::make_shared<DM::CreateVolumeContext>();
    context->TargetSpaceId = free_->ID;
    auto analysis = boost::make_shared<DM::CreateVolumeAnalysis>();
    c.want(*analysis);
    Analyze(context, analysis, Fdisk::NamedVars::VarContainer());
    EXPECT_EQ(asked_, c.asked) << c.what;
  }
  // Letters and label rules alone make no command.
  made_ = 0;
  auto context = boost::make_shared<DM::CreateVolumeContext>();
  // Naming the kind lets the label rules be looked up without a target, which this context leaves
  // unset.
  context->FileSystemType = std::u16string(u"FS_NTFS");
  auto analysis = boost::make_shared<DM::CreateVolumeAnalysis>();
  analysis->PossibleLetters.IsInit = true;
  analysis->LabelConstraints.IsInit = true;
  Analyze(context, analysis, Fdisk::NamedVars::VarContainer());
  EXPECT_EQ(made_, 0);
  EXPECT_EQ(analysis->LabelConstraints.Value.MaximumLength, 32u);
}

// The context's 4096 wins over the disk's own sector size. The range counted in 512-byte sectors
// is dropped, the other starts at 30 * 4096 = 122880 bytes, and the largest size is 10 * 4096 =
// 40960 bytes.
TEST_F(AnalysisRequests, ANamedSectorSizeScalesTheAnswersAndFiltersThePlacements) {
  Fdisk::NamedVars::VarContainer answer;
  const Zoapi::Symbol disk(disk_->ID);
  (void)answer.Set(Zoapi::VmTagAnalysisPlacement, Zoapi::DiskRangeSet{Zoapi::DiskRange{disk, 10, 20, 0, 512},
                                                                      Zoapi::DiskRange{disk, 30, 40, 0, 4096}});
  (void)answer.Set(Answers::AnalysisSize, Fdisk::AnalyzeParameters::SizeRange(2, 10));
  auto context = boost::make_shared<DM::MoveVolumeContext>();
  context->TargetSpaceId = free_->ID;
  context->SectorSize = 4096;
  auto analysis = boost::make_shared<DM::MoveVolumeAnalysis>();
  analysis->PossibleSpace.IsInit = true;
  analysis->VolumeSizeRestrictions.IsInit = true;
  Analyze(context, analysis, answer);
  ASSERT_EQ(analysis->PossibleSpace.Value.size(), 1u);
  EXPECT_EQ(analysis->PossibleSpace.Value[0].Start, 30u * 4096);
  EXPECT_EQ(analysis->VolumeSizeRestrictions.Value.Max, 10u * 4096);
}

TEST_F(AnalysisRequests, ADiskCopyAsksForWhatIsWantedAndCountsInTheSourceDisksSectors) {
  struct Case {
    bool size;
    bool proportional;
    // What the engine says of a copy as it is. True allows both values of the proportional item;
    // false leaves CAN_BE_TRUE alone, so the copy has to be proportional.
    bool asIs;
    Names asked;
    std::set<DM::AnalyseSetValue> methods;
  };
  const Case cases[] = {
      {true, false, false, {"AnalysisSize"}, {}},
      {false, true, true, {"AnalysisDiskCopyMethodAsIs"}, {DM::CAN_BE_FALSE, DM::CAN_BE_TRUE}},
      {true, true, false, {"AnalysisSize", "AnalysisDiskCopyMethodAsIs"}, {DM::CAN_BE_TRUE}},
  };
  for (const Case& c : cases) {
    Fdisk::NamedVars::VarContainer answer;
    // The answer holds an item only when the case asks for it, so an unasked item must come back
    // with IsInit still false and no value.
    if (c.size) (void)answer.Set(Answers::AnalysisSize, Fdisk::AnalyzeParameters::SizeRange(1000, 5000));
    if (c.proportional) (void)answer.Set(Answers::AnalysisDiskCopyMethodAsIs, c.asIs);
    auto context = boost::make_shared<DM::CopyDiskContext>();
    context->SourceDiskID = disk_->ID;
    auto analysis = boost::make_shared<DM::CopyDiskAnalysis>();
    analysis->MinimumTargetDiskSize.IsInit = c.size;
    analysis->ProportionalCopy.IsInit = c.proportional;
    Analyze(context, analysis, answer);
    EXPECT_EQ(asked_, c.asked);
    EXPECT_EQ(analysis->MinimumTargetDiskSize.IsInit, c.size);
    // The minimum is the lower end of the range, 1000 sectors of 512 bytes = 512000; the upper
    // end, 5000, plays no part.
    if (c.size) { EXPECT_EQ(analysis->MinimumTargetDiskSize.Value, 1000u * 512); }
    EXPECT_EQ(analysis->ProportionalCopy.IsInit, c.proportional);
    EXPECT_EQ(analysis->ProportionalCopy.Value, c.methods);
  }
}

TEST_F(AnalysisRequests, TheSplitCommandTakesTheContextsSectorSizeOrTheSettledOne) {
  struct Case {
    uint64_t contextSize;
    // The sector size the analysis has already settled on, handed over in the request. It counts
    // only when the context's own value is 0.
    uint64_t settled;
    uint32_t expected;
  };
  const Case cases[] = {
      {4096, 512, 4096},
      {0, 512, 512},
      // Only the low 32 bits travel.
      {(1ull << 32) | 2048, 512, 2048},
  };
  for (const Case& c : cases) {
    DM::SplitVolumeContext context;
    context.TargetSpaceId = volume_->ID;
    context.SectorSize.Value = c.contextSize;
    context.Paths = {u"/home", u"/srv"};
    // An arbitrary size that must not show up in the command: the bag's Size is expected to be 0
    // below.
    context.TargetVolumeSize = 12345;
    DM::CommandRequest request;
    request.sectorSize = c.settled;
    const Zoapi::CommandPtr split = DM::MakeSplitCommand(DM::ViewPair{record_, view_}, context, request);
    ASSERT_TRUE(split);
    EXPECT_STREQ(split->GetName(), "Split");
    const Fdisk::NamedVars::VarContainer& bag = split->GetParameters();
    EXPECT_EQ(bag.Get(Fdisk::OperationKeys::DiskSectorSize), c.expected);
    EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Size), 0u);
    // The context names neither a system nor mount points, so both keys are absent rather than
    // present with an empty value.
    EXPECT_FALSE(bag.Has(Zoapi::VmTagOperatingSystemSymbol));
    EXPECT_FALSE(bag.Has(Fdisk::OperationKeys::SetMountPoints));
    // The volume to split is named in the nested source bag, together with one query for each of
    // the two paths.
    const Fdisk::NamedVars::VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
    EXPECT_EQ(source.Get(Zoapi::VmTagPortionSymbol), Zoapi::Symbol(volume_->ID));
    EXPECT_EQ(source.Get(Fdisk::OperationKeys::CopyFileQueryList).size(), 2u);
  }
  // Another code, or a target that is no volume.
  DM::SplitVolumeContext context;
  // The free space is found but holds no volume, which has its own code, apart from the one for a
  // wrong kind of context.
  context.TargetSpaceId = free_->ID;
  EXPECT_EQ(CodeOf([&] {
              DM::MakeSplitCommand(DM::ViewPair{record_, view_}, context, DM::CommandRequest());
            }),
            0x950002u);
  DM::CreateVolumeContext create;
  // A target that would do for a split, so the refusal can only come from the kind of context.
  create.TargetSpaceId = volume_->ID;
  EXPECT_EQ(CodeOf([&] {
              DM::MakeSplitCommand(DM::ViewPair{record_, view_}, create, DM::CommandRequest());
            }),
            0x950033u);
}

TEST_F(AnalysisRequests, LabelRulesWithoutAKindComeFromTheTargetVolumesFileSystem) {
  auto context = boost::make_shared<DM::FormatVolumeContext>();
  context->TargetSpaceId = volume_->ID;
  auto analysis = boost::make_shared<DM::FormatVolumeAnalysis>();
  // Values that no rule would give, so the zero length and empty set below prove they were
  // overwritten. The assignment also marks the item as wanted.
  analysis->LabelConstraints = DM::LabelConstraints{99, u"sent"};
  Analyze(context, analysis, Fdisk::NamedVars::VarContainer());
  // No file system on the image's volume yet: the "none" row.
  EXPECT_EQ(analysis->LabelConstraints.Value.MaximumLength, 0u);
  EXPECT_EQ(analysis->LabelConstraints.Value.LegalLettersRegexp, u"");
  EXPECT_EQ(made_, 0);
}

}  // namespace
