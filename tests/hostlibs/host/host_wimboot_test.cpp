// A Windows 8.1 installed in WIMBoot form, end to end, on an MBR and on a
// GPT disk: partition 1 holds the loader (ntldr and a boot.ini, or an EFI
// system partition whose BCD names partition 2 by GUIDs); partition 2 is
// NTFS, its Windows\System32\ntoskrnl.exe only a pointer file (96 bytes of
// reparse data set through ntfs-3g, checked with ntfsinfo -F) and its
// WimOverlay.dat naming partition 3 by disk signature and byte offset or by
// GUIDs; partition 3 is FAT holding Images\install.wim, captured by
// wimcapture from a tree with the 6.3 kernel. corvane-inspect --os gives
// the system type 25 and view lists it; neither writes a byte; with the
// archive's partition unreadable the system is not found.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/bootcfg/wim_overlay_builder.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/boot/workspace/pe_image.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Builds one disk image per partition scheme, then runs the inspector and the host over it.
// MakeImage writes the table, fills the two FAT partitions in place with mtools, and makes the
// NTFS partition in a file of its own that dd copies in at the end. The kernel generated for the
// capture tree ties the pieces together: its SHA-1 and size go into the pointer data, so the
// archive has to be captured before the pointer is written. ExpectFound hashes the finished image,
// checks both programs' JSON, compares the hash, and only then spoils the archive partition for
// the last check.
constexpr uint64_t kBoot = 2048, kBootSize = 20480;
// All extents count 512-byte sectors and lie end to end: 2048 + 20480 = 22528, and 22528 + 61440 =
// 83968. A changed size moves every start after it, or sfdisk is given overlapping partitions.
constexpr uint64_t kSystem = 22528, kSystemSize = 61440;
constexpr uint64_t kArchive = 83968, kArchiveSize = 45056;
// Has to equal the label-id spelled out in the dos table below, because the overlay names the
// archive's disk by this number.
constexpr uint32_t kSignature = 0x12345678;
// Written both to the overlay's entry and to the kernel's pointer data; the shared value is what
// links the pointer to its archive.
constexpr uint64_t kDataSource = 0x0123456789ABCDEFull;
constexpr char kDiskGuid[] = "11111111-2222-4333-8444-555555555555";
constexpr char kSystemGuid[] = "22222222-3333-4444-8555-666666666666";
constexpr char kArchiveGuid[] = "33333333-4444-4555-8666-777777777777";

