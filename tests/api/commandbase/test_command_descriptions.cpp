// Titles and full descriptions of queued commands, filled from the message
// table over a small view: one MBR disk with a volume and a free space, a
// dynamic disk, a missing disk and a RAID device.
#include <gtest/gtest.h>

#include <functional>

#include "api/commandbase/command_descriptions.h"
#include "api/commands/commands.h"
#include "engine/core/parameter_keys.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
using Bag = Fdisk::NamedVars::VarContainer;
namespace C = Zoapi::Commands;
namespace SN = Zoapi::SchemeNames;

// Checks the texts that DescribeCommand builds by comparing them with literal strings. Apart from
// the test of AddChangeArg, each test makes a fresh Rig, a small fake view of disks, a volume, a
// group and a system, fills a parameter bag and passes both to Describe, which wraps the bag in a
// command of the given type. The bag names objects by symbol and holds the requested new values,
// so a text can join current values from the rig with new ones from the bag. A change to the rig's
// sizes, numbers or letter therefore changes many expected texts.
Bag NumberedDisk(uint64_t sectors, uint32_t number) {
  Bag bag = DiskBag(sectors);
  (void)bag.Set(Fdisk::DiskKeys::kDiskOrderNumber, number);
  return bag;
}

// The sizes reappear in the expected texts: 2048000 sectors of 512 bytes read 1000.00 MB, 4096
// read 2.00 MB, and the volume's 2048 read 1.00 MB. Symbols must stay distinct, since the bags
// refer to objects by them alone.
struct Rig {
  shared_ptr<FakeView> view{new FakeView()};
  shared_ptr<Zoapi::FixedDisk> mbrDisk = MakeFixed(Sym(1), NumberedDisk(2048000, 0));
  shared_ptr<Zoapi::FixedDisk> rawDisk{
      new Zoapi::FixedDisk(Sym(2), {}, NumberedDisk(4096, 1), Zoapi::SchemeNameList{SN::kRaw})};
  shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(3));
  shared_ptr<Zoapi::DiskSpace> volume;
  shared_ptr<Zoapi::DiskGroup> group;
  shared_ptr<Zoapi::OperatingSystem> system;

  Rig() {
    Zoapi::PS::Mbr::VolumeParams params;
    params.partitionType = 0x07;
    params.primaryFlag = 1;
    volume = NewVolume<Zoapi::MbrVolume>(Sym(10), {Piece(Sym(1), 2048, 2048)}, params);
    // The group spans disks 0 and 1, which is where the lists "0, 1" come from; the missing disk
    // stays outside it.
    group = MakeGroup(Sym(20), {volume}, {mbrDisk, rawDisk});
    Zoapi::OperatingSystem::Info info;
    info.displayName = u"Linux";
    // This mount entry gives volume 10 the letter F that the texts show.
    info.volumeMountPoints[Sym(10)] = Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(u"F:\\")}, u"");
    system = Zoapi::CreateOperatingSystem(17, Sym(30), info, {});
    view->computers.push_back(MakeLocal(Sym(40), {mbrDisk, rawDisk, missing}, {group}, {{system}, {}}));
  }
  shared_ptr<const Zoapi::View> View() const { return view; }

  Bag OnVolume() const {
    Bag bag;
    (void)bag.Set(Zoapi::VmTagPortionSymbol, Sym(10));
    (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Sym(30));
    return bag;
  }
  Bag OnDevice(uint32_t device) const {
    Bag bag;
    (void)bag.Set(Zoapi::VmTagDeviceSymbol, Sym(device));
    return bag;
  }
};

// A title of 0 asks for the full description, 1 for the title alone.
template <class Command>
std::u16string Describe(const Rig& rig, const Bag& bag, uint32_t title = 0) {
  return Zoapi::DescribeCommand(rig.View(), Command(bag), title);
}

// The rig's volume with nothing changed. Label and file system read N/A because the rig gives it
// neither.
const std::u16string kVolume =
    u"  Disk: 0\n  Letter: F\n  Label: N/A\n  Size: 1.00 MB\n  File system: N/A\n";

