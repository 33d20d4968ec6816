// grub-config end to end over the real plug-in on ext4 (mke2fs -d) and FAT
// (mkfs.fat, mcopy) partitions: it prints the dialect, line ending and
// entries the fixture holds; each edit with --commit shows in debugfs -R cat
// or mtype and passes grub-script-check, and the checkers stay clean; without
// --commit the image is unchanged; a text that cannot render whole is never
// written; a replacement a cut left half done is read from where it lies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// In sectors of 512 bytes. Some of the tools below want the same place in bytes, 2048 * 512 =
// 1048576.
constexpr uint64_t kStart = 2048;
// 32 MiB. Both mke2fs and mkfs.fat are given the size in KiB, so it is halved for them: 32768.
constexpr uint64_t kSectors = 65536;

// The listing must get through a function body, an if block inside an entry, tabs, a doubled blank
// before quiet, and a menuentry nested in a submenu. The edits later change this text in place, so
// its line layout matters to what they expect.
const char kGrubCfg[] =
    "set default=\"0\"\nset timeout=5\ninsmod part_msdos\n"
    "function load_video {\n  insmod all_video\n}\n"
    "menuentry 'Debian GNU/Linux' --class debian --class gnu-linux $menuentry_id_option 'gnulinux-simple-1b2c' {\n"
    "\tload_video\n\tinsmod ext2\n\tset root='hd0,msdos1'\n"
    "\tif [ x$feature_platform_search_hint = xy ]; then\n"
    "\t  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos1 1b2c\n"
    "\telse\n\t  search --no-floppy --fs-uuid --set=root 1b2c\n\tfi\n"
    "\tlinux\t/boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c ro  quiet\n"
    "\tinitrd\t/boot/initrd.img-6.1.0-13-amd64\n}\n"
    "submenu 'Advanced options' $menuentry_id_option 'gnulinux-advanced-1b2c' {\n"
    "\tmenuentry 'Debian GNU/Linux (recovery mode)' --class debian {\n"
    "\t\tlinux\t/boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c ro single\n"
    "\t\tinitrd\t/boot/initrd.img-6.1.0-13-amd64\n\t}\n}\n"
    "menuentry \"Memory test\" {\n\tlinux16\t/boot/memtest86+x64.bin\n}\n";

// The second section has no label line, and the refused write below depends on that.
const char kUnlabelledElilo[] = "delay=20\nimage=/vmlinuz\n\tlabel=linux\n\troot=/dev/sda2\n\nimage=/old\n\troot=/dev/sda3\n";