// A GUID's 16 bytes as GPT and the boot data store them.
BcdTest::Bytes GuidBytes(const std::string& text) {
  // Expects the usual 8-4-4-4-12 text: without its dashes it is 32 digits, two for each byte.
  // Shorter text or a character that is not a hex digit makes stoul throw.
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  BcdTest::Bytes b;
  for (size_t i = 0; i < 32; i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  // The first three fields are stored little-endian and the last eight bytes in text order. In
  // kArchiveGuid the field 4555 becomes 55 45, while 8666 stays 86 66.
  std::reverse(b.begin(), b.begin() + 4);
  std::reverse(b.begin() + 4, b.begin() + 6);
  std::reverse(b.begin() + 6, b.begin() + 8);
  return b;
}

// An empty vector gives an empty file, which is how the kernel on the system partition is created
// before its pointer data is attached.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class HostWimboot : public TestSupport::HostImageTest {
 protected:
  // Runs an mtools command on a partition inside the image by giving its byte offset: sector 2048
  // becomes image@@1048576. MTOOLS_SKIP_CHECK turns off the geometry checks. The assertion leaves
  // only this helper, so MakeImage carries on after a failure and ExpectFound has to look for it.
  void Mtools(const std::string& tool, uint64_t start, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", image_ + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }
  // "" when the image is ready; otherwise why it cannot be made here.
  std::string MakeImage(bool gpt) {
    if (RunProgram({"wimcapture", "--help"}).status != 0) return "wimtools are not installed";
    const auto span = [](uint64_t start, uint64_t size) {
      return "start=" + std::to_string(start) + ", size=" + std::to_string(size);
    };
    // In the GPT table only partitions 2 and 3 get fixed GUIDs, since the boot store names the one
    // and the overlay the other. Nothing refers to the loader's partition by GUID, so sfdisk may
    // choose its own.
    const std::string table =
        gpt ? "label: gpt\nlabel-id: " + std::string(kDiskGuid) + "\n" + span(kBoot, kBootSize) +
                  ", type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n" + span(kSystem, kSystemSize) +
                  ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=" + kSystemGuid + "\n" +
                  span(kArchive, kArchiveSize) + ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=" + kArchiveGuid +
                  "\n"
            : "label: dos\nlabel-id: 0x12345678\n" + span(kBoot, kBootSize) + ", type=6, bootable\n" +
                  span(kSystem, kSystemSize) + ", type=7\n" + span(kArchive, kArchiveSize) + ", type=6\n";
    EXPECT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image_}, table).status, 0);
    // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks, hence the halving:
    // 20480 sectors are 10240 blocks.
    for (const uint64_t start : {kBoot, kArchive})
      EXPECT_EQ(RunProgram({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), image_,
                            std::to_string((start == kBoot ? kBootSize : kArchiveSize) / 2)})
                    .status,
                0);
    if (gpt) {
      // The firmware's loader and its store, naming partition 2 by GUIDs.
      Mtools("mmd", kBoot, {"::/EFI", "::/EFI/Microsoft", "::/EFI/Microsoft/Boot"});
      const std::string manager = dir_ / "bootmgfw.efi";
      std::ofstream(manager) << "loader";
      Mtools("mcopy", kBoot, {manager, "::/EFI/Microsoft/Boot/bootmgfw.efi"});
      const std::string hive = dir_ / "BCD";
      HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
      // One device record, made from the disk's and partition 2's GUIDs, serves both device
      // elements of the loader, so they cannot disagree.
      const BcdTest::Bytes disk = GuidBytes(kDiskGuid), system = GuidBytes(kSystemGuid);
      const BcdTest::Bytes device = BcdTest::GptPartition(disk.data(), system.data());
      const char* loader = "{11111111-1111-4111-8111-111111111111}";
      // The boot manager's elements carry the same string that is the loader object's key. The
      // description "Windows 8.1" is the name ExpectFound looks for; on the MBR disk boot.ini
      // supplies the same text.
      HiveTest::Merge(hive,
                      BcdTest::RegText({{BcdTest::kBootManager, 0x10100002,
                                         {{0x23000003, BcdTest::Sz(loader)}, {0x24000001, BcdTest::Msz({loader})}}},
                                        {loader, 0x10200003,
                                         {{0x12000004, BcdTest::Sz("Windows 8.1")},
                                          {0x12000002, BcdTest::Sz("\\Windows\\system32\\winload.efi")},
                                          {0x22000002, BcdTest::Sz("\\Windows")},
                                          {0x11000001, BcdTest::Bnr(device)},
                                          {0x21000001, BcdTest::Bnr(device)}}}}),
                      dir_);
      Mtools("mcopy", kBoot, {hive, "::/EFI/Microsoft/Boot/BCD"});
    } else {
      // The loader's partition: boot code naming NTLDR, the loader, boot.ini.
      const std::string local = dir_ / "file";
      // The loader's marker text begins at byte 2000 of a 4014-byte file, so it lies at neither
      // end.
      std::ofstream(local, std::ios::binary) << std::string(2000, 'x') << "OS Loader V5.1" << std::string(2000, 'x');
      Mtools("mcopy", kBoot, {local, "::/ntldr"});
      // The same local file is used again for boot.ini. The temporary stream closes at the end of
      // the statement, so the text is on disk before mcopy reads it.
      std::ofstream(local, std::ios::binary | std::ios::trunc)
          << "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\Windows\r\n"
             "[operating systems]\r\n"
             "multi(0)disk(0)rdisk(0)partition(2)\\Windows=\"Windows 8.1\" /fastdetect\r\n";
      Mtools("mcopy", kBoot, {local, "::/boot.ini"});
      {
        // Opening for both reading and writing keeps the image's contents; an output stream alone
        // would truncate it. This must follow mkfs.fat, which writes the same boot sector. The 11
        // bytes land at 384 to 394 of that sector, clear of the signature at 510.
        std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(kBoot * 512 + 0x180);
        f << "NTLDR      ";
      }
    }
    // The archive: a tree with the 6.3 kernel.
    TestPe::PeShape shape;
    // High word 6 and low word 3, that is version 6.3.
    shape.versionMs = 0x00060003;
    kernel_ = TestPe::MakePe(shape);
    std::filesystem::create_directories(dir_ / "tree/Windows/System32");
    WriteFile(dir_ / "tree/Windows/System32/ntoskrnl.exe", kernel_);
    const std::string wim = dir_ / "install.wim";
    // The tree's root is captured, so the kernel has the same path in the archive as on the system
    // partition.
    const RunResult captured = RunProgram({"wimcapture", dir_ / "tree", wim, "--compress=XPRESS", "--no-acls"});
    EXPECT_EQ(captured.status, 0) << captured.err;
    // sha1sum prints 40 hex digits and then the file name. A WIM lists its blobs by the SHA-1 of
    // their uncompressed content, so finding the sum there shows that the archive holds exactly
    // the file the pointer will name.
    const std::string sum = RunProgram({"sha1sum", dir_ / "tree/Windows/System32/ntoskrnl.exe"}).out.substr(0, 40);
    EXPECT_NE(RunProgram({"wiminfo", "--blobs", wim}).out.find("0x" + sum), std::string::npos);
    Mtools("mmd", kArchive, {"::/Images"});
    Mtools("mcopy", kArchive, {wim, "::/Images/install.wim"});

    // The system partition, made apart and written into the image.
    const std::string part = dir_ / "system.img";
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(kSystemSize * 512), part}).status, 0);
    // The partition's start must be passed with -p, because mkntfs sees a plain file that begins
    // at sector 0; -F lets it format something that is not a block device.
    EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(kSystem), part}).status, 0);
    const std::string at = dir_ / "mnt";
    std::filesystem::create_directories(at);
    if (RunProgram({"ntfs-3g", part, at}).status != 0) return "ntfs-3g cannot mount here (FUSE)";
    std::filesystem::create_directories(at + "/Windows/System32/config");
    std::filesystem::create_directories(at + "/System Volume Information");
    WriteFile(at + "/Windows/System32/ntoskrnl.exe", {});
    // Only the four signature bytes that open a registry hive, with no keys behind them.
    WriteFile(at + "/Windows/System32/config/SYSTEM", {'r', 'e', 'g', 'f'});
    // Both ways of naming the archive are filled in for either table; the gpt flag is the one
    // field that differs between the two tests. The partition's start is in bytes here: 83968 *
    // 512 = 42991616.
    WimTest::OverlaySource source;
    source.id = kDataSource;
    source.gpt = gpt;
    source.signature = kSignature;
    source.partitionStart = kArchive * 512;
    const BcdTest::Bytes diskGuid = GuidBytes(kDiskGuid), archiveGuid = GuidBytes(kArchiveGuid);
    std::copy(diskGuid.begin(), diskGuid.end(), source.diskGuid);
    std::copy(archiveGuid.begin(), archiveGuid.end(), source.partitionGuid);
    source.path = u"\\Images\\install.wim";
    WriteFile(at + "/System Volume Information/WimOverlay.dat", WimTest::MakeOverlay({source}));
    // The 40 hex digits become the 20 hash bytes. The temporary that FromHex returns lives until
    // the end of this statement, long enough for the call.
    reparse_ = WimTest::PointerData(kDataSource, WimTest::FromHex(sum).data());
    // The kernel's uncompressed size goes in as eight little-endian bytes at 72 to 79 of the 96.
    Common::PutLE64(reparse_.data() + 72, kernel_.size());
    const RunResult set = RunProgram({"setfattr", "-n", "system.ntfs_reparse_data", "-v", WimTest::SetfattrValue(reparse_),
                                      at + "/Windows/System32/ntoskrnl.exe"});
    EXPECT_EQ(set.status, 0) << set.err;
    // umount usually needs root, while fusermount lets a user drop a FUSE mount of their own. The
    // volume has to be unmounted before ntfsinfo and dd read the file, or they could miss changes
    // not yet written.
    RunResult un = RunProgram({"umount", at});
    if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
    EXPECT_EQ(un.status, 0) << un.err;
    // ntfsinfo gives the length without the 8-byte reparse header, so 96 bytes of data show as 88.
    const std::string info = RunProgram({"ntfsinfo", "-F", "/Windows/System32/ntoskrnl.exe", part}).out;
    EXPECT_NE(info.find("0x80000017"), std::string::npos) << info;
    EXPECT_NE(info.find("88 (0x58)"), std::string::npos) << info;
    // Without notrunc the image would end after partition 2 and lose the archive. With sparse,
    // all-zero blocks are not written, so those sectors keep what the image already had.
    EXPECT_EQ(RunProgram({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kSystem),
                          "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    std::filesystem::remove(part);
    return "";
  }

  void ExpectFound(bool gpt);

  std::vector<uint8_t> kernel_;
  std::vector<uint8_t> reparse_;
};

