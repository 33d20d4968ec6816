// Records of views over images the device-table stand-in serves: the MBR
// and GPT layouts sfdisk and sgdisk made, one disk of 4096-byte sectors
// that fdisk laid out, and disk identities from the manifest. The field
// tables come from the real tools, the manifest and the view itself.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/view/executor.h"
#include "api/view/view.h"
#include "tests/api/view/view_testing.h"
#include "tests/component/facade/facade_testing.h"

namespace {

using boost::shared_ptr;
using FacadeTesting::GuidText;
using FacadeTesting::Narrow;
namespace DM = DiskManagementEx;

// One line per partition as sfdisk --json shows it, offsets and sizes in
// bytes: start, size, type, unique GUID, name, bootable, primary. Extended
// containers are left out (the view has no volume for them).
std::vector<std::string> SfdiskTable(const std::string& image, std::string* tableId) {
  // Reads the JSON from standard input and prints the table id first, then one line per partition.
  // An MBR partition numbered above 4 is a logical one, so its last field is 0; GPT entries also
  // print 0. With 512-byte sectors, a bootable type 83 at sector 2048 with 8192 sectors gives
  // "1048576 4194304 83 - [] 1 1".
  static const char* const kScript =
      "import json, sys\n"
      "pt = json.loads(sys.stdin.read())['partitiontable']\n"
      "ss = pt.get('sectorsize', 512)\n"
      "print(pt.get('id', ''))\n"
      "for p in pt.get('partitions', []):\n"
      "    t = p['type']\n"
      "    if pt['label'] == 'dos' and t.lower() in ('5', 'f', '85'):\n"
      "        continue\n"
      "    number = int(p['node'][len(pt['device']):])\n"
      "    primary = 1 if pt['label'] == 'dos' and number <= 4 else 0\n"
      "    print('%d %d %s %s [%s] %d %d' % (p['start'] * ss, p['size'] * ss, t.lower() if pt['label'] == 'dos'"
      " else t, p.get('uuid', '-'), p.get('name', ''), 1 if p.get('bootable') else 0, primary))\n";
  // The JSON text becomes the script's input. These are EXPECT checks because the function returns
  // a value, so a failed tool is reported and the parsing still goes on with whatever text it
  // gave.
  const TestSupport::RunResult json = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", image});
  EXPECT_EQ(json.status, 0) << json.err;
  const TestSupport::RunResult lines = TestSupport::RunProgram({"python3", "-c", kScript}, json.out);
  EXPECT_EQ(lines.status, 0) << lines.err;
  std::vector<std::string> out;
  std::istringstream in(lines.out);
  std::string first;
  // The id line has to be taken off even when the caller passes no tableId, or it would be counted
  // as a partition.
  std::getline(in, first);
  if (tableId != nullptr) *tableId = first;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  // This is text order, not disk order: 9437184 sorts after 51200000. VolumeLines sorts the same
  // way, which is all the comparison needs.
  std::sort(out.begin(), out.end());
  return out;
}

// The same line made of a volume's Space record.
std::string LineOf(const DM::Space& space) {
  // The caller must pass a space that has a volume; free spaces have none.
  const DM::Volume& volume = *space.SpaceVolume;
  EXPECT_EQ(space.SubDisks.size(), 1u);
  const DM::SubDisk& piece = *space.SubDisks.front();
  std::ostringstream line;
  line << piece.Start << " " << piece.Size << " ";
  // MBR types print as bare lowercase hex, so 0x0c becomes "c" as in the sfdisk line. The cast to
  // int makes a number of the type rather than a character, and "- []" fills the places of the
  // GUID and name that an MBR entry lacks.
  if (space.PsType == u"PS_MBR")
    line << std::hex << static_cast<int>(volume.MbrSpecificPartitionType) << std::dec << " - []";
  else
    line << Narrow(volume.TypeShort) << " " << GuidText(volume.VolumeGuid) << " [" << Narrow(volume.HumanName) << "]";
  // Without boolalpha the flags stream as 0 or 1, the form the script prints.
  line << " " << volume.IsActive << " " << volume.IsPrimary;
  return line.str();
}

// Load has to run before ViewDisk, since it fills the members that ViewDisk reads. The other
// helpers work on the records alone.
class RecordsOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  // The records of the local computer of a real view over `lines`.
  shared_ptr<DM::Computer> Load(const std::vector<std::string>& lines) {
    // A manifest line holds the image path, its sector size and then optional identity fields. It
    // is set before the computer is opened and the view made, so that both come after the images
    // are listed.
    SetManifest(lines);
    OpenLocalComputer();
    view_ = Zoapi::Executor::GetInstance()->CreateView(true);
    computer_ = view_->GetLocalComputer();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing computer comes
    // back as a null record and the tests assert on that.
    EXPECT_TRUE(computer_);
    return computer_ ? FacadeTesting::LoadComputer(*computer_) : shared_ptr<DM::Computer>();
  }
  shared_ptr<const Zoapi::FixedDisk> ViewDisk(const DM::Disk& record) {
    // The record's ID is the GUID of the view disk's symbol, which ties the two together. The
    // answer is null if no disk matches or the match is not a FixedDisk.
    for (auto disks = computer_->GetDisks(); disks.IsValid(); disks.Next())
      if (disks.Current()->GetSymbol().GetGuid() == record.ID)
        return boost::dynamic_pointer_cast<const Zoapi::FixedDisk>(disks.Current());
    return nullptr;
  }
  // What every group of a one-disk computer must hold whatever its layout.
  void ExpectConsistentGroup(const DM::DiskGroup& group, const DM::Disk& disk, uint64_t sectorSize) {
    // The disk must be the group's sole one, as all pieces are checked against its ID. An ASSERT
    // in here leaves just this helper; the calling test runs on, marked as failed.
    EXPECT_EQ(disk.GroupID, group.ID);
    EXPECT_EQ(disk.SectorSize, sectorSize);
    // Gathers the pieces space by space, to be held against the disk's own list at the end.
    std::vector<const DM::SubDisk*> all;
    for (const auto& space : group.Spaces) {
      EXPECT_EQ(space->GroupID, group.ID);
      EXPECT_EQ(space->PsType, group.Scheme);
      EXPECT_EQ(space->PsTypeHuman, group.SchemeHuman);
      uint64_t bytes = 0;
      for (const auto& piece : space->SubDisks) {
        EXPECT_EQ(piece->DiskID, disk.ID);
        EXPECT_EQ(piece->SectorSize, sectorSize);
        // Start is in bytes, so on a disk of 4096-byte sectors it must be a multiple of 4096.
        EXPECT_EQ(piece->Start % sectorSize, 0u);
        bytes += piece->Size;
        all.push_back(piece.get());
      }
      EXPECT_EQ(space->Size, bytes);
      if (space->SpaceVolume) {
        // No portion has a file system yet: every volume carries "none".
        ASSERT_TRUE(space->SpaceVolume->VolumeFileSystem);
        EXPECT_EQ(space->SpaceVolume->VolumeFileSystem->FSType, u"FS_NONE");
        EXPECT_EQ(space->SpaceVolume->VolumeFileSystem->FSTypeHuman, u"None");
        // Label (empty) and one blank: there is no online system.
        EXPECT_EQ(space->DisplayName, space->SpaceVolume->VolumeFileSystem->Label + u" ");
        EXPECT_EQ(space->SpaceVolume->Letter, u"");
        EXPECT_FALSE(space->SpaceVolume->IsSystem);
        EXPECT_EQ(space->SpaceVolume->HiddenType, u"HM_NONE");
        EXPECT_EQ(space->SpaceVolume->Number, 0u);
        EXPECT_EQ(space->SpaceVolume->Strid, u"");
      } else {
        // A space without a volume is free space. Searching backwards from position 0 can match at
        // the very start alone, so a result of 0 means the name begins with this prefix.
        EXPECT_EQ(space->DisplayName.rfind(u"Free space : ", 0), 0u) << Narrow(space->DisplayName);
      }
    }
    // The disk's sub-disks are those of the group's spaces, in order.
    ASSERT_EQ(disk.SubDisks.size(), all.size());
    // The size assertion above keeps the index valid in both lists. Pieces are compared by start
    // and size, not by address.
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(disk.SubDisks[i]->Start, all[i]->Start);
      EXPECT_EQ(disk.SubDisks[i]->Size, all[i]->Size);
    }
  }
  std::vector<std::string> VolumeLines(const DM::DiskGroup& group) {
    std::vector<std::string> lines;
    // Free spaces are skipped because LineOf dereferences the volume.
    for (const auto& space : group.Spaces)
      if (space->SpaceVolume) lines.push_back(LineOf(*space));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  const DM::Space* SpaceAt(const DM::DiskGroup& group, uint64_t startBytes) {
    // Free spaces never match, even at the same offset. The pointer returned is owned by the
    // group, so it must not outlive the records.
    for (const auto& space : group.Spaces)
      if (space->SpaceVolume && !space->SubDisks.empty() && space->SubDisks.front()->Start == startBytes)
        return space.get();
    return nullptr;
  }

  // Members are destroyed in reverse order, so computer_ lets go of its reference before view_
  // does.
  shared_ptr<Zoapi::View> view_;
  shared_ptr<Zoapi::LocalComputer> computer_;
};

