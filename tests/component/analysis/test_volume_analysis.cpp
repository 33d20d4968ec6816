// The analyzers' own logic over hand-made records and engine answers: the
// choice of analyzer, the checks before any work, the label rules, the
// sector size the answers count in, the answers turned into bytes, the
// format values and the commands made for format, change and a disk copy.
#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <set>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "component/analysis/operation_analyzers.h"
#include "component/analysis/volume_analysis.h"
#include "engine/operations/create_planning.h"
#include "tests/component/analysis/analysis_testing.h"
#include "tests/component/codecs/codec_testing.h"

namespace {

namespace DM = DiskManagementEx;
namespace Answers = Fdisk::AnalyzeParameterKeys;
using AnalysisTesting::DiskRecord;
using AnalysisTesting::CodeOf;
using boost::make_shared;
using boost::shared_ptr;
using CodecTesting::MakeId;

// Characters a FAT label may not hold. The tests compare them with LegalLettersRegexp, which
// carries the forbidden characters in spite of its name.
constexpr char16_t kFatSet[] = u"*?/\\|.,;:+=[]><\"";

// A computer with one group of two disks (512 then 4096-byte sectors) and
// one free space, and an API view that is never reached.
struct Records {
  DM::View record = CodecTesting::RecordWithComputer();
  shared_ptr<DM::Space> space = make_shared<DM::Space>();
  shared_ptr<DM::DiskGroup> group = make_shared<DM::DiskGroup>();