// Make must run first: it builds the partition and sets kind_, by which Read and ExpectClean
// choose their tools. Those tools read the image directly, so what grub-config wrote is judged
// without the code under test.
class HostGrubConfig : public TestSupport::HostImageTest {
 protected:
  // Partition 1 from sector 2048 holding `files` (path from the root,
  // text), made by the kind's own tools.
  void Make(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& files) {
    // Any kind other than "ext4" is built as FAT16.
    kind_ = kind;
    const bool ext = kind == "ext4";
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=" + std::to_string(kStart) +
                                                      ", size=" + std::to_string(kSectors) +
                                                      ", type=" + (ext ? "83" : "6") + "\n")
                  .status,
              0);
    const std::string tree = dir_ / "tree";
    for (const auto& f : files) {
      // The paths begin with a slash and are joined as strings on purpose: the path operator /
      // would drop the tree folder before an absolute path.
      std::filesystem::create_directories(std::filesystem::path(tree + f.first).parent_path());
      std::ofstream(tree + f.first, std::ios::binary) << f.second;
    }
    if (ext) {
      const RunResult r = RunProgram({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum", "-E",
                                      "offset=" + std::to_string(kStart * 512), "-d", tree, image_,
                                      std::to_string(kSectors / 2) + "k"});
      ASSERT_EQ(r.status, 0) << r.err;
      return;
    }
    // Here --offset counts sectors, unlike the byte offset mke2fs takes.
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "16", "--offset", std::to_string(kStart), image_,
                          std::to_string(kSectors / 2)})
                  .status,
              0);
    for (const auto& f : files) {
      std::string folder;
      // mmd makes one folder at a time, so the parents are made from the top. For
      // /boot/grub/grub.cfg the slashes at 5 and 10 give /boot, then /boot/grub; the search starts
      // at 1 to pass the leading slash.
      for (size_t at = f.first.find('/', 1); at != std::string::npos; at = f.first.find('/', at + 1)) {
        folder = f.first.substr(0, at);
        // The result is not checked, because a second file in the same folder finds it already
        // made. A folder that is really missing fails the mcopy below.
        Mtools({"mmd", "-D", "s", "-i", FatImage(), "::" + folder});
      }
      const RunResult r = Mtools({"mcopy", "-o", "-i", FatImage(), tree + f.first, "::" + f.first});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // The @@ form tells mtools at which byte of the image the file system begins.
  std::string FatImage() const { return image_ + "@@" + std::to_string(kStart * 512); }
  // The variable is set through env, so it holds for this one command and not for the test
  // process.
  RunResult Mtools(std::vector<std::string> args) {
    args.insert(args.begin(), "env");
    args.insert(args.begin() + 1, "MTOOLS_SKIP_CHECK=1");
    return RunProgram(args);
  }

  // The file's text as the kind's own tool reads it; "missing" when none.
  std::string Read(const std::string& path) {
    if (kind_ == "ext4") {
      // A missing file is recognised by debugfs's message, while for mtype below the exit status
      // decides.
      const RunResult r = RunProgram({"debugfs", "-R", "cat " + path, image_ + "?offset=" + std::to_string(kStart * 512)});
      return r.err.find("not found") != std::string::npos ? "missing" : r.out;
    }
    const RunResult r = Mtools({"mtype", "-i", FatImage(), "::" + path});
    return r.status != 0 ? "missing" : r.out;
  }

  // Both checkers run with -n and leave the image alone. e2fsck can be pointed at an offset inside
  // the image; for fsck.fat the partition is first cut out into its own file.
  void ExpectClean() {
    if (kind_ == "ext4") {
      const RunResult r = RunProgram({"e2fsck", "-fn", image_ + "?offset=" + std::to_string(kStart * 512)});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      const std::string part = dir_ / "part.img";
      ASSERT_EQ(RunProgram({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(kStart),
                            "count=" + std::to_string(kSectors), "status=none"})
                    .status,
                0);
      const RunResult r = RunProgram({"fsck.fat", "-n", part});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      std::filesystem::remove(part);
    }
  }

  // With empty args this is the plain listing of the partition's configuration.
  RunResult GrubConfig(std::vector<std::string> args) {
    args.insert(args.begin(), {"grub-config", "--disk", "0", "--partition", "1"});
    return Host(args);
  }

  // verdict receives the checker's output whether or not the text passes, so a failed expectation
  // can show it.
  bool ScriptAccepts(const std::string& text, std::string& verdict) {
    const std::string path = dir_ / "check.cfg";
    std::ofstream(path, std::ios::binary) << text;
    const RunResult r = RunProgram({"grub-script-check", path});
    verdict = r.out + r.err;
    std::filesystem::remove(path);
    return r.status == 0;
  }

  std::string kind_;
};

// The parameter is the kind handed to Make. Tests that need one file system only use
// HostGrubConfig itself and so run once.
class HostGrubConfigKinds : public HostGrubConfig, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostGrubConfigKinds, ShowsTheMenuAndWritesEachEditOnlyWithCommit) {
  // keep.txt is a neighbour that no edit names; it is read after each commit to show that it
  // survived.
  Make(GetParam(), {{"/boot/grub/grub.cfg", kGrubCfg}, {"/boot/keep.txt", "other\n"}});
  // A failed ASSERT in Make returns only from Make, so the test has to stop here itself.
  if (HasFatalFailure()) return;
  RunResult r = GrubConfig({});
  ASSERT_EQ(r.status, 0) << r.err;
  // The submenu gets no number of its own, but the entry inside it counts as entry 1. The doubled
  // blank before quiet is printed as one, and the root keeps its quotes.
  EXPECT_EQ(r.out,
            "file /boot/grub/grub.cfg\ndialect grub2\nline-ending lf\ncommand 0 default \"0\"\ncommand 0 timeout 5\n"
            "entry 0: title \"Debian GNU/Linux\"\n  kernel /boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c ro quiet\n"
            "  initrd /boot/initrd.img-6.1.0-13-amd64\n  root 'hd0,msdos1'\n"
            "entry 1: title \"Debian GNU/Linux (recovery mode)\"\n"
            "  kernel /boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c ro single\n"
            "  initrd /boot/initrd.img-6.1.0-13-amd64\n"
            "entry 2: title \"Memory test\"\n  kernel /boot/memtest86+x64.bin\n");
  r = GrubConfig({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"dialect\": \"grub2\", \"lineEnding\": \"lf\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"title\": \"Memory test\", \"kernel\": \"/boot/memtest86+x64.bin\"}"), std::string::npos);

