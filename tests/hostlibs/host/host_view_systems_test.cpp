// The systems section of `view`: over a hand-made view packet (a dos disk
// and the computer's systems, one running, one naming a partition the
// listing lacks) as text and as JSON that boost parses; and end to end on an
// image with an EFI system partition and a Windows 9x boot partition, which
// a Linux host cannot give a drive letter: only the running host's own
// system, and neither `view` nor `corvane-inspect --os` writes a byte.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "hostlibs/host/view_records.h"
#include "hostlibs/host/view_systems.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/process.h"

namespace {

// Record text goes in as it stands, with nothing escaped, so callers pass finished markup. Vector
// wraps each of its items this way, and the spaces' volumes and the view's target are wrapped
// directly.
std::string Pointer(const std::string& record) {
  return "<shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value>" + record + "</ptr_value></raw_ptr></shared_ptr>";
}
// Items keep the order given, and the expectations depend on it: the first system in the packet is
// printed as system 0. An empty list comes out as an opening and a closing tag with nothing
// between them.
std::string Vector(const std::vector<std::string>& records) {
  std::string items;
  for (const std::string& record : records) items += "<item>" + Pointer(record) + "</item>";
  return "<vector>" + items + "</vector>";
}
// The set form of an optional field, with is_init 1 and a value element. kUnset is the other form,
// with is_init 0 and no value element at all.
std::string Optional(const std::string& value) {
  return "<optional><is_init>1</is_init><value>" + value + "</value></optional>";
}
const char kUnset[] = "<optional><is_init>0</is_init></optional>";

// The start is passed in sectors and written in bytes: 2048 becomes 2048 * 512 = 1048576. The size
// is fixed at 1048576 bytes, or 2048 sectors, so spaces on the one disk D-1 need starts at least
// 2048 apart to stay disjoint.
std::string Space(const char* id, uint64_t start, uint32_t number) {
  return std::string("<ID>") + id + "</ID><SubDisks>" +
         Vector({std::string("<DiskID>D-1</DiskID><Start>") + std::to_string(start * 512) +
                 "</Start><Size>1048576</Size>"}) +
         "</SubDisks><SpaceVolume>" +
         Pointer("<TypeLong>NTFS</TypeLong><IsPrimary>1</IsPrimary><PartitionNumber>" + std::to_string(number) +
                 "</PartitionNumber><MbrSpecificPartitionType>7</MbrSpecificPartitionType><IsActive>0</IsActive>") +
         "</SpaceVolume><PsType>PS_MBR</PsType>";
}

// The space, boots and root arguments must already be wrapped by Optional or be kUnset, since they
// are placed in their elements unchanged. The more argument takes whole extra elements, here the
// identity block and the mount points.
std::string System(const char* id, const char* name, const char* type, const std::string& space,
                   const std::string& boots, const std::string& root, bool media, const std::string& more = "") {
  return std::string("<ID>") + id + "</ID><SpaceID>" + space + "</SpaceID><BootSpacesIDs>" + boots +
         "</BootSpacesIDs><RootFolder>" + root + "</RootFolder><DisplayName>" + name + "</DisplayName><Type>" + type +
         "</Type>" + more + "<IsBootableMedia>" + (media ? "1" : "0") + "</IsBootableMedia>";
}

// Serves both the system version and the service pack, which share one shape. For the service pack
// the major number is what gets shown: 3, 0, 0 is expected as "service pack 3".
std::string Version(uint32_t major, uint32_t minor, uint32_t build) {
  return Optional("<Major>" + std::to_string(major) + "</Major><Minor>" + std::to_string(minor) + "</Minor><Build>" +
                  std::to_string(build) + "</Build>");
}

// The letters a system gives the spaces: C and e on S-2 (lower case is the
// same letter), a folder path on S-1 and F on a space the listing lacks,
// which is no free letter either.
std::string XpMountPoints() {
  const auto point = [](const char* path) {
    return std::string("<item><Type>MOUNT_POINT_ROOT</Type><Path>") + path + "</Path></item>";
  };
  // The map goes from a space ID to the paths under which the system sees that space. Only a bare
  // root such as "C:\" yields a letter, so "C:\Data\" on S-1 must not add partition 1 to the
  // letters line.
  return "<MountPoints><map><item><first>S-2</first><second><vector>" + point("C:\\") + point("e:\\") +
         "</vector></second></item><item><first>S-1</first><second><vector>" + point("C:\\Data\\") +
         "</vector></second></item><item><first>S-7</first><second><vector>" + point("F:\\") +
         "</vector></second></item></map></MountPoints>";
}

// XP SP3 on 32 bits, a workstation, with the view's second group as its
// primary one.
std::string XpIdentity() {
  // G-2 is matched against the group list that the test passes to ListSystems, where it stands at
  // index 1, hence the expected primary group 1.
  return "<VersionInformation><OSVersion>" + Version(5, 1, 2600) + "</OSVersion><ServicePackVersion>" +
         Version(3, 0, 0) + "</ServicePackVersion><PlatformType>" + Optional("OS_PLATFORM_X86") +
         "</PlatformType><ProductType>" +
         Optional("<OperatingSystemProductType>OS_PRODUCT_TYPE_WORKSTATION</OperatingSystemProductType>") + "</ProductType><Capabilities>" +
         Optional("17") + "</Capabilities></VersionInformation><PrimaryDynamicGroupID>" + Optional("G-2") +
         "</PrimaryDynamicGroupID>";
}
// A version block without a version, and a group the view does not list.
std::string LiveIdentity() {
  // The explicit std::string is needed because kUnset is a character array, and two character
  // arrays cannot be joined with +.
  return std::string("<VersionInformation><OSVersion>") + kUnset + "</OSVersion><ServicePackVersion>" + kUnset +
         "</ServicePackVersion><PlatformType>" + Optional("OS_PLATFORM_X86_64") + "</PlatformType><ProductType>" +
         kUnset + "</ProductType><Capabilities>" + kUnset + "</Capabilities></VersionInformation>" +
         "<PrimaryDynamicGroupID>" + Optional("G-9") + "</PrimaryDynamicGroupID>";
}

// Builds the whole reply from the inside out: one group with its spaces and disk, the systems, the
// computer holding both, and the envelope around them. The IDs tie the parts together, so changing
// S-1, S-2, D-1, O-2 or G-2 in one place breaks the lookups.
std::string ViewPacket() {
  // S-1 covers sectors 2048 to 4095 and S-2 starts right after it at 4096. Both lie within the
  // disk's 8388608 bytes, which are 16384 sectors.
  const std::string group = "<Spaces>" + Vector({Space("S-1", 2048, 1), Space("S-2", 4096, 2)}) + "</Spaces><Disks>" +
                            Vector({"<ID>D-1</ID><Size>8388608</Size><SectorSize>512</SectorSize>"
                                    "<BaseSchema>PS_MBR</BaseSchema><DeviceModel>m</DeviceModel>"
                                    "<NTSignature>1</NTSignature>"}) +
                            "</Disks>";
  // O-1 lives on S-2 but boots from S-1, so its system partition (2) and boot partition (1) differ
  // and a mix-up of the two shows. O-2 names S-9, which no space has, and leaves its boot spaces
  // and root unset.
  const std::string systems =
      // The engine writes an enumeration inside an element of its type;
      // the bare text is read as well.
      Vector({System("O-1", "Windows XP", "<OperatingSystemType>OS_TYPE_WINDOWS</OperatingSystemType>", Optional("S-2"),
                     Optional("<vector><item>S-1</item></vector>"), Optional("\\WINDOWS"), false, XpIdentity() + XpMountPoints()),
              System("O-2", "Live", "OS_TYPE_LINUX", Optional("S-9"), kUnset, kUnset, true, LiveIdentity())});
  // The online ID is what makes O-2 the running system and leaves O-1 offline. The computer's own
  // disk list is empty, so the one disk listed comes from the group.
  const std::string computer = "<Groups>" + Vector({group}) + "</Groups><Disks><vector /></Disks><OperatingSystems>" +
                               systems + "</OperatingSystems><OnlineOperatingSystemID>" + Optional("O-2") +
                               "</OnlineOperatingSystemID>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
         "<XML_SERIALIZER><reply_DiskManagerEx_GetView><result>AQ==</result><view><Target>" +
         Pointer(computer) + "</Target></view></reply_DiskManagerEx_GetView></XML_SERIALIZER>\r\n";
}

// Follows the packet through parsing, the view lookup, the disk listing and the system listing,
// then checks both renderings of the same result. ListSystems needs the disks and groups because
// the output names them by index rather than by ID.
TEST(HostViewSystems, TextAndJsonOfTheViewsSystems) {
  const std::string text = ViewPacket();
  Host::Packet reply;
  std::string why;
  ASSERT_TRUE(Host::ParsePacket(Host::Bytes(text.begin(), text.end()), reply, why)) << why;
  const Host::Element view = Host::ReplyView(reply, "GetView");
  ASSERT_TRUE(view);
  const std::vector<Host::DiskListing> disks = Host::ListDisks(view);
  ASSERT_EQ(disks.size(), 1u);
  // The group in the packet carries no ID, so the two listings are filled in by hand. G-9, the
  // live system's group, is left out and has to come back as null.
  std::vector<Host::GroupListing> groups(2);
  groups[0].id = "G-1";
  groups[1].id = "G-2";
  const std::vector<Host::SystemListing> systems = Host::ListSystems(view, disks, groups);
  // The whole text is compared, so line order, the leading empty line and left-out lines all
  // count. The live system gets no version, group or letter lines, only its heading and the line
  // saying it has neither a system nor a boot partition.
  EXPECT_EQ(Host::SystemsAsText(systems),
            "\nsystem 0: Windows XP (windows, offline), id O-1\n"
            "system: disk 0 partition 2 \\WINDOWS, boot: disk 0 partition 1\n"
            "version: 5.1.2600, service pack 3, x86, workstation\n"
            "primary group: 1\n"
            "letters: C: disk 0 partition 2, E: disk 0 partition 2\n"
            "free letters: D:, G:, H:, I:, J:, K:, L:, M:, N:, O:, P:, Q:, R:, S:, T:, U:, V:, W:, X:, Y:, Z:\n"
            "system 1: Live (linux, running, media), id O-2\n"
            "system: none, boot: none\n");

  // The property tree keeps each JSON scalar as text, which is why null, true and false are
  // compared as strings below. A dot in a path steps into a child, so "version.major" reads major
  // inside version.
  const std::string json = Host::WithSystemsJson(Host::DisksAsJson(disks), systems);
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json;
  const auto& listed = tree.get_child("systems");
  ASSERT_EQ(listed.size(), 2u);
  const auto& xp = listed.begin()->second;
  EXPECT_EQ(xp.get<std::string>("name"), "Windows XP");
  EXPECT_EQ(xp.get<std::string>("type"), "windows");
  EXPECT_EQ(xp.get<std::string>("running"), "false");
  EXPECT_EQ(xp.get<std::string>("root"), "\\WINDOWS");
  EXPECT_EQ(xp.get<int>("systemdisk"), 0);
  EXPECT_EQ(xp.get<int>("systempartition"), 2);
  EXPECT_EQ(xp.get<int>("bootpartition"), 1);
  EXPECT_EQ(xp.get_child("names").size(), 1u);
  EXPECT_EQ(xp.get<int>("version.major"), 5);
  EXPECT_EQ(xp.get<int>("version.minor"), 1);
  EXPECT_EQ(xp.get<int>("version.build"), 2600);
  EXPECT_EQ(xp.get<int>("servicepack"), 3);
  EXPECT_EQ(xp.get<std::string>("platform"), "x86");
  EXPECT_EQ(xp.get<std::string>("product"), "workstation");
  EXPECT_EQ(xp.get<int>("primarygroup"), 1);
  const auto& letters = xp.get_child("letters");
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters.begin()->second.get<std::string>("letter"), "C");
  EXPECT_EQ(letters.begin()->second.get<int>("disk"), 0);
  EXPECT_EQ(letters.begin()->second.get<int>("partition"), 2);
  EXPECT_EQ(std::next(letters.begin())->second.get<std::string>("letter"), "E");
  // The free letters start at D, as A and B are never offered. From the 24 letters C to Z, the
  // taken C, E and F are removed, which leaves 21.
  EXPECT_EQ(xp.get_child("freeletters").size(), 21u);
  EXPECT_EQ(xp.get_child("freeletters").begin()->second.get_value<std::string>(), "D");
  const auto& live = std::next(listed.begin())->second;
  EXPECT_EQ(live.get<std::string>("running"), "true");
  EXPECT_EQ(live.get<std::string>("media"), "true");
  EXPECT_EQ(live.get<std::string>("systemdisk"), "null");
  EXPECT_EQ(live.get<std::string>("root"), "null");
  // Unknown parts are null; a platform alone makes no version line.
  EXPECT_EQ(live.get<std::string>("version"), "null");
  EXPECT_EQ(live.get<std::string>("servicepack"), "null");
  EXPECT_EQ(live.get<std::string>("platform"), "x86_64");
  EXPECT_EQ(live.get<std::string>("product"), "null");
  EXPECT_EQ(live.get<std::string>("primarygroup"), "null");
  // Without systems the listing stays as it was.
  EXPECT_EQ(Host::WithSystemsJson(Host::DisksAsJson(disks), {}), Host::DisksAsJson(disks));
  EXPECT_EQ(Host::SystemsAsText({}), "");
}

