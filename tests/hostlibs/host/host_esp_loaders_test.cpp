// boot-loaders and activate-loader --esp end to end over a GPT image: an ESP
// made by mkfs.fat, mmd and mcopy holding a grub-mkimage image whose prefix
// names partition 2, grub.cfg on partitions 2 and 3. The listing names the
// kind, ESP, folder and volume; a dry run changes no byte of the image or
// the machine folder; the commit re-points the prefix at partition 3 (read
// back from the mcopy'd image) and puts the fallback copy in; the machine
// folder's variables stay (the engine's computer starts through the BIOS).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

namespace fs = std::filesystem;

// The prefix of a GRUB image for UEFI, by pefile and a walk of "mods".
const char kPrefixOracle[] = R"(
import pefile, struct, sys
pe = pefile.PE(sys.argv[1])
mods = [s for s in pe.sections if s.Name.rstrip(b'\0') == b'mods'][0]
data = mods.get_data()
first, end = struct.unpack_from('<QQ', data, 8)
at = first
while at + 8 <= end:
    kind, size = struct.unpack_from('<II', data, at)
    if kind == 3:
        print(data[at + 8:at + size].split(b'\0')[0].decode())
        break
    at += size
)";

class HostEspLoaders : public TestSupport::HostImageTest {
 protected:
  // The base SetUp runs first because machine_ is built from dir_. The directory is made before
  // the file, since ofstream creates no parents. The variable gives Digest something in the
  // machine folder to watch.
  void SetUp() override {
    HostImageTest::SetUp();
    machine_ = dir_ / "machine";
    fs::create_directories(machine_ + "/sys/firmware/efi/vars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c");
    std::ofstream(machine_ + "/sys/firmware/efi/vars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c/raw_var")
        << std::string(2084, '\0');
  }
  // ASSERT_EQ needs a void function and leaves Run alone: the failure is recorded, but the calling
  // test goes on to its next line.
  void Run(const std::vector<std::string>& argv, const std::string& input = "") {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  // Runs an mtools command on the volume that begins at sector `start`. The "@@" suffix takes a
  // byte offset, so sector 2048 becomes image_@@1048576. The variable is passed through env
  // because it has to be in the tool's environment.
  void Mtools(const std::string& tool, uint64_t start, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", tool, "-i", image_ + "@@" + std::to_string(start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    Run(argv);
  }
  // The image's digest comes first, then a line for each entry under sys: its path, plus its
  // content hash when it is a regular file. An added, removed or renamed entry therefore changes
  // the result too. The last check of the GRUB test cuts the first 64 characters off and relies on
  // this order.
  std::string Digest() {
    std::string all = Sha256();
    for (const auto& entry : fs::recursive_directory_iterator(machine_ + "/sys"))
      all += entry.path().string() + (entry.is_regular_file() ? TestSupport::FileSha256(entry.path()) : "") + "\n";
    return all;
  }
  std::string PrefixOnEsp() {
    const std::string local = dir_ / "read.efi";
    // mcopy asks before it overwrites a file, so a copy left by an earlier call has to go first.
    fs::remove(local);
    Mtools("mcopy", 2048, {"::/EFI/debian/grubx64.efi", local});
    const TestSupport::RunResult r = TestSupport::RunProgram({"/usr/bin/python3", "-c", kPrefixOracle, local});
    // EXPECT rather than ASSERT, because this method returns a value. The result keeps the newline
    // that Python's print adds.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string machine_;
};

TEST_F(HostEspLoaders, ListsTheEspLoaderAndActivatesItOntoPartitionThree) {
  Run({"truncate", "-s", "128M", image_});
  // The partitions lie end to end: 2048 + 40960 = 43008, and 43008 + 40960 = 83968. The first type
  // GUID is the EFI system partition's, the other two are Linux data.
  Run({"sfdisk", "-q", "--no-reread", image_},
      "label: gpt\nstart=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
      "start=43008, size=40960, type=0FC63DAF-8483-4772-8E79-3D69C72F4763\n"
      "start=83968, size=40960, type=0FC63DAF-8483-4772-8E79-3D69C72F4763\n");
  // mkfs.fat takes the offset in sectors but the size in KiB: 20480 KiB are the 40960 sectors of a
  // partition. Partitions 2 and 3 are FAT as well, in spite of their Linux type, so that mtools
  // can fill them.
  for (const char* start : {"2048", "43008", "83968"})
    Run({"mkfs.fat", "-F", "16", "--offset", start, image_, "20480"});
  const std::string grub = dir_ / "grubx64.efi";
  // The prefix names partition 2 outright, so a later "(,3)" can come from nothing but the
  // activation.
  Run({"grub-mkimage", "-O", "x86_64-efi", "-p", "(hd0,gpt2)/boot/grub", "-o", grub, "normal"});
  Mtools("mmd", 2048, {"::/EFI", "::/EFI/debian"});
  Mtools("mcopy", 2048, {grub, "::/EFI/debian/grubx64.efi"});
  const std::string cfg = dir_ / "grub.cfg";
  std::ofstream(cfg) << "set timeout=1\n";
  // Both volumes get the same grub.cfg: partition 2 is where the prefix points now, partition 3 is
  // where the activation has to find a configuration.
  for (uint64_t start : {43008, 83968}) {
    Mtools("mmd", start, {"::/boot", "::/boot/grub"});
    Mtools("mcopy", start, {cfg, "::/boot/grub/grub.cfg"});
  }
  const std::vector<std::string> machine{"--machine", machine_, "--bios-order", "0"};
  // Puts the machine folder and the BIOS order before the command's own arguments. `args` is a
  // copy, so the caller's list stays as it was.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), machine.begin(), machine.end());
    return Host(args);
  };

  // Taken once the image is complete; the dry run and both refusals below are held against it.
  const std::string before = Digest();
  // Before a commit has laid down the BIOS order no disk is hd0: the
  // prefix's device does not resolve.
  TestSupport::RunResult listed = with({"boot-loaders", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "[{\"disk\": 0, \"esp\": 1, \"kind\": \"GRUB 2\", \"directory\": \"EFI/debian/\", \"path\": "
            "\"EFI/debian/grubx64.efi\", \"activated\": false, \"partition\": null, \"config\": null}]\n");
  const TestSupport::RunResult dry = with({"activate-loader", "--disk", "0", "--esp", "1", "--partition", "3"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "activate-loader: will activate GRUB 2 in EFI/debian/ of disk 0 partition 1 onto disk 0 "
                     "partition 3\n");
  EXPECT_EQ(Digest(), before);

  // A folder without a loader, and no ESP at that number: named, non-zero.
  const TestSupport::RunResult none =
      with({"activate-loader", "--disk", "0", "--esp", "1", "--directory", "EFI/none", "--partition", "3"});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find(image_), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("holds no loader in EFI/none"), std::string::npos) << none.err;
  // Partition 2 exists but is not an ESP. With --commit given, the unchanged digest below shows
  // that the refusal comes before any write.
  EXPECT_EQ(with({"activate-loader", "--disk", "0", "--esp", "2", "--partition", "3", "--commit"}).status != 0, true);
  EXPECT_EQ(Digest(), before);

  const TestSupport::RunResult done =
      with({"activate-loader", "--disk", "0", "--esp", "1", "--directory", "EFI/debian", "--partition", "3", "--commit"});
  ASSERT_EQ(done.status, 0) << done.err;
  // The disk name is gone from the prefix: GRUB fills a missing one in from the device it was
  // loaded from.
  EXPECT_EQ(PrefixOnEsp(), "(,3)/boot/grub\n");
  listed = with({"boot-loaders"});
  // The commit laid the BIOS order down: (,3) is the ESP's disk's third.
  EXPECT_EQ(listed.out, "disk 0: none\ndisk 0 partition 1: GRUB 2 in EFI/debian/ (EFI/debian/grubx64.efi), volume disk "
                        "0 partition 3, configuration boot/grub/grub.cfg\n");
  listed = with({"boot-loaders", "--json"});
  EXPECT_NE(listed.out.find("\"activated\": true, \"partition\": {\"disk\": 0, \"partition\": 3}"), std::string::npos)
      << listed.out;
  const std::string fallback = dir_ / "fallback.efi";
  Mtools("mcopy", 2048, {"::/EFI/Boot/bootx64.efi", fallback});
  const std::string copy = dir_ / "copy.efi";
  // Read after the commit, so the fallback must equal the loader with its new prefix, not the
  // image grub-mkimage made.
  Mtools("mcopy", 2048, {"::/EFI/debian/grubx64.efi", copy});
  EXPECT_EQ(TestSupport::FileSha256(fallback), TestSupport::FileSha256(copy));
  // fsck.fat expects the volume at the start of its file, so the partition's 40960 sectors are cut
  // out first. With -n it repairs nothing, and a non-zero status for errors found fails Run.
  Run({"dd", "if=" + image_, "of=" + (dir_ / "esp.img"), "bs=512", "skip=2048", "count=40960", "status=none"});
  Run({"fsck.fat", "-n", dir_ / "esp.img"});
  // The machine folder's variables are as they were.
  EXPECT_EQ(Digest().substr(64), before.substr(64));
}

// ELILO's volume is the ESP itself, so the listing already says activated, with partition 1 and
// the elilo.conf beside the loader, before any commit has run.
TEST_F(HostEspLoaders, AnEliloFolderIsListedAndItsFilesGoBesideTheFallback) {
  Run({"truncate", "-s", "128M", image_});
  Run({"sfdisk", "-q", "--no-reread", image_},
      "label: gpt\nstart=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
  Run({"mkfs.fat", "-F", "16", "--offset", "2048", image_, "20480"});
  Mtools("mmd", 2048, {"::/EFI", "::/EFI/elilo"});
  const std::string loader = dir_ / "elilo.efi";
  // Eight bytes are no complete PE image, so the kind ELILO is expected without one that could be
  // parsed. The short text also makes the copy easy to compare below.
  std::ofstream(loader) << "MZ elilo";
  const std::string conf = dir_ / "elilo.conf";
  std::ofstream(conf) << "image=vmlinuz\n";
  // With two sources mcopy needs a directory as its target, which mmd made above.
  Mtools("mcopy", 2048, {loader, conf, "::/EFI/elilo/"});
  const TestSupport::RunResult listed = Host({"boot-loaders", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "[{\"disk\": 0, \"esp\": 1, \"kind\": \"ELILO\", \"directory\": \"EFI/elilo/\", \"path\": "
            "\"EFI/elilo/elilo.efi\", \"activated\": true, \"partition\": {\"disk\": 0, \"partition\": 1}, "
            "\"config\": \"EFI/elilo/elilo.conf\"}]\n");
  const TestSupport::RunResult done =
      Host({"activate-loader", "--disk", "0", "--esp", "1", "--partition", "1", "--commit"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "activate-loader: activated ELILO in EFI/elilo/ of disk 0 partition 1 onto disk 0 partition 1\n");
  // Returns a file of the ESP as mtype prints it, so contents can be compared without a local
  // copy.
  auto typed = [&](const std::string& path) {
    const TestSupport::RunResult r = TestSupport::RunProgram(
        {"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", image_ + "@@" + std::to_string(2048 * 512), "::/" + path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
  };
  // The loader takes the fallback name bootx64.efi while elilo.conf keeps its own.
  EXPECT_EQ(typed("EFI/Boot/bootx64.efi"), "MZ elilo");
  EXPECT_EQ(typed("EFI/Boot/elilo.conf"), "image=vmlinuz\n");
  Run({"dd", "if=" + image_, "of=" + (dir_ / "esp.img"), "bs=512", "skip=2048", "count=40960", "status=none"});
  Run({"fsck.fat", "-n", dir_ / "esp.img"});
}

}  // namespace