// Returns void because GTEST_SKIP and the ASSERT macros return from the function they are used in.
void HostWimboot::ExpectFound(bool gpt) {
  const std::string why = MakeImage(gpt);
  if (!why.empty()) GTEST_SKIP() << why;
  // MakeImage returns a string and so uses EXPECT only; its failures are collected and stop the
  // test here, before a half-made image is inspected.
  ASSERT_FALSE(HasFailure());
  const std::string before = Sha256();

  const RunResult records = RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", image_});
  ASSERT_EQ(records.status, 0) << records.err;
  boost::property_tree::ptree found;
  {
    std::istringstream in(records.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, found)) << records.out;
  }
  ASSERT_EQ(found.size(), 1u) << records.out;
  // The JSON is an array, which ptree holds as children with empty keys, so the single system is
  // reached by position.
  const auto& windows = found.begin()->second;
  EXPECT_EQ(windows.get<int>("type"), 25);
  EXPECT_EQ(windows.get<uint64_t>("system.start"), kSystem) << records.out;
  EXPECT_EQ(windows.get<uint64_t>("boot.start"), kBoot);
  // The inspector numbers only the partitions of an MBR table.
  if (!gpt) EXPECT_EQ(windows.get<int>("system.partition"), 2);
  if (!gpt) EXPECT_EQ(windows.get<int>("boot.partition"), 1);
  EXPECT_EQ(windows.get<std::string>("name"), "Windows 8.1");

  const RunResult json = Host({"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  boost::property_tree::ptree tree;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
  ASSERT_EQ(tree.get_child("systems").size(), 2u) << json.out;
  // The first entry is the running host's own system; the image's comes second.
  const auto& listed = std::next(tree.get_child("systems").begin())->second;
  EXPECT_EQ(listed.get<std::string>("running"), "false");
  // Checked for both tables: view numbers GPT partitions too, unlike the inspector's records.
  EXPECT_EQ(listed.get<int>("systempartition"), 2);
  EXPECT_EQ(listed.get<int>("bootpartition"), 1);
  EXPECT_EQ(Sha256(), before);

  // Without its archive the system cannot be read, so it is not listed.
  {
    // Clears the first byte of the 55 AA signature that ends the archive partition's boot sector,
    // so it no longer passes for a FAT volume. It has to follow the hash comparison, and the block
    // closes the stream so the byte is written before the inspector runs.
    std::fstream f(image_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(kArchive * 512 + 510);
    f.put(0);
  }
  const RunResult without = RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", image_});
  ASSERT_EQ(without.status, 0) << without.err;
  // A system that cannot be read gives an empty list and status 0, not an error.
  EXPECT_EQ(without.out, "[]\n");
}

TEST_F(HostWimboot, AnMbrSystemIsFoundThroughItsArchiveAndNothingIsWritten) { ExpectFound(false); }

TEST_F(HostWimboot, AGptSystemIsFoundThroughItsArchiveAndNothingIsWritten) { ExpectFound(true); }

}  // namespace