TEST(CommandDescriptions, TitlesAreTheMessagesThemselves) {
  Rig rig;
  EXPECT_EQ(Describe<C::Create>(rig, {}, 1), u"Creating new volume");
  EXPECT_EQ(Describe<C::CopyDisk>(rig, {}, 1), u"Cloning basic disk");
  EXPECT_EQ(Describe<C::MigrateDisks>(rig, {}, 1), u"Importing foreign disk group to an existing disk group");
  Bag active;
  (void)active.Set(Fdisk::MbrKeys::ActiveFlag, true);
  EXPECT_EQ(Describe<C::SetActive>(rig, active, 1), u"Marking volume as active");
  (void)active.Set(Fdisk::MbrKeys::ActiveFlag, false);
  EXPECT_EQ(Describe<C::SetActive>(rig, active, 1), u"Making volume not active");
  // Kinds without a row, and the online switch without its flag.
  EXPECT_EQ(Describe<C::Evacuate>(rig, {}, 1), u"");
  EXPECT_EQ(Describe<C::Evacuate>(rig, {}), u"");
  // Without its flag this command yields an empty text, whereas SetActive throws.
  EXPECT_EQ(Describe<C::ChangeDiskOnlineStatus>(rig, rig.OnDevice(1), 1), u"");
  EXPECT_EQ(Describe<C::ChangeDiskOnlineStatus>(rig, rig.OnDevice(1)), u"");
  // These commands have a title but no full description, which comes out empty instead of falling
  // back to the title.
  for (auto describe : {&Describe<C::Wipe>, &Describe<C::SetVolumePath>, &Describe<C::CheckArchive>,
                        &Describe<C::Restore>, &Describe<C::Deploy>}) {
    EXPECT_FALSE(describe(rig, rig.OnVolume(), 1).empty());
    EXPECT_EQ(describe(rig, rig.OnVolume(), 0), u"");
  }
}

TEST(CommandDescriptions, SetActiveNeedsItsFlag) {
  Rig rig;
  for (uint32_t title : {0u, 1u}) {
    try {
      Describe<C::SetActive>(rig, rig.OnVolume(), title);
      // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
      FAIL();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 0x100803u);
    }
  }
}

TEST(CommandDescriptions, VolumeDescriptionsReadTheView) {
  Rig rig;
  EXPECT_EQ(Describe<C::Delete>(rig, rig.OnVolume()), u"Deleting volume\nVolume description:\n" + kVolume);
  // Symbol 99 names nothing in the rig: an unknown volume gives N/A in every field, not an error.
  Bag nowhere;
  (void)nowhere.Set(Zoapi::VmTagPortionSymbol, Sym(99));
  EXPECT_EQ(Describe<C::Hide>(rig, nowhere),
            u"Hiding volume\nVolume description:\n  Disk: N/A\n  Letter: N/A\n  Label: N/A\n  Size: N/A\n"
            u"  File system: N/A\n");
}

TEST(CommandDescriptions, ChangedValuesShowCurrentAndNew) {
  Rig rig;
  // The letter has a current value, so it shows an arrow, with the new one upper-cased and written
  // as a path. The label has none, so DATA stands alone.
  Bag bag = rig.OnVolume();
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));
  (void)bag.Set(Fdisk::OperationKeys::SetLetter, 'g');
  EXPECT_EQ(Describe<C::SetVolumeLabel>(rig, bag),
            u"Changing volume label\nVolume description:\n  Disk: 0\n  Letter: F -> G:\\\n  Label: DATA\n"
            u"  Size: 1.00 MB\n  File system: N/A\n");

  // 2048 sectors is the present size: the description is still written, because Size is in the
  // bag, but without an arrow.
  Bag resize = rig.OnVolume();
  (void)resize.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
  EXPECT_EQ(Describe<C::Resize>(rig, resize), u"Resizing volume\nVolume description:\n" + kVolume);
  (void)resize.Set(Fdisk::OperationKeys::Size, uint64_t{4096});
  (void)resize.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  // A new size together with a block size gives two sections, and the second repeats the size
  // change. Eight sectors of 512 bytes make the 4.00 KB.
  EXPECT_EQ(Describe<C::Resize>(rig, resize),
            u"Resizing volume\nVolume description:\n  Disk: 0\n  Letter: F\n  Label: N/A\n"
            u"  Size: 1.00 MB -> 2.00 MB\n  File system: N/A\n"
            u"Changing cluster size\nVolume description:\n  Disk: 0\n  Letter: F\n  Label: N/A\n"
            u"  Size: 1.00 MB -> 2.00 MB\n  File system: N/A\nParameters:\n  Cluster size: N/A -> 4.00 KB\n");
  EXPECT_EQ(Describe<C::Resize>(rig, rig.OnVolume()), u"");

  // The volume has no current file system to show, so EXT4 appears without an arrow; the cluster
  // size is N/A as the bag sets none.
  Bag format = rig.OnVolume();
  (void)format.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(4));
  EXPECT_EQ(Describe<C::Format>(rig, format),
            u"Formatting volume\nVolume description:\n  Disk: 0\n  Letter: F\n  Label: N/A\n  Size: 1.00 MB\n"
            u"  File system: EXT4\nParameters:\n  Cluster size: N/A\n");
}