class HostDetection : public TestSupport::HostImageTest {
 protected:
  // Runs one mtools command on the file system that starts at the given sector. The "@@" suffix
  // takes a byte offset, so sector 2048 becomes 1048576, and MTOOLS_SKIP_CHECK turns off the
  // tool's own sanity checks of the file system.
  void Mtools(const std::string& tool, uint64_t start, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", image_ + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }
  // The table (two partitions at 2048 and 43008), each made FAT16.
  void TwoFatPartitions(const std::string& table) {
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image_}, table).status, 0);
    // The second start is 2048 + 40960 = 43008. mkfs.fat takes the offset in sectors but the size
    // in 1 KiB blocks, and 20480 blocks are 40960 sectors, so each file system fills its partition
    // exactly. A table passed in must keep these starts and sizes.
    for (const uint64_t start : {2048, 43008})
      ASSERT_EQ(
          TestSupport::RunProgram({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), image_, "20480"}).status,
          0);
  }
};

TEST_F(HostDetection, ViewAndInspectLookWithoutWriting) {
  TwoFatPartitions("label: gpt\n"
                   "start=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                   "start=43008, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
  // Parents come before children in the list, because mmd makes the directories in turn and
  // "::/EFI/Boot" needs "::/EFI" to exist.
  Mtools("mmd", 2048, {"::/EFI", "::/EFI/Boot", "::/EFI/Microsoft"});
  const std::string local = dir_ / "file";
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before mcopy reads it. The version text begins only at byte 120000, after the filler.
  std::ofstream(local, std::ios::binary) << std::string(120000, 'x') << "Windows 98";
  Mtools("mcopy", 43008, {local, "::/io.sys"});
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "[Paths]\r\nWinDir=C:\\WINDOWS\r\n";
  Mtools("mcopy", 43008, {local, "::/msdos.sys"});
  {
    // Opening for both reading and writing keeps the image's contents, while output alone would
    // truncate it to nothing. The block closes the stream, so the bytes are written out before the
    // digest is taken.
    std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
    // Byte 448 of the second partition's first sector, or 22020096 + 448 in the image. The two
    // padded 11-character file names end at byte 470, short of the signature in the sector's last
    // two bytes. This has to follow mkfs.fat, which writes that sector itself.
    f.seekp(43008 * 512 + 0x1C0);
    f << "IO      SYSMSDOS   SYS";
  }
  // Taken after the last setup write and compared at the very end, so one digest covers both view
  // runs and both inspect runs.
  const std::string before = Sha256();

  const TestSupport::RunResult text = Host({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The running host's own system, on none of the image's partitions: the
  // plug-in names its kind inside the enumeration's own element.
  EXPECT_NE(text.out.find("\nsystem 0: Bootable media environment (linux, running), id "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nsystem: none, boot: none\n"), std::string::npos) << text.out;
  // The files planted on the image must not turn into a second system in the view.
  EXPECT_EQ(text.out.find("system 1:"), std::string::npos) << text.out;
  const TestSupport::RunResult json = Host({"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  boost::property_tree::ptree tree;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
  ASSERT_EQ(tree.get_child("systems").size(), 1u);
  const auto& host = tree.get_child("systems").begin()->second;
  EXPECT_EQ(host.get<std::string>("running"), "true");
  EXPECT_EQ(host.get<std::string>("type"), "linux");
  EXPECT_EQ(host.get<std::string>("systemdisk"), "null");
  EXPECT_EQ(tree.get_child("disks").size(), 1u);

  // The inspect tool reads the image directly, without the host. Finding no system still counts as
  // success: an empty array in JSON, and no output at all as text.
  const TestSupport::RunResult records = TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", image_});
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_EQ(records.out, "[]\n");
  const TestSupport::RunResult plain = TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", image_});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(Sha256(), before);
}

TEST_F(HostDetection, AnXpFoundThroughBootIniIsListedAndNothingIsWritten) {
  // MBR: an active FAT boot partition whose boot code names NTLDR, with
  // "ntldr" and a boot.ini of a normal and a debug entry for partition 2,
  // which holds a 5.1 kernel written as a PE file.
  TwoFatPartitions("label: dos\nlabel-id: 0x12345678\n"
                   "start=2048, size=40960, type=6, bootable\nstart=43008, size=40960, type=6\n");
  const std::string local = dir_ / "file";
  // The loader's version text starts at byte 2000 of a 4014-byte file, with filler on both sides.
  std::ofstream(local, std::ios::binary) << std::string(2000, 'x') << "OS Loader V5.1" << std::string(2000, 'x');
  Mtools("mcopy", 2048, {local, "::/ntldr"});
  std::ofstream(local, std::ios::binary | std::ios::trunc)
      << "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
         "[operating systems]\r\n"
         "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
         "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP debug\" /fastdetect /debug\r\n";
  Mtools("mcopy", 2048, {local, "::/boot.ini"});
  Mtools("mmd", 43008, {"::/WINDOWS", "::/WINDOWS/system32"});
  TestPe::PeShape kernel;
  // The high 16 bits hold the major version and the low 16 bits the minor one, so 0x00050001 is
  // 5.1.
  kernel.versionMs = 0x00050001;
  const std::vector<uint8_t> pe = TestPe::MakePe(kernel);
  std::ofstream(local, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(pe.data()),
                                                                 static_cast<std::streamsize>(pe.size()));
  Mtools("mcopy", 43008, {local, "::/WINDOWS/system32/ntoskrnl.exe"});
  {
    std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
    // Byte 384 of the boot partition's first sector, 1048576 + 384 in the image. The name is
    // padded with spaces to the 11 characters of a FAT directory name, and it is written after
    // mkfs.fat so that formatting does not overwrite it.
    f.seekp(2048 * 512 + 0x180);
    f << "NTLDR      ";
  }
  const std::string before = Sha256();

  const TestSupport::RunResult records = TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", image_});
  ASSERT_EQ(records.status, 0) << records.err;
  boost::property_tree::ptree found;
  {
    std::istringstream in(records.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, found)) << records.out;
  }
  // Both boot.ini entries point at the same folder on partition 2, so they must give one record,
  // named after the normal entry and not the debug one.
  ASSERT_EQ(found.size(), 1u) << records.out;
  const auto& xp = found.begin()->second;
  EXPECT_EQ(xp.get<int>("type"), 20);
  EXPECT_EQ(xp.get<std::string>("name"), "Microsoft Windows XP Professional");
  // Boot is the partition holding the loader and boot.ini, system the one holding the WINDOWS
  // folder. Partitions count from 1 and starts are in sectors, matching the table written above,
  // whereas the view's disk indexes count from 0.
  EXPECT_EQ(xp.get<int>("boot.partition"), 1);
  EXPECT_EQ(xp.get<uint64_t>("boot.start"), 2048u);
  EXPECT_EQ(xp.get<int>("system.partition"), 2);
  EXPECT_EQ(xp.get<uint64_t>("system.start"), 43008u);

  const TestSupport::RunResult json = Host({"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  boost::property_tree::ptree tree;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
  // The running host's own system, then the offline XP.
  ASSERT_EQ(tree.get_child("systems").size(), 2u) << json.out;
  const auto& listed = std::next(tree.get_child("systems").begin())->second;
  // The model names an offline system by its registry's product name; this
  // image holds no hives, so it has the general name.
  EXPECT_EQ(listed.get<std::string>("name"), "Microsoft Windows");
  EXPECT_EQ(listed.get<std::string>("running"), "false");
  EXPECT_EQ(listed.get<int>("systemdisk"), 0);
  EXPECT_EQ(listed.get<int>("systempartition"), 2);
  EXPECT_EQ(listed.get<int>("bootdisk"), 0);
  EXPECT_EQ(listed.get<int>("bootpartition"), 1);
  const TestSupport::RunResult text = Host({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The search text stops at the bracket, so the kind and state printed inside it are not checked
  // here. The next two checks likewise leave the root folder between them open.
  EXPECT_NE(text.out.find("\nsystem 1: Microsoft Windows ("), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("system: disk 0 partition 2 "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(", boot: disk 0 partition 1\n"), std::string::npos) << text.out;
  // Neither the inspect run nor the two views may have changed the image, even though this time a
  // system was found on it.
  EXPECT_EQ(Sha256(), before);
}

}  // namespace