  struct Edit {
    std::vector<std::string> args;
    std::string line;  // what the file then holds
  };
  // The edits build on each other in this order. A changed line comes back with a single blank
  // after its command where the fixture had a tab, and --add-root puts its line directly behind
  // the opening brace.
  const std::vector<Edit> edits = {
      {{"--entry", "0", "--set-kernel", "/boot/vmlinuz-new root=/dev/sdb1 ro"},
       "linux /boot/vmlinuz-new root=/dev/sdb1 ro\n"},
      {{"--entry", "1", "--set-initrd", "/boot/initrd.img-new"}, "initrd /boot/initrd.img-new\n"},
      {{"--entry", "0", "--set-root", "'hd1,msdos2'"}, "set root='hd1,msdos2'\n"},
      {{"--entry", "2", "--add-root", "(hd0,1)"}, " {\nroot (hd0,1)\n\tlinux16"},
  };
  for (const Edit& edit : edits) {
    // args[2] is the edit option, such as --set-kernel.
    SCOPED_TRACE(edit.args[2]);
    const std::string before = Sha256();
    r = GrubConfig(edit.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nothing written"), std::string::npos) << r.out;
    // The digest covers the whole image, so even a changed timestamp in the file system would fail
    // here.
    EXPECT_EQ(Sha256(), before);
    std::vector<std::string> commit = edit.args;
    commit.push_back("--commit");
    r = GrubConfig(commit);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = Read("/boot/grub/grub.cfg");
    EXPECT_NE(text.find(edit.line), std::string::npos) << text;
    std::string verdict;
    EXPECT_TRUE(ScriptAccepts(text, verdict)) << verdict << text;
    // The replacement goes through names beside the file; neither may be left once the commit is
    // done.
    EXPECT_EQ(Read("/boot/grub/grub.cfg.new"), "missing");
    EXPECT_EQ(Read("/boot/grub/grub.cfg.old"), "missing");
    EXPECT_EQ(Read("/boot/keep.txt"), "other\n");
    ExpectClean();
  }
  // Each edit kept the ones before it.
  const std::string text = Read("/boot/grub/grub.cfg");
  // Entry 0 is edited twice, its kernel first and its root later, so this also shows that the
  // second edit kept the first.
  for (const Edit& edit : edits) EXPECT_NE(text.find(edit.line), std::string::npos) << edit.line;
}

// "ext4" must match the string Make, Read and ExpectClean compare with.
INSTANTIATE_TEST_SUITE_P(Kinds, HostGrubConfigKinds, ::testing::Values("ext4", "fat16"));

TEST_F(HostGrubConfig, RefusalsAndAHalfDoneReplacement) {
  // There is a menu.lst.new but no menu.lst, as when a replacement stops before its rename.
  Make("ext4", {{"/efi/debian/elilo.conf", kUnlabelledElilo},
                {"/boot/grub/menu.lst.new", "timeout 5\ntitle New\n\tkernel /vmlinuz root=/dev/sda1\n"}});
  if (HasFatalFailure()) return;
  const std::string before = Sha256();
  // out and err are looked for as parts of the output, not compared whole. Status 1 is a refused
  // request, 2 a wrong command line.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      // A section without a label renders nothing: no write, the code named.
      {{"--file", "/efi/debian/elilo.conf", "--entry", "0", "--set-root", "/dev/sdb2", "--commit"}, 1, "",
       "0x1230005"},
      {{"--file", "/efi/debian/elilo.conf"}, 0, "dialect elilo\nline-ending lf\ncommand 259 delay 20\n", ""},
      {{"--file", "/efi/debian/elilo.conf", "--entry", "7", "--set-root", "x"}, 1, "", "0x1230000"},
      {{"--file", "/boot/none.cfg"}, 1, "", "none.cfg"},
      {{"--entry", "0"}, 2, "", "--entry needs an edit"},
      {{"--file", "/efi/debian/elilo.conf", "--set-root", "x"}, 2, "", "--entry"},
      // menu.lst is missing, its replacement beside it is whole: read from
      // there and nothing written.
      {{"--file", "/boot/grub/menu.lst"}, 0, "dialect grub-legacy\nline-ending lf\ncommand 259 timeout 5\nentry 0: title \"New\"\n", ""},
  };
  for (const Case& c : cases) {
    // Every case needs at least two arguments, since both are read here.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = GrubConfig(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // One digest taken before the loop serves all cases, because none of them may write, not even
    // those with --commit.
    EXPECT_EQ(Sha256(), before);
  }
  // With a write, the replacement takes its name first.
  const RunResult r = GrubConfig({"--file", "/boot/grub/menu.lst", "--entry", "0", "--add-root", "(hd0,0)", "--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The new root line follows the title, which is written again and gains a trailing blank; the
  // kernel line keeps its tab.
  EXPECT_EQ(Read("/boot/grub/menu.lst"), "timeout 5\ntitle New \nroot (hd0,0)\n\tkernel /vmlinuz root=/dev/sda1\n");
  EXPECT_EQ(Read("/boot/grub/menu.lst.new"), "missing");
  ExpectClean();
}

}  // namespace