TEST(CommandDescriptions, CurrentAgainstNewValues) {
  using Text = std::optional<std::u16string>;
  // An arrow needs two values that differ; one alone is shown as it is, and none gives N/A. An
  // empty string counts as a value, hence the arrow in the last row, where the brackets make the
  // leading space visible.
  const struct {
    Text current, next;
    const char16_t* shown;
  } cases[] = {{std::nullopt, std::nullopt, u"[N/A]"}, {std::nullopt, u"B", u"[B]"}, {u"A", std::nullopt, u"[A]"},
               {u"A", u"A", u"[A]"},                  {u"A", u"B", u"[A -> B]"}, {u"", u"B", u"[ -> B]"}};
  for (const auto& c : cases) {
    Fdisk::FormatMessage message(u"[{0}]");
    Zoapi::Detail::AddChangeArg(message, c.current, c.next);
    EXPECT_EQ(message.Text(), c.shown);
  }
}

TEST(CommandDescriptions, SourcesOfCopiesSplitsAndMerges) {
  Rig rig;
  // The source is a bag within the bag, holding the symbols of volume and system, while the new
  // size sits in the outer one.
  Bag copy;
  (void)copy.Set(Fdisk::OperationKeys::Source, rig.OnVolume());
  (void)copy.Set(Fdisk::OperationKeys::Size, uint64_t{4096});
  const std::u16string changed =
      u"  Disk: 0\n  Letter: F\n  Label: N/A\n  Size: 1.00 MB -> 2.00 MB\n  File system: N/A\n";
  EXPECT_EQ(Describe<C::Copy>(rig, copy), u"Copying volume\nSource volume description:\n" + changed);
  // Split uses the source volume twice: first as it is, then with the new size of 4096 sectors,
  // 2.00 MB.
  EXPECT_EQ(Describe<C::Split>(rig, copy),
            u"Splitting\nVolume description:\n" + kVolume + u"New volume parameters:\n" + changed);
  // Here the outer bag names the target and the inner one is empty, so just the source fields fall
  // to N/A.
  Bag merge = rig.OnVolume();
  (void)merge.Set(Fdisk::OperationKeys::Source, Bag());
  EXPECT_EQ(Describe<C::Merge>(rig, merge),
            u"Merging volumes\nSource volume description:\n  Disk: N/A\n  Letter: N/A\n  Label: N/A\n"
            u"  Size: N/A\n  File system: N/A\nTarget volume description:\n" + kVolume);
}

TEST(CommandDescriptions, CreateFillsItsChoiceAndSizes) {
  Rig rig;
  // 2048 * 1024 sectors make 1.00 GB, and the disks are those of group 20. The block size is set,
  // yet the cluster size reads N/A until the bag names a file system to format with.
  Bag bag;
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Sym(20));
  (void)bag.Set(Fdisk::OperationKeys::Size, uint64_t{2048} * 1024);
  (void)bag.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  EXPECT_EQ(Describe<C::Create>(rig, bag),
            u"Creating new volume\nParameters:\n  Volume type: Basic\n  Disk: 0, 1\n  Volume size: 1.00 GB\n"
            u"  Letter: N/A\n  File system: N/A\n  Label: N/A\n  Cluster size: N/A\n");
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(0));
  (void)bag.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kMirror);
  EXPECT_NE(Describe<C::Create>(rig, bag).find(u"  Volume type: Mirrored\n"), std::u16string::npos);
  EXPECT_NE(Describe<C::Create>(rig, bag).find(u"  File system: Not formatted\n  Label: N/A\n  Cluster size: N/A\n"),
            std::u16string::npos);
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(10));
  (void)bag.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kRaid01);
  // With type 10, shown as NTFS, the block size of eight sectors appears as 4.00 KB. kRaid01 gets
  // no volume type name here and reads N/A.
  const std::u16string text = Describe<C::Create>(rig, bag);
  EXPECT_NE(text.find(u"  Volume type: N/A\n"), std::u16string::npos) << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u"  File system: NTFS\n  Label: N/A\n  Cluster size: 4.00 KB\n"), std::u16string::npos);
}