TEST_F(RecordsOnImages, MbrWithAnExtendedChainMatchesSfdisk) {
  // Starts and sizes are in 512-byte sectors. The extended container covers 16384 up to 57344 and
  // holds the partitions at 18432 and 30720; the one at 100000 lies past it. SfdiskTable drops the
  // container, so four lines are compared.
  const std::string image = ViewTesting::SfdiskImage(
      dir_ / "mbr.img", 64u << 20,
      "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=8192, type=83, bootable\n"
      "start=16384, size=40960, type=5\nstart=18432, size=8192, type=7\nstart=30720, size=4096, type=82\n"
      "start=100000, size=20000, type=c\n");
  const shared_ptr<DM::Computer> computer = Load({image + " 512"});
  ASSERT_TRUE(computer);
  ASSERT_EQ(computer->Groups.size(), 1u);
  const DM::DiskGroup& group = *computer->Groups.front();
  EXPECT_EQ(group.Scheme, u"PS_MBR");
  EXPECT_EQ(group.SchemeHuman, u"MBR Partition Table");
  EXPECT_FALSE(group.IsForeign);
  EXPECT_EQ(group.DiskGroupGuid, Common::Guid());
  ASSERT_EQ(group.Disks.size(), 1u);
  const DM::Disk& disk = *group.Disks.front();

  std::string id;
  // This call also fills id, so the check of id has to come after it.
  EXPECT_EQ(VolumeLines(group), SfdiskTable(image, &id));
  EXPECT_EQ(id, "0x1234abcd");
  EXPECT_EQ(disk.NTSignature, 0x1234abcdu);
  EXPECT_EQ(disk.DiskType, u"DT_FIXED");
  EXPECT_EQ(disk.Size, 64u << 20);
  EXPECT_EQ(disk.BaseSchema, u"PS_MBR");
  ExpectConsistentGroup(group, disk, 512);

  // Names by type: the first short name of a byte wins.
  struct Case {
    uint64_t start;
    const char16_t* shortName;
    const char16_t* longName;
  };
  // Starts are in bytes, to suit SpaceAt. Type 82 is known by more than one name, and SOLARIS is
  // the one expected; its null long name means that the long name is not checked.
  const Case cases[] = {{2048 * 512, u"NATIVE", u"Linux native"},
                        {18432 * 512, u"HPFS", u"Ntfs"},
                        {30720 * 512, u"SOLARIS", nullptr},
                        {uint64_t{100000} * 512, u"FAT32_LBA", u"Fat 32 Lba"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const DM::Space* space = SpaceAt(group, c.start);
    ASSERT_NE(space, nullptr);
    const DM::Volume& volume = *space->SpaceVolume;
    EXPECT_EQ(volume.TypeShort, c.shortName);
    // The null test is needed because comparing a string with a null character pointer is
    // undefined.
    if (c.longName != nullptr) { EXPECT_EQ(volume.TypeLong, c.longName); }
    EXPECT_EQ(volume.HumanName, u"Mbr Volume");
    EXPECT_EQ(volume.VolumeLayoutType, u"LDM_VOL_SIMPLE_RESTRICTED");
    EXPECT_EQ(volume.State, u"LDM_VOLSTATE_HEALTHY");
    // An MBR entry stores no unique GUID, so the record keeps the default one.
    EXPECT_EQ(volume.VolumeGuid, Common::Guid());
    EXPECT_FALSE(volume.IsRetained);
  }
}

// Under the membership index, as the computer builder loads the view, the
// disk records of real MBR (primaries, an extended chain with logicals and
// free space inside and outside it) and GPT layouts are those of the plain
// load.
TEST_F(RecordsOnImages, TheMembershipIndexGivesThePlainDiskRecords) {
  const std::string mbr = ViewTesting::SfdiskImage(
      dir_ / "mbr.img", 64u << 20,
      "label: dos\nstart=2048, size=8192, type=83\nstart=16384, size=40960, type=5\n"
      "start=18432, size=8192, type=7\nstart=30720, size=4096, type=82\nstart=100000, size=20000, type=c\n");
  // 8 MiB is 16384 sectors, so the first partition ends before sector 18432 while the second
  // starts at 20480. The gap gives a free space between volumes.
  const std::string gpt = ViewTesting::SgdiskImage(
      dir_ / "gpt.img", 48u << 20, {"-o", "-n", "1:2048:+8M", "-n", "2:20480:+4M", "-n", "3:40960:+1M"});
  const shared_ptr<DM::Computer> plain = Load({mbr + " 512", gpt + " 512"});
  ASSERT_TRUE(plain);
  // Load has set computer_, so the indexed load reads the same view as the plain one and the IDs
  // can be compared.
  const FacadeTesting::RecordCounts counts =
      FacadeTesting::ExpectSameDiskRecords(*FacadeTesting::LoadComputerIndexed(computer_), *plain);
  EXPECT_EQ(counts.disks, 2u);
  std::size_t spaces = 0;
  for (const auto& group : plain->Groups) spaces += group->Spaces.size();
  // One piece for each space of the two tables, free ones included.
  EXPECT_EQ(counts.pieces, spaces);
  // The two tables hold 4 and 3 volumes, 7 in all, so more than 8 spaces proves that at least two
  // free ones took part.
  EXPECT_GT(spaces, 8u);
}

TEST_F(RecordsOnImages, GptMatchesSfdisk) {
  // The name with a blank and the fixed unique GUID test that both reach the record whole. Start 0
  // leaves the third partition's place to sgdisk; the expected offset is read back from the image,
  // so the choice does not matter.
  const std::string image = ViewTesting::SgdiskImage(
      dir_ / "gpt.img", 48u << 20,
      {"-o", "-n", "1:2048:+8M", "-t", "1:8300", "-c", "1:root part", "-u", "1:0FC63DAF-0000-4000-8000-00000000AA01",
       "-n", "2:40960:+4M", "-t", "2:0700", "-c", "2:data", "-n", "3:0:+1M", "-t", "3:ef00"});
  const shared_ptr<DM::Computer> computer = Load({image + " 512"});
  ASSERT_TRUE(computer);
  ASSERT_EQ(computer->Groups.size(), 1u);
  const DM::DiskGroup& group = *computer->Groups.front();
  EXPECT_EQ(group.Scheme, u"PS_GPT");
  EXPECT_EQ(group.SchemeHuman, u"GUID Partition Table");
  ASSERT_EQ(group.Disks.size(), 1u);
  const DM::Disk& disk = *group.Disks.front();
  EXPECT_EQ(VolumeLines(group), SfdiskTable(image, nullptr));
  EXPECT_EQ(disk.Size, 48u << 20);
  EXPECT_EQ(disk.BaseSchema, u"PS_GPT");
  ExpectConsistentGroup(group, disk, 512);

  // For GPT, TypeShort holds the type GUID as uppercase text, which is the key here. A type
  // outside the table fails the lookup and prints its text.
  const std::map<std::string, std::u16string> names{
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", u"Data partition"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", u"MS data partition"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", u"EFI system partition"}};
  size_t volumes = 0;
  for (const auto& space : group.Spaces) {
    if (!space->SpaceVolume) continue;
    ++volumes;
    const auto found = names.find(Narrow(space->SpaceVolume->TypeShort));
    ASSERT_NE(found, names.end()) << Narrow(space->SpaceVolume->TypeShort);
    EXPECT_EQ(space->SpaceVolume->TypeLong, found->second);
    EXPECT_EQ(space->SpaceVolume->MbrSpecificPartitionType, 0u);
  }
  // Without this count the loop would pass on a group that has no volumes.
  EXPECT_EQ(volumes, 3u);
}

TEST_F(RecordsOnImages, FourKilobyteSectorsCountInBytesAsFdiskReadsThem) {
  // The script is fdisk's keyboard input, where an empty line accepts the default. It makes
  // primary 1 of 8 MiB, extended 2 over the rest, a logical of 4 MiB inside it, and then sets
  // partition 1 to type 7.
  const std::string image =
      FdiskImage("4k.img", 64u << 20, {"-b", "4096"}, "o\nn\np\n1\n\n+8M\nn\ne\n2\n\n\nn\n\n+4M\nt\n1\n7\nw\n");
  // An image file does not tell its sector size, so fdisk gets 4096 here as it did when writing
  // the table.
  const TestSupport::RunResult listed = TestSupport::RunProgram(
      {PlatformTest::SbinTool("fdisk"), "-b", "4096", "-l", "-o", "Start,Sectors,Id", image});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The table's lines follow the "Start Sectors Id" header.
  std::vector<std::string> expected;
  std::istringstream in(listed.out.substr(listed.out.find("Start Sectors Id")));
  std::string header;
  std::getline(in, header);
  // Stops at the first text that is not a number, or at the end. The type is read as a word
  // because it is hexadecimal.
  for (uint64_t start, sectors; in >> start >> sectors;) {
    std::string type;
    in >> type;
    if (type == "5") continue;
    std::ostringstream line;
    // Sectors become bytes: 8 MiB is 2048 sectors of 4096, written as 8388608.
    line << start * 4096 << " " << sectors * 4096 << " " << type;
    expected.push_back(line.str());
  }
  // One primary and one logical remain once the container is skipped. The check also keeps two
  // empty lists from comparing equal.
  ASSERT_EQ(expected.size(), 2u) << listed.out;
  std::sort(expected.begin(), expected.end());

  const shared_ptr<DM::Computer> computer = Load({image + " 4096"});
  ASSERT_TRUE(computer);
  ASSERT_EQ(computer->Groups.size(), 1u);
  const DM::DiskGroup& group = *computer->Groups.front();
  ASSERT_EQ(group.Disks.size(), 1u);
  const DM::Disk& disk = *group.Disks.front();
  EXPECT_EQ(disk.Size, 64u << 20);
  ExpectConsistentGroup(group, disk, 4096);
  std::vector<std::string> lines;
  for (const auto& space : group.Spaces) {
    if (!space->SpaceVolume) continue;
    // LineOf does not fit here, since the fdisk columns asked for carry no bootable or primary
    // flag.
    std::ostringstream line;
    line << space->SubDisks.front()->Start << " " << space->SubDisks.front()->Size << " " << std::hex
         << static_cast<int>(space->SpaceVolume->MbrSpecificPartitionType);
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(RecordsOnImages, DiskIdentityComesFromTheManifest) {
  struct Case {
    // The size names the image file and later finds the disk's record, so it must differ from case
    // to case.
    uint64_t bytes;
    std::string fields;
    const char16_t* model;
    const char16_t* interfaceName;
    bool removable;
    uint32_t heads;
    uint32_t sectorsPerTrack;
  };
  // Cases that leave out heads and sectors expect 255 and 63. StickOne shows that a USB disk is
  // not removable when its field says 0, and type 99 expects the unknown interface.
  const Case cases[] = {
      {16u << 20, "model=ATA-QX200 host=2 bus=3 target=4 type=11 removable=1 heads=16 sectors=32", u"ATA-QX200",
       u"IFACE_SATA", true, 16, 32},
      {20u << 20, "model=StickOne type=7 removable=0", u"StickOne", u"IFACE_USB", false, 255, 63},
      // Without a model the stand-in names the image itself.
      {24u << 20, "type=1 heads=64 sectors=63", u"Hallorn image", u"IFACE_SCSI", false, 64, 63},
      {28u << 20, "type=99", u"Hallorn image", u"IFACE_UNKNOWN", false, 255, 63},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    const std::string image = ViewTesting::SfdiskImage(dir_ / ("id" + std::to_string(c.bytes) + ".img"), c.bytes,
                                                       "label: dos\nstart=2048, size=4096, type=83\n");
    lines.push_back(image + " 512 " + c.fields);
  }
  const shared_ptr<DM::Computer> computer = Load(lines);
  ASSERT_TRUE(computer);
  // Keyed by size, so the test does not depend on the order of groups or disks. Two disks of one
  // size would overwrite each other and fail the count of 4.
  std::map<uint64_t, shared_ptr<DM::Disk>> bySize;
  for (const auto& group : computer->Groups)
    for (const auto& disk : group->Disks) bySize[disk->Size] = disk;
  ASSERT_EQ(bySize.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Checked first because operator[] would insert a null pointer for a missing size.
    ASSERT_EQ(bySize.count(c.bytes), 1u);
    const DM::Disk& disk = *bySize[c.bytes];
    EXPECT_EQ(disk.DeviceModel, c.model);
    EXPECT_EQ(disk.InterfaceType, c.interfaceName);
    EXPECT_EQ(disk.IsRemovable, c.removable);
    EXPECT_EQ(disk.Heads, c.heads);
    EXPECT_EQ(disk.SectorsPerTrack, c.sectorsPerTrack);
    // The rest as the view's disk answers it.
    const shared_ptr<const Zoapi::FixedDisk> viewDisk = ViewDisk(disk);
    ASSERT_TRUE(viewDisk);
    // The view's number is cut to one byte before it is compared with the record's.
    EXPECT_EQ(disk.BiosNumber, static_cast<uint8_t>(viewDisk->GetBiosNumber()));
    EXPECT_EQ(disk.NtNumber, viewDisk->GetDiskOrderNumber());
    EXPECT_EQ(disk.DeviceName, viewDisk->GetPhysicalName());
    EXPECT_EQ(disk.IsOffline, viewDisk->IsOffline());
    // These images carry MBR tables, which have no disk GUID, so the default one is expected.
    EXPECT_EQ(disk.DiskGuid, Common::Guid());
    EXPECT_EQ(disk.Schemes.size(), viewDisk->GetSchemeNames().size());
  }
}

}  // namespace