  Records() {
    group->ID = MakeId(20);
    // The order matters: the 512-byte disk is first, so it gives the sector size when no other
    // source names one.
    group->Disks = {DiskRecord(MakeId(1), 512), DiskRecord(MakeId(2), 4096)};
    space->ID = MakeId(10);
    space->GroupID = group->ID;
    group->Spaces = {space};
    record.Target->Groups = {group};
    // The computer's list and the group's share the disk records but are separate lists; emptying
    // the group's leaves this one filled.
    record.Target->Disks = group->Disks;
  }
  DM::ViewPair Pair() { return DM::ViewPair{record, nullptr}; }
};

// Three kinds of refusal are told apart: 0x950034 when no analyzer serves the context, 0x950033
// when the analysis is not of the context's kind, and 0x950001 when the wanted items do not go
// together or lack a target.
TEST(OperationAnalyzers, TheRecordsCodesPickAndGuardTheAnalyzer) {
  Records records;
  struct Case {
    const char* what;
    shared_ptr<DM::Context> context;
    shared_ptr<DM::Analysis> analysis;
    // 0 means the call must return without an error. The last case gets there with no target and
    // no API view, since nothing wanted means no engine run.
    uint32_t code;
  };
  auto labelAndTypes = make_shared<DM::CreateVolumeAnalysis>();
  labelAndTypes->LabelConstraints.IsInit = true;
  labelAndTypes->PossibleFilesystemTypes.IsInit = true;
  auto blocksAndTypes = make_shared<DM::FormatVolumeAnalysis>();
  blocksAndTypes->PossibleBlockSizes.IsInit = true;
  blocksAndTypes->PossibleFilesystemTypes.IsInit = true;
  auto engineWithoutTarget = make_shared<DM::ChangeVolumeAnalysis>();
  // The primary or logical choice comes from the engine, which needs a target space; the context
  // in this case names none.
  engineWithoutTarget->IsLogical.IsInit = true;
  const Case cases[] = {
      {"no analyzer for code 5", make_shared<DM::ConvertDiskContext>(), make_shared<DM::ConvertDiskAnalysis>(),
       0x950034},
      {"create context, copy analysis", make_shared<DM::CreateVolumeContext>(), make_shared<DM::CopyVolumeAnalysis>(),
       0x950033},
      {"copy context, create analysis", make_shared<DM::CopyVolumeContext>(), make_shared<DM::CreateVolumeAnalysis>(),
       0x950033},
      {"disk copy, volume analysis", make_shared<DM::CopyDiskContext>(), make_shared<DM::MoveVolumeAnalysis>(),
       0x950033},
      {"label with file-system types", make_shared<DM::CreateVolumeContext>(), labelAndTypes, 0x950001},
      {"block sizes with file-system types", make_shared<DM::FormatVolumeContext>(), blocksAndTypes, 0x950001},
      {"engine item without a target", make_shared<DM::ChangeVolumeContext>(), engineWithoutTarget, 0x950001},
      {"nothing asked", make_shared<DM::SplitVolumeContext>(), make_shared<DM::SplitVolumeAnalysis>(), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CodeOf([&] { DM::AnalyzeOperation(records.Pair(), c.context, c.analysis, nullptr); }), c.code)
        << c.what;
}

TEST(OperationAnalyzers, ABreakMirrorAnswersTheLabelAloneAndNeverAsksTheEngine) {
  Records records;
  auto context = make_shared<DM::BreakMirrorContext>();
  context->FileSystemType = std::u16string(u"FS_FAT32");
  auto analysis = make_shared<DM::BreakMirrorAnalysis>();
  analysis->LabelConstraints.IsInit = true;
  // An item already filled by the caller, to show that it comes back unchanged.
  analysis->PossibleFilesystemTypes = std::set<std::u16string>{u"sent"};
  analysis->PossibleSpace.IsInit = true;
  // No API view: an engine run would fail.
  DM::AnalyzeOperation(records.Pair(), context, analysis, nullptr);
  EXPECT_EQ(analysis->LabelConstraints.Value.MaximumLength, 11u);
  EXPECT_EQ(analysis->LabelConstraints.Value.LegalLettersRegexp, kFatSet);
  EXPECT_EQ(analysis->PossibleFilesystemTypes.Value, std::set<std::u16string>{u"sent"});
  // Possible space was wanted, but it stays marked and empty: this analyzer gives no engine
  // answers and does not report that as an error.
  EXPECT_TRUE(analysis->PossibleSpace.IsInit);
  EXPECT_TRUE(analysis->PossibleSpace.Value.empty());
}

TEST(OperationAnalyzers, LabelRulesComeFromTheFileSystemTable) {
  Records records;
  struct Case {
    const char16_t* type;
    uint32_t code;
    uint32_t length;
    std::u16string forbidden;
  };
  // Kinds are matched by their exact names: the lower-case fs_ntfs is refused with the same code
  // as FS_EXFAT, which has no row of its own.
  const Case cases[] = {
      {u"FS_FAT32", 0, 11, kFatSet}, {u"FS_FAT16", 0, 11, kFatSet},  {u"FS_NTFS", 0, 32, u""},
      {u"FS_EXT4FS", 0, 16, u""},    {u"fs_ntfs", 0x950035, 0, u""}, {u"FS_EXFAT", 0x950035, 0, u""},
  };
  for (const Case& c : cases) {
    DM::CreateVolumeContext context;
    context.FileSystemType = std::u16string(c.type);
    DM::CreateVolumeAnalysis analysis;
    analysis.LabelConstraints.IsInit = true;
    ASSERT_EQ(CodeOf([&] { DM::FillLabelConstraints(records.Pair(), context, analysis); }), c.code)
        << std::string(c.type, c.type + std::char_traits<char16_t>::length(c.type));
    // A refused kind has no rules to compare.
    if (c.code != 0) continue;
    EXPECT_EQ(analysis.LabelConstraints.Value.MaximumLength, c.length);
    EXPECT_EQ(analysis.LabelConstraints.Value.LegalLettersRegexp, c.forbidden);
  }
  // Without a kind the target volume names it, so a target is needed.
  DM::CreateVolumeContext bare;
  DM::CreateVolumeAnalysis asked;
  asked.LabelConstraints.IsInit = true;
  EXPECT_EQ(CodeOf([&] { DM::FillLabelConstraints(records.Pair(), bare, asked); }), 0x950001u);
}

TEST(OperationAnalyzers, TheSectorSizeIsTheContextsThenThePreferredDiskThenTheGroupsFirst) {
  Records records;
  struct Case {
    const char* what;
    // 0 means that the context names no sector size and the next source is tried.
    uint64_t contextSize;
    bool preferred;
    DM::Guid preferredDisk;
    uint64_t expected;
  };
  const Case cases[] = {
      {"the context's own", 2048, true, MakeId(2), 2048},
      {"0 in the context: the preferred disk", 0, true, MakeId(2), 4096},
      {"a preferred disk not found: the group's first", 0, true, MakeId(9), 512},
      {"no preference: the group's first", 0, false, DM::Guid(), 512},
  };
  for (const Case& c : cases) {
    DM::CreateVolumeContext context;
    context.SectorSize = c.contextSize;
    // Only the disk's ID is given and the list of extents stays empty: the disk alone settles the
    // sector size.
    if (c.preferred) context.PreferableSpace.Value.push_back(DM::PreferredDiskSpace{c.preferredDisk, {}});
    EXPECT_EQ(DM::AnalysisSectorSize(*records.record.Target, context, *records.space), c.expected) << c.what;
  }
  // With nothing to take it from.
  DM::CreateVolumeContext context;
  // The computer still lists both disks, but only those of the space's group count, so an empty
  // group fails instead of borrowing a size from elsewhere.
  records.group->Disks.clear();
  EXPECT_EQ(CodeOf([&] { DM::AnalysisSectorSize(*records.record.Target, context, *records.space); }), 0x950001u);
  // Now the group itself cannot be found, which gives the same code as a group without disks.
  records.space->GroupID = MakeId(99);
  EXPECT_EQ(CodeOf([&] { DM::AnalysisSectorSize(*records.record.Target, context, *records.space); }), 0x950001u);
}

// Every answer item the engine can give, for a space on disk 1.
Fdisk::NamedVars::VarContainer FullAnswer() {
  Fdisk::NamedVars::VarContainer answer;
  const Zoapi::Symbol disk(MakeId(1));
  (void)answer.Set(Zoapi::VmTagAnalysisPlacement, Zoapi::DiskRangeSet{Zoapi::DiskRange{disk, 2048, 4096, 7, 512},
                                                                      Zoapi::DiskRange{disk, 8192, 10240, 0, 4096},
                                                                      Zoapi::DiskRange{disk, 20480, 20481, 0, 512}});
  (void)answer.Set(Answers::AnalysisSize, Fdisk::AnalyzeParameters::SizeRange(1, 2048));
  Fdisk::AnalyzeParameters::FileSystemInfo ntfs;
  ntfs.fsType = 10;
  // Cluster sizes count in sectors, as do the smallest and largest file system for each. With
  // 512-byte sectors the second row means blocks of 8 * 512 = 4096 bytes and a file system of
  // 409600 to 819200 bytes.
  ntfs.clusterSizes = {{1, 100, 200, 0}, {8, 800, 1600, 0}};
  ntfs.maxLabelLength = 32;
  Fdisk::AnalyzeParameters::FileSystemInfo fat;
  // This kind gets no cluster sizes on purpose, so it can be described but not offered as a
  // choice.
  fat.fsType = 14;
  fat.maxLabelLength = 11;
  fat.forbiddenLabelChars = u"*?";
  (void)answer.Set(Answers::AnalysisFileSystemRestrictions,
                   std::list<Fdisk::AnalyzeParameters::FileSystemInfo>{ntfs, fat});
  (void)answer.Set(Answers::AnalysisPrimaryLogicalRestrictions,
                   Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions{false, true, true});
  (void)answer.Set(Answers::AnalysisSpacePerINodeRestrictions, Fdisk::AnalyzeParameters::SizeRange(4096, 65536));
  return answer;
}

// Marks the items that engine answers can fill; letters and label rules are left out because they
// do not come from the engine. A new object each time keeps one conversion's results out of the
// next.
DM::CreateVolumeAnalysis AskingEverything() {
  DM::CreateVolumeAnalysis analysis;
  analysis.PossibleSpace.IsInit = true;
  analysis.VolumeSizeRestrictions.IsInit = true;
  analysis.FileSystemsInformation.IsInit = true;
  analysis.PossibleFilesystemTypes.IsInit = true;
  analysis.PossibleBlockSizes.IsInit = true;
  analysis.IsLogical.IsInit = true;
  analysis.SpacePerINodeRestrictions.IsInit = true;
  return analysis;
}

TEST(OperationAnalyzers, EngineAnswersBecomeBytesOfTheSettledSectorSize) {
  Records records;
  auto volume = make_shared<DM::Volume>();
  volume->VolumeFileSystem = make_shared<DM::FileSystem>();
  // Possible block sizes are those of the target volume's present file system, so the volume needs
  // a kind that the answer describes. NTFS with clusters of 1 and 8 sectors gives 512 and 4096.
  volume->VolumeFileSystem->FSType = u"FS_NTFS";
  records.space->SpaceVolume = volume;
  DM::CreateVolumeAnalysis analysis = AskingEverything();
  DM::ConvertEngineAnswers(FullAnswer(), 512, *records.space, analysis);

  // The range counted in 4096-byte sectors is dropped.
  ASSERT_EQ(analysis.PossibleSpace.Value.size(), 2u);
  const DM::DiskExtent& first = analysis.PossibleSpace.Value[0];
  EXPECT_EQ(first.DiskID, MakeId(1));
  // 2048 * 512. The end is 4096 * 512, and the size is the difference, so the end sector itself is
  // not part of the extent.
  EXPECT_EQ(first.Start, 1048576u);
  EXPECT_EQ(first.End, 2097152u);
  EXPECT_EQ(first.Size, 1048576u);
  // One sector, from 20480 up to but not including 20481.
  EXPECT_EQ(analysis.PossibleSpace.Value[1].Size, 512u);
  EXPECT_EQ(analysis.VolumeSizeRestrictions.Value.Min, 512u);
  EXPECT_EQ(analysis.VolumeSizeRestrictions.Value.Max, 1048576u);

  ASSERT_EQ(analysis.FileSystemsInformation.Value.size(), 2u);
  // The kinds keep the order of the engine's list, so the front one is NTFS and the back one
  // FAT32.
  const DM::FileSystemInformation& ntfs = analysis.FileSystemsInformation.Value.front();
  EXPECT_EQ(ntfs.Type, u"FS_NTFS");
  ASSERT_EQ(ntfs.SizeInfos.size(), 2u);
  EXPECT_EQ(ntfs.SizeInfos.back().BlockSize, 4096u);
  EXPECT_EQ(ntfs.SizeInfos.back().FileSystemSizeLimit.Min, 800u * 512);
  EXPECT_EQ(ntfs.SizeInfos.back().FileSystemSizeLimit.Max, 1600u * 512);
  const DM::FileSystemInformation& fat = analysis.FileSystemsInformation.Value.back();
  EXPECT_EQ(fat.Type, u"FS_FAT32");
  EXPECT_TRUE(fat.SizeInfos.empty());
  EXPECT_EQ(fat.LabelConstraints.MaximumLength, 11u);
  // The engine's forbidden characters are passed on unchanged.
  EXPECT_EQ(fat.LabelConstraints.LegalLettersRegexp, u"*?");
  // A kind without sizes is listed but cannot be chosen.
  EXPECT_EQ(analysis.PossibleFilesystemTypes.Value, std::set<std::u16string>{u"FS_NTFS"});
  EXPECT_EQ(analysis.PossibleBlockSizes.Value, (std::set<uint64_t>{512, 4096}));
  EXPECT_EQ(analysis.IsLogical.Value, (std::set<DM::AnalyseSetValue>{DM::CAN_BE_FALSE, DM::CAN_BE_TRUE}));
  // Bytes per inode are not sectors.
  EXPECT_EQ(analysis.SpacePerINodeRestrictions.Value.Min, 4096u);
  // Multiplied by the sector size this would be 65536 * 512; it must stay 65536.
  EXPECT_EQ(analysis.SpacePerINodeRestrictions.Value.Max, 65536u);

  // Counted in 4096-byte sectors only the other range stays.
  DM::CreateVolumeAnalysis big = AskingEverything();
  // The same answer read with another sector size. The placements are filtered by the size they
  // were counted in, while the size range carries none and is simply scaled: its upper end becomes
  // 2048 * 4096 = 8388608 bytes.
  DM::ConvertEngineAnswers(FullAnswer(), 4096, *records.space, big);
  ASSERT_EQ(big.PossibleSpace.Value.size(), 1u);
  EXPECT_EQ(big.PossibleSpace.Value[0].Start, 8192u * 4096);
  EXPECT_EQ(big.VolumeSizeRestrictions.Value.Max, 2048u * 4096);
}

TEST(OperationAnalyzers, PrimaryAndLogicalFlagsAndUnansweredItems) {
  Records records;
  struct Case {
    Fdisk::AnalyzeParameters::PrimaryLogicalRestrictions flags;
    std::set<DM::AnalyseSetValue> expected;
  };
  // The second flag adds CAN_BE_FALSE and the third CAN_BE_TRUE. The first overrules both: in the
  // second case the third flag is set too, yet NO_MEANING stands alone.
  const Case cases[] = {
      {{false, true, true}, {DM::CAN_BE_FALSE, DM::CAN_BE_TRUE}},
      {{true, false, true}, {DM::NO_MEANING}},
      {{false, false, true}, {DM::CAN_BE_TRUE}},
      {{false, false, false}, {}},
  };
  for (const Case& c : cases) {
    Fdisk::NamedVars::VarContainer answer;
    (void)answer.Set(Answers::AnalysisPrimaryLogicalRestrictions, c.flags);
    DM::CreateVolumeAnalysis analysis;
    analysis.IsLogical.IsInit = true;
    analysis.PossibleBlockSizes = std::set<uint64_t>{1};
    DM::ConvertEngineAnswers(answer, 512, *records.space, analysis);
    // Holds for the last case as well: with no flag set, the item is answered with an empty set
    // rather than marked as unanswered.
    EXPECT_TRUE(analysis.IsLogical.IsInit);
    EXPECT_EQ(analysis.IsLogical.Value, c.expected);
    // Not in the answer: left as sent.
    EXPECT_EQ(analysis.PossibleBlockSizes.Value, std::set<uint64_t>{1});
  }
  // No volume on the target: block sizes stay unanswered.
  DM::CreateVolumeAnalysis analysis = AskingEverything();
  DM::ConvertEngineAnswers(FullAnswer(), 512, *records.space, analysis);
  EXPECT_TRUE(analysis.PossibleBlockSizes.Value.empty());
}

TEST(OperationAnalyzers, AnswersThatCannotBeReadFail) {
  Records records;
  // Stores a bool under the name of the size answer. A value of the wrong type must raise an error
  // and not pass for an item the engine left out.
  Fdisk::NamedVars::VarContainer wrongType;
  (void)wrongType.Set(Fdisk::NamedVars::VarKey<bool>(Answers::AnalysisSize.name), true);
  DM::CreateVolumeAnalysis analysis = AskingEverything();
  EXPECT_EQ(CodeOf([&] { DM::ConvertEngineAnswers(wrongType, 512, *records.space, analysis); }), 0x100802u);

  Fdisk::NamedVars::VarContainer noRow;
  Fdisk::AnalyzeParameters::FileSystemInfo exfat;
  // A kind with no row in the name table. The whole conversion fails; the entry is not quietly
  // skipped.
  exfat.fsType = 15;
  (void)noRow.Set(Answers::AnalysisFileSystemRestrictions, std::list<Fdisk::AnalyzeParameters::FileSystemInfo>{exfat});
  EXPECT_EQ(CodeOf([&] { DM::ConvertEngineAnswers(noRow, 512, *records.space, analysis); }), 0x950035u);
}

TEST(OperationAnalyzers, ByteCountsSaturateInsteadOfWrapping) {
  Records records;
  // 2^56 - 1 sectors. Times 512 that is 2^65 - 512 bytes, more than 64 bits hold, so a plain
  // product would wrap.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 256;
  Fdisk::NamedVars::VarContainer answer;
  (void)answer.Set(Zoapi::VmTagAnalysisPlacement,
                   Zoapi::DiskRangeSet{Zoapi::DiskRange{Zoapi::Symbol(MakeId(1)), huge - 1, huge, 0, 512}});
  (void)answer.Set(Answers::AnalysisSize, Fdisk::AnalyzeParameters::SizeRange(1, huge));
  DM::CreateVolumeAnalysis analysis = AskingEverything();
  DM::ConvertEngineAnswers(answer, 512, *records.space, analysis);
  ASSERT_EQ(analysis.PossibleSpace.Value.size(), 1u);
  EXPECT_EQ(analysis.PossibleSpace.Value[0].End, std::numeric_limits<uint64_t>::max());
  // The start reaches the 64-bit limit as well, so end minus start in bytes would be 0. The size
  // has to come from the sector counts: one sector, 512 bytes.
  EXPECT_EQ(analysis.PossibleSpace.Value[0].Size, 512u);
  EXPECT_EQ(analysis.VolumeSizeRestrictions.Value.Max, std::numeric_limits<uint64_t>::max());
}

TEST(OperationAnalyzers, FormatValuesAreWrittenUnlessNoneOrReadOnly) {
  Fdisk::NamedVars::VarContainer untouched;
  // With no kind, no block size and the flag off, no key is written, so the bag stays empty
  // instead of holding zeros.
  DM::SetFormatParameters(untouched, DM::kNoFormatKind, 0, false);
  EXPECT_TRUE(untouched.Empty());

  Fdisk::NamedVars::VarContainer all;
  DM::SetFormatParameters(all, 14, 8, true);
  EXPECT_EQ(all.Get(Fdisk::FsKeys::FSType), static_cast<Fdisk::fs_type>(14));
  EXPECT_EQ(static_cast<uint32_t>(all.Get(Fdisk::FsKeys::BlockSize)), 8u);
  EXPECT_TRUE(all.Get(Fdisk::FsKeys::FormatEnable64KClusters));

  // A read-only kind keeps its value; the others are still written.
  Fdisk::NamedVars::VarContainer locked;
  // Same name as the usual key but marked read-only, so the value stored with it may not be
  // replaced afterwards.
  const Fdisk::NamedVars::VarKey<Fdisk::fs_type> lockedType(Fdisk::FsKeys::FSType.name, Fdisk::NamedVars::kReadOnly);
  (void)locked.Set(lockedType, static_cast<Fdisk::fs_type>(10));
  // Must not fail on the locked kind, nor stop there: the block size and the cluster flag still
  // have to be written.
  DM::SetFormatParameters(locked, 14, 8, true);
  EXPECT_EQ(locked.Get(Fdisk::FsKeys::FSType), static_cast<Fdisk::fs_type>(10));
  EXPECT_EQ(static_cast<uint32_t>(locked.Get(Fdisk::FsKeys::BlockSize)), 8u);
  EXPECT_TRUE(locked.Get(Fdisk::FsKeys::FormatEnable64KClusters));
}

TEST(OperationAnalyzers, TheEncodedCommandIsAClonedFirstCommandWithTheFormatValues) {
  Records records;
  const DM::CreateVolumeContext context;
  // A request left at its defaults names no format kind, so the command gets the 64K cluster flag
  // but no FSType.
  DM::CommandRequest request;
  const Zoapi::CommandPtr made = make_shared<Zoapi::Commands::Format>(Fdisk::NamedVars::VarContainer());
  // Of another type than the first, so the name check below shows which of the two was taken.
  const Zoapi::CommandPtr second = make_shared<Zoapi::Commands::Resize>(Fdisk::NamedVars::VarContainer());
  const DM::ContextEncoder encoder = [&](const DM::ViewPair&, const DM::Context&) {
    return DM::CommandList{made, second};
  };
  const Zoapi::CommandPtr command = DM::MakeEncodedCommand(encoder, records.Pair(), context, request);
  ASSERT_TRUE(command);
  EXPECT_NE(command, made);
  EXPECT_STREQ(command->GetName(), made->GetName());
  EXPECT_TRUE(command->GetParameters().Get(Fdisk::FsKeys::FormatEnable64KClusters));
  EXPECT_FALSE(command->GetParameters().Has(Fdisk::FsKeys::FSType));
  // The values went into the clone; the encoder's own command keeps its empty bag and can be
  // handed out again.
  EXPECT_TRUE(made->GetParameters().Empty());

  // An encoder that makes no command and a missing encoder are different failures: the first gives
  // 0x950001, the second 0x950034.
  const DM::ContextEncoder none = [](const DM::ViewPair&, const DM::Context&) { return DM::CommandList(); };
  EXPECT_EQ(CodeOf([&] { DM::MakeEncodedCommand(none, records.Pair(), context, request); }), 0x950001u);
  EXPECT_EQ(CodeOf([&] { DM::MakeEncodedCommand(DM::ContextEncoder(), records.Pair(), context, request); }),
            0x950034u);
}

TEST(OperationAnalyzers, FormatAndChangeCommandsNameTheTargetAndCarryTheFormatValues) {
  Records records;
  DM::ChangeVolumeContext context;
  context.TargetSpaceId = MakeId(10);
  context.OperatingSystemID = MakeId(30);
  DM::CommandRequest request;
  const auto expectFormatValues = [&](const Fdisk::NamedVars::VarContainer& bag, bool withTarget) {
    EXPECT_TRUE(bag.Get(Fdisk::FsKeys::FormatEnable64KClusters));
    EXPECT_FALSE(bag.Has(Fdisk::FsKeys::FSType));
    EXPECT_FALSE(bag.Has(Fdisk::FsKeys::BlockSize));
    EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol), Zoapi::Symbol(MakeId(30)));
    if (!withTarget) return;
    EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbol), Zoapi::Symbol(MakeId(10)));
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Zoapi::Symbol(records.record.Target->ID));
  };
  // Versions 1 and 2 give a plain format command with the values in its own bag. Version 3 gives a
  // resize that carries them in its nested source bag.
  for (uint64_t version : {1u, 2u}) {
    request.version = version;
    const Zoapi::CommandPtr command = DM::MakeChangeCommand(records.Pair(), context, request);
    EXPECT_STREQ(command->GetName(), "Format") << version;
    expectFormatValues(command->GetParameters(), true);
    // Writes the command out as text and reads it back, to show that the target survives the trip.
    const auto back = CodecTesting::ThroughText(*command);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetParameters().Get(Zoapi::VmTagPortionSymbol), Zoapi::Symbol(MakeId(10)));
  }
  request.version = 3;
  const Zoapi::CommandPtr resize = DM::MakeChangeCommand(records.Pair(), context, request);
  EXPECT_STREQ(resize->GetName(), "Resize");
  const Fdisk::NamedVars::VarContainer& bag = resize->GetParameters();
  EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbol), Zoapi::Symbol(MakeId(10)));
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Zoapi::Symbol(records.record.Target->ID));
  // The outer bag of a resize names just the target and the computer; a format value there would
  // be in the wrong place.
  EXPECT_FALSE(bag.Has(Fdisk::FsKeys::FormatEnable64KClusters));
  expectFormatValues(bag.Get(Fdisk::OperationKeys::Source), true);

  DM::FormatVolumeContext format;
  format.TargetSpaceId = MakeId(10);
  format.OperatingSystemID = MakeId(30);
  // The request still says version 3, yet the format values are expected in the command's own bag:
  // the version moves them only for a change. The command is a temporary that lives until this
  // statement ends, so the reference passed to the check stays valid.
  expectFormatValues(DM::MakeFormatCommand(records.Pair(), format, request)->GetParameters(), true);
}