TEST(CommandDescriptions, ChangeJoinsVolumeAndPartitionTypes) {
  Rig rig;
  // Each of the two keys adds a section of its own. Type 0x0D is shown by number alone, while the
  // current 0x07 comes from the rig and has a name.
  Bag bag = rig.OnVolume();
  (void)bag.Set(Fdisk::MbrKeys::PrimaryFlag, true);
  (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x0D));
  EXPECT_EQ(Describe<C::Change>(rig, bag),
            u"Converting volume type\nVolume description:\n" + kVolume +
                u"Parameters:\n  Volume type: Logical -> PrimaryChanging volume\nVolume description:\n" + kVolume +
                u"Parameters:\n  Partition type: NTFS, HPFS (0x07) -> (0x0D)\n");
  EXPECT_EQ(Describe<C::Change>(rig, rig.OnVolume()), u"");
}

TEST(CommandDescriptions, DisksAndTheSchemesTheyWillHave) {
  Rig rig;
  Bag dynamic = rig.OnDevice(1);
  (void)dynamic.Set(Fdisk::FacadeKeys::PSType, Fdisk::PS::kLdm);
  EXPECT_EQ(Describe<C::Convert>(rig, dynamic),
            u"Converting disk\nDisk description:\n  Disk: 0\n  Size: 1000.00 MB\n  Scheme: Basic MBR -> Dynamic MBR\n");
  // The same command on an uninitialized disk takes the title for initializing, and the arrow
  // starts from Uninitialized.
  Bag gpt = rig.OnDevice(2);
  (void)gpt.Set(Fdisk::FacadeKeys::PSType, Fdisk::PS::kGpt);
  EXPECT_EQ(Describe<C::Convert>(rig, gpt),
            u"Initializing disk\nDisk description:\n  Disk: 1\n  Size: 2.00 MB\n  Scheme: Uninitialized -> Basic GPT\n");
  EXPECT_EQ(Describe<C::InitDisk>(rig, rig.OnDevice(2)),
            u"Initializing disk\nDisk description:\n  Disk: 1\n  Size: 2.00 MB\n  Scheme: Uninitialized\n");
  // For a missing disk Convert means removal, and the text is one line with no disk description
  // and no line break.
  EXPECT_EQ(Describe<C::Convert>(rig, rig.OnDevice(3)), u"Removing missing disk");

  Bag online = rig.OnDevice(2);
  (void)online.Set(Fdisk::FacadeKeys::DiskOnlineStatus, true);
  EXPECT_EQ(Describe<C::ChangeDiskOnlineStatus>(rig, online, 1), u"Making disk online");
  EXPECT_EQ(Describe<C::ChangeDiskOnlineStatus>(rig, online),
            u"Making disk online\nDisk description:\n  Disk: 1\n  Size: 2.00 MB\n  Scheme: Uninitialized\n");

  // The inner bag names the source disk and the outer one the target, so exchanging them would
  // exchange the two disk descriptions.
  Bag copy = rig.OnDevice(2);
  (void)copy.Set(Fdisk::OperationKeys::Source, rig.OnDevice(1));
  (void)copy.Set(Fdisk::OperationKeys::ProportionalCopy, true);
  (void)copy.Set(Fdisk::OperationKeys::FixHDDSignature, Fdisk::FixHDDSignature::kCopy);
  EXPECT_EQ(Describe<C::CopyDisk>(rig, copy),
            u"Cloning basic disk\nSource disk description:\n  Disk: 0\n  Size: 1000.00 MB\n  Scheme: Basic MBR\n"
            u"Target disk description:\n  Disk: 1\n  Size: 2.00 MB\n  Scheme: Uninitialized\nParameters:\n"
            u"  Method: With proportional resize\n  Copy NT signature: Yes\n"
            u"  Turn off the machine after the operation: Yes\n");
}

TEST(CommandDescriptions, GroupsAndSystems) {
  Rig rig;
  // Both commands read group 20, but in opposite roles: the first imports its disks into the
  // system, the second imports other disks into it. The bag names no source for the second, hence
  // the N/A.
  Bag bag;
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Sym(20));
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Sym(30));
  EXPECT_EQ(Describe<C::ChangePrimaryDynamicGroup>(rig, bag),
            u"Importing foreign disk group to an operating system\nParameters:\n  Disks being imported: 0, 1\n"
            u"  Target operating system: 'Linux'\n");
  EXPECT_EQ(Describe<C::MigrateDisks>(rig, bag),
            u"Importing foreign disk group to an existing disk group\nParameters:\n  Disks being imported: N/A\n"
            u"  Target group disks: 0, 1\n");
}

}  // namespace