TEST(OperationAnalyzers, ADiskCopyNeedsItsSourceDiskAndAnEncoder) {
  Records records;
  auto context = make_shared<DM::CopyDiskContext>();
  // No disk has this ID. The encoders are empty too, so the code shows that the source disk is
  // looked up before an encoder is needed.
  context->SourceDiskID = MakeId(9);
  context->DestinationDiskID = MakeId(2);
  auto analysis = make_shared<DM::CopyDiskAnalysis>();
  analysis->MinimumTargetDiskSize.IsInit = true;
  DM::AnalysisEncoders encoders;
  EXPECT_EQ(CodeOf([&] { DM::AnalyzeOperation(records.Pair(), context, analysis, nullptr, encoders); }),
            0x950001u);
  // With a source disk that exists, the same call gets further and fails on the missing encoder.
  context->SourceDiskID = MakeId(1);
  EXPECT_EQ(CodeOf([&] { DM::AnalyzeOperation(records.Pair(), context, analysis, nullptr, encoders); }),
            0x950034u);
  auto mismatched = make_shared<DM::CreateVolumeAnalysis>();
  // The opcode now claims a disk copy while the object is still a volume analysis. The guard must
  // go by the object's type, or it would be used as something it is not.
  mismatched->Opcode = DM::OPERATION_COPY_DISK;
  EXPECT_EQ(CodeOf([&] { DM::AnalyzeOperation(records.Pair(), context, mismatched, nullptr, encoders); }),
            0x950033u);
}

}  // namespace
