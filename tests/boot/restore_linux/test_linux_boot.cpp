// Boot-loader configurations of a restored system over files in a folder:
// the entries GRUB legacy, GRUB 2 and ELILO texts give, the rewrites, and
// what the GRUB tools read from a saved text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/config_file_writer.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/support/file_digest.h"

namespace RestoreAnywhere {
namespace {

using RestoreLinuxTest::ConfigFolder;
using RestoreLinuxTest::Entries;
using RestoreLinuxTest::TraceCapture;

// Writes boot-loader texts into a temporary folder, opens them as a LinuxBoot and checks the
// entries, the traces and the bytes after Save. Open hands the file over to CreateLinuxBoot, which
// finds the dialect from the text and throws if it cannot read it. Changes go through the entries
// or the boot object and reach the file with Save, so tests read the folder only afterwards.
// Captures are set up before Open, as they hold only what is traced while they live.
std::unique_ptr<LinuxBoot> Open(ConfigFolder& folder, const std::string& name) {
  std::unique_ptr<rio_file> file = folder.Open(name);
  EXPECT_TRUE(file != nullptr);
  return CreateLinuxBoot(file, &folder.Dir(), Common::ToUtf16(name));
}

// Gives kind:disk,partition, so BIOS disk 1 with partition 4 reads 0:1,4. A location with nothing
// set reads 65534:65534,65534.
std::string Where(const GrubLocation& location) {
  return std::to_string(location.kind) + ":" + std::to_string(location.disk) + "," + std::to_string(location.partition);
}

// What a reader of the restore asks of every entry.
struct EntryView {
  std::string title;
  std::string kernel;
  std::string initrd;
  std::string root;
  std::string rootParameter;
  std::string resumeParameter;
  // True when the kernel came from a module line below a hypervisor, as in the Xen entry.
  bool module;
};

// The count is asserted first because the loop indexes both lists. Paths are expected without the
// GRUB device and the leading slash: (hd0,0)/vmlinuz gives vmlinuz.
void ExpectEntries(LinuxBoot& boot, const std::vector<EntryView>& expected) {
  const std::vector<BootEntryPtr> entries = Entries(boot);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(Common::ToUtf8(entries[i]->GetTitle()), expected[i].title);
    EXPECT_EQ(entries[i]->GetKernelPath(), expected[i].kernel);
    EXPECT_EQ(entries[i]->GetInitrdPath(), expected[i].initrd);
    EXPECT_EQ(Where(entries[i]->GetRootLocation()), expected[i].root);
    EXPECT_EQ(entries[i]->GetRootParameter(), expected[i].rootParameter);
    EXPECT_EQ(entries[i]->GetResumeParameter(), expected[i].resumeParameter);
    EXPECT_EQ(entries[i]->IsModuleKernel(), expected[i].module);
  }
}

// A traced line of component 29 that holds every one of `pieces`.
bool Traced(const TraceCapture& capture, const std::vector<std::string>& pieces) {
  // All pieces must stand in one line; pieces spread over several lines do not count.
  for (const std::string& line : capture.Texts(29)) {
    bool all = true;
    for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The code must match exactly, the text only contain the piece.
bool TracedError(const TraceCapture& capture, uint32_t code, const std::string& piece) {
  for (const RestoreLinuxTest::TracedError& error : capture.TracedErrors())
    if (error.code == code && error.text.find(piece) != std::string::npos) return true;
  return false;
}

// Errors traced at level 3 with the text of their reason.
struct ReasonedError {
  uint32_t code;
  std::string text;
  std::string reason;
};

// Static because the trace sinks are plain functions and have no object to store into.
std::vector<ReasonedError>& Reasoned() {
  static std::vector<ReasonedError> errors;
  return errors;
}

// Does nothing with the line, but its address is what ReasonCapture later passes to remove the
// sinks.
void NoLine(int32_t, uint32_t, uint32_t, const char16_t*) {}
void NoLineEx(int32_t, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t) {}
// Copies the texts out at once, since the error is only lent for the call.
void KeepReasoned(int32_t level, const Common::Error* error) {
  if (error != nullptr && level == 3)
    Reasoned().push_back({error->Code(), Common::ToUtf8(error->Text()), Common::ToUtf8(error->Reason().Text())});
}

// Collects reasoned errors from construction to destruction. The list behind it is shared and
// emptied by each new capture, so only one may be in use at a time.
class ReasonCapture {
 public:
  ReasonCapture() {
    Reasoned().clear();
    Common::AddTraceSink(NoLine, NoLineEx, KeepReasoned);
  }
  ~ReasonCapture() { Common::RemoveTraceSink(NoLine); }
  bool Holds(const std::string& text, const std::string& reason) const {
    // The reason must match as a whole, while the text may be a part, because the message goes on
    // with the rest of the entry.
    for (const ReasonedError& e : Reasoned())
      if (e.code == 0x1D0329 && e.text.find(text) != std::string::npos && e.reason == reason) return true;
    return false;
  }
};

// Ends in the middle of a title so that the caller can choose the bytes of the accent. The first
// entry has no root line, so its location has to come from the device in front of the kernel path.
const char kMenuLstHead[] =
    "default 0\n"
    "timeout 5\n"
    "splashimage (hd0,0)/grub/splash.xpm.gz\n"
    "gfxmenu (hd0,1)/boot/message\n"
    "\n"
    "title Linux\n"
    "  kernel (hd0,0)/vmlinuz-2.6.18 ro root=/dev/sda2 resume=/dev/sda3 quiet\n"
    "  initrd (hd0,0)/initrd-2.6.18.img\n"
    "\n"
    "title Caf";
// The root line names (hd1,0) and the kernel line (hd0,0), and root= appears twice; this shows
// which of them the entry reports.
const char kMenuLstTail[] =
    " rescue\n"
    "  root (hd1,0)\n"
    "  kernel (hd0,0)/vmlinuz ro root=/dev/sdb1 root=/dev/sdc1\n";
// Entries grub-menulst2cfg cannot turn into a script of GRUB 2 (a
// multiboot entry and two incomplete ones) beside those it can.
const char kMenuLstRest[] =
    "\n"
    "title Xen\n"
    "  rootnoverify (hd0,2)\n"
    "  kernel /xen.gz dom0_mem=512M\n"
    "  module /vmlinuz-2.6.18-xen ro root=/dev/sda1\n"
    "  module /initrd-2.6.18-xen.img\n"
    "\n"
    "title Kernel alone\n"
    "  root (hd0,0)\n"
    "  kernel /vmlinuz\n"
    "\n"
    "title No root\n"
    "  kernel /vmlinuz ro\n"
    "\n"
    "title Floppy root\n"
    "  root (fd0)\n"
    "  kernel /vmlinuz ro\n"
    "  initrd /initrd\n";

// The second title holds `accent`.
std::string MenuLst(const std::string& accent, bool withRest = true) {
  return std::string(kMenuLstHead) + accent + kMenuLstTail + (withRest ? kMenuLstRest : "");
}

// Six entries go in and three come out. A missing initrd is only traced, whereas a missing root or
// kernel drops the entry.
TEST(LinuxBootLegacy, EntriesFileReferencesAndTraces) {
  ConfigFolder folder;
  // A lone 0xE9 is not valid UTF-8; it is taken as U+00E9, which comes back as the two bytes C3
  // A9.
  folder.Write("menu.lst", MenuLst("\xE9"));
  TraceCapture capture;
  ReasonCapture reasons;
  std::unique_ptr<LinuxBoot> boot = Open(folder, "menu.lst");
  ExpectEntries(*boot, {
                           {"Linux", "vmlinuz-2.6.18", "initrd-2.6.18.img", "0:0,0", "/dev/sda2", "/dev/sda3", false},
                           {"Caf\xC3\xA9 rescue", "vmlinuz", "", "0:1,0", "/dev/sdb1", "", false},
                           {"Xen", "vmlinuz-2.6.18-xen", "initrd-2.6.18-xen.img", "0:0,2", "/dev/sda1", "", true},
                       });
  EXPECT_TRUE(Traced(capture, {"Cannot find a RAM drive for GRUB menu entry 'title Caf\xC3\xA9 rescue"}))
      << "the lone 0xE9 is widened as it is";
  EXPECT_FALSE(Traced(capture, {"Cannot find a RAM drive", "Linux"}));
  // This entry has a kernel path but no arguments after it, and that counts as a missing kernel.
  // The entry named No root fails earlier, with a debug line only.
  EXPECT_TRUE(TracedError(capture, 0x1D0329, "Invalid boot entry title Kernel alone"));
  EXPECT_TRUE(Traced(capture, {"ExtractOSBootEntry:CreateBootEntry 'title Kernel alone", "' FAIL"}));
  EXPECT_TRUE(Traced(capture, {"ExtractOSBootEntry: 'title No root", "' FAIL, no info."}));
  EXPECT_TRUE(Traced(capture, {"ExtractOSBootEntry:CreateBootEntry 'title Xen", "' OK"}));
  EXPECT_TRUE(reasons.Holds("Invalid boot entry title Kernel alone",
                            "Boot entry 'Kernel alone' does not contain parameter 'Kernel'."));
  // The root line is there, but (fd0) gives no location, so the error speaks of a missing Root.
  EXPECT_TRUE(reasons.Holds("Invalid boot entry title Floppy root",
                            "Boot entry 'Floppy root' does not contain parameter 'Root'."));
  // Both lines stand before the first title and belong to the whole file, not to an entry.
  EXPECT_EQ(Where(boot->GetSplashImageLocation()), "0:0,0");
  EXPECT_EQ(Where(boot->GetGfxMenuLocation()), "0:0,1");
}

TEST(LinuxBootLegacy, RewritesReachTheSavedTextAndGrubReadsIt) {
  ConfigFolder folder;
  // grub-menulst2cfg drops a title that is no UTF-8.
  folder.Write("menu.lst", MenuLst("\xC3\xA9", false));
  std::unique_ptr<LinuxBoot> boot = Open(folder, "menu.lst");
  const std::vector<BootEntryPtr> entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 2u);
  GrubLocation moved;
  moved.kind = kLocationBios;
  moved.disk = 1;
  moved.partition = 4;
  // This entry had its device in the kernel path. After the move the saved text has a root line
  // with (hd1,4), and the kernel path has lost its (hd0,0), which would otherwise still point at
  // the old disk.
  entries[0]->SetRootLocation(moved);
  entries[0]->SetRootParameter("UUID=1234");
  entries[0]->SetResumeParameter("/dev/sdb3");
  entries[0]->RemoveKernelParameter("quiet");
  entries[1]->SetRootParameter("/dev/sdd1");
  // The new location is visible at once, before anything is saved.
  EXPECT_EQ(Where(entries[0]->GetRootLocation()), "0:1,4");
  boot->GetSplashImageLocation();
  boot->SetSplashImageLocation(moved);
  ASSERT_FALSE(boot->Save().Failed());
  const std::string saved = folder.Read("menu.lst");
  EXPECT_NE(saved.find("splashimage (hd1,4)/grub/splash.xpm.gz"), std::string::npos) << saved;
  EXPECT_NE(saved.find("root (hd1,4)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("kernel /vmlinuz-2.6.18 ro root=UUID=1234 resume=/dev/sdb3\n"), std::string::npos) << saved;
  // Only the first root= is rewritten; the kernel of the entry whose root
  // names (hd1,0) keeps its own device.
  EXPECT_NE(saved.find("kernel (hd0,0)/vmlinuz ro root=/dev/sdd1 root=/dev/sdc1"), std::string::npos) << saved;

  // Converts the saved menu into grub.cfg, so it must run before grub-script-check, which reads
  // that file.
  const std::string cfg = TestSupport::ToolOutput({"grub-menulst2cfg", folder.PathOf("menu.lst"), folder.PathOf("grub.cfg")});
  const TestSupport::RunResult check = TestSupport::RunProgram({"grub-script-check", folder.PathOf("grub.cfg")});
  EXPECT_EQ(check.status, 0) << check.out << check.err << folder.Read("grub.cfg");
  // The converted script carries the new root parameter, so GRUB's own tool understood the
  // rewritten kernel line.
  EXPECT_NE(folder.Read("grub.cfg").find("root=UUID=1234"), std::string::npos);

  // A new object reads the saved text back to the same entries (the
  // rendering writes a blank after a title, which the title then keeps).
  std::unique_ptr<LinuxBoot> again = Open(folder, "menu.lst");
  ExpectEntries(*again, {
                            {"Linux ", "vmlinuz-2.6.18", "initrd-2.6.18.img", "0:1,4", "UUID=1234", "/dev/sdb3", false},
                            {"Caf\xC3\xA9 rescue ", "vmlinuz", "", "0:1,0", "/dev/sdd1", "", false},
                        });
  // Saving without a change must succeed too.
  EXPECT_FALSE(again->Save().Failed());
}

// Save leaves the file alone unless something was changed. The three texts are GRUB legacy, GRUB 2
// and ELILO; all are stored as boot.conf, so the name gives no hint of the dialect.
TEST(LinuxBootLegacy, UnchangedConfigurationKeepsTheFileAsItWas) {
  // Formatting of their own that the rendering would not give back.
  const char* const texts[] = {
      "default=0\r\ntimeout   5\r\ntitle   Linux   \r\n\troot (hd0,0)\r\n\tkernel /vmlinuz ro root=/dev/sda1\r\n",
      "set default=0\nmenuentry   \"Linux\"   --class x {\n  set root='(hd0,msdos1)'\n  linux /vmlinuz ro\n}\n",
      "image=vmlinuz\n  label = linux\n  root=/dev/sda1\n  append = \"quiet  splash\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ConfigFolder folder;
    folder.Write("boot.conf", text);
    const std::string before = TestSupport::FileSha256(folder.PathOf("boot.conf"));
    std::unique_ptr<LinuxBoot> boot = Open(folder, "boot.conf");
    // Listing the entries must not count as a change. The GRUB 2 text also shows that an entry
    // needs no root= parameter to be kept.
    EXPECT_EQ(Entries(*boot).size(), 1u);
    EXPECT_FALSE(boot->Save().Failed());
    EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("boot.conf")), before);
  }
}

// A device line ties a GRUB disk to UEFI parameters, either for the whole file or inside one
// entry. The line for hd1 has three fields instead of four and must not disturb the rest.
TEST(LinuxBootLegacy, DeviceLinesFirstWinsForTheFileLastForAnEntry) {
  ConfigFolder folder;
  folder.Write("menu.lst",
               "device (hd0) HD(1,800,64000,6b4a1c2e-1111-2222-3333-444455556666)\n"
               "device (hd0) HD(2,64800,64000,6b4a1c2e-1111-2222-3333-777788889999)\n"
               "device (hd1) HD(1,800,64000)\n"
               "splashimage (hd0,0)/splash.xpm.gz\n"
               "title A\n  root (hd0,0)\n  kernel /vmlinuz ro\n  initrd /initrd\n"
               "title B\n  device (hd0) HD(3,128800,64000,6b4a1c2e-1111-2222-3333-aaaabbbbcccc)\n"
               "  device (hd0) HD(4,192800,64000,6b4a1c2e-1111-2222-3333-ddddeeeeffff)\n"
               "  root (hd0,0)\n  kernel /vmlinuz ro\n  initrd /initrd\n"
               "title C\n  root (hd0,0)\n  kernel /vmlinuz ro\n  initrd /initrd\n");
  std::unique_ptr<LinuxBoot> boot = Open(folder, "menu.lst");
  const std::vector<BootEntryPtr> entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 3u);
  // Entries A and C have no device line of their own and take the first one of the file, partition
  // 1. B has two and takes the last, partition 4.
  const uint32_t expected[] = {1, 4, 1};
  for (size_t i = 0; i < 3; ++i) {
    const GrubLocation root = entries[i]->GetRootLocation();
    ASSERT_EQ(root.kind, kLocationUefi) << i;
    UefiLocationParameters first;
    ASSERT_TRUE(FirstUefiLocation(root.uefi, first));
    EXPECT_EQ(first.partitionNumber, expected[i]) << i;
  }
  // The splash image lies on hd0 as well, so the device lines of the file turn it into a UEFI
  // location.
  EXPECT_EQ(boot->GetSplashImageLocation().kind, kLocationUefi);

  GrubLocation to;
  to.kind = kLocationUefi;
  to.disk = 2;
  to.partition = 0;
  UefiLocationParameters target;
  ASSERT_TRUE(ParseUefiHd("HD(5,256800,64000,6b4a1c2e-1111-2222-3333-000011112222)", target));
  to.uefi.reset(new UefiParameterSet{target});
  GrubLocation nobody = to;
  // Lines are matched by their UEFI parameters, and partition 5 stands in none of them, so nothing
  // is replaced and the answer is false.
  EXPECT_FALSE(boot->ReplaceUefiDevice(to, to)) << "no line names that partition";
  // The location of entry A holds partition 1, which is what the first device line names.
  EXPECT_TRUE(boot->ReplaceUefiDevice(entries[0]->GetRootLocation(), to));
  (void)nobody;
  ASSERT_FALSE(boot->Save().Failed());
  const std::string saved = folder.Read("menu.lst");
  // The GRUB disk and the parameters both change: hd0 with partition 1 becomes hd2 with partition
  // 5. The second hd0 line names another partition and stays.
  EXPECT_NE(saved.find("device (hd2) " + FormatUefiHd(target)), std::string::npos) << saved;
  EXPECT_NE(saved.find("device (hd0) HD(2,64800,64000,"), std::string::npos) << saved;
}

// Covers a quoted root with a partition table prefix, an unquoted one and an md array. The middle
// entry loads its kernel with linux16 and is not listed.
const char kGrubCfg[] =
    "set default=0\n"
    "menuentry 'Debian GNU/Linux' --class debian {\n"
    "\tinsmod ext2\n"
    "\tset root='(hd0,msdos1)'\n"
    "\tsearch --no-floppy --fs-uuid --set=root 0a1b2c3d\n"
    "\tlinux /vmlinuz-4.19.0 root=UUID=0a1b2c3d ro resume=UUID=99 quiet\n"
    "\tinitrd /initrd.img-4.19.0\n"
    "}\n"
    "menuentry 'Old kernel' {\n"
    "\tset root=(hd1,2)\n"
    "\tlinux16 /vmlinuz-old root=/dev/sda1\n"
    "}\n"
    "menuentry 'On md' {\n"
    "\tset root=(md/0)\n"
    "\tlinux /vmlinuz root=/dev/md0 ro\n"
    "\tinitrd /initrd.img\n"
    "}\n";

// GRUB 2 counts partitions from one and a location from zero, so (hd0,msdos1) is read as partition
// 0. An md array has no partition to shift.
TEST(LinuxBootGrub2, PartitionsShiftByOneButMdNeverAndGrubAcceptsTheSave) {
  ConfigFolder folder;
  folder.Write("grub.cfg", kGrubCfg);
  TraceCapture capture;
  std::unique_ptr<LinuxBoot> boot = Open(folder, "grub.cfg");
  ExpectEntries(*boot, {
                           {"Debian GNU/Linux", "vmlinuz-4.19.0", "initrd.img-4.19.0", "0:0,0", "UUID=0a1b2c3d",
                            "UUID=99", false},
                           {"On md", "vmlinuz", "initrd.img", "1:0,0", "/dev/md0", "", false},
                       });
  EXPECT_TRUE(Traced(capture, {"ExtractOSBootEntry: 'menuentry Old kernel", "FAIL, no info."}))
      << "linux16 loads no kernel of ours";
  const std::vector<BootEntryPtr> entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 2u);
  GrubLocation moved;
  moved.kind = kLocationBios;
  moved.disk = 0;
  moved.partition = 1;
  entries[0]->SetRootLocation(moved);
  EXPECT_EQ(Where(entries[0]->GetRootLocation()), "0:0,1");
  GrubLocation md;
  md.kind = kLocationMd;
  md.disk = 1;
  md.partition = 0;
  // Partition 0 of an md location is not written out: disk 1 becomes (md/1), without a comma part.
  entries[1]->SetRootLocation(md);
  entries[0]->SetRootParameter("/dev/sdb2");
  // The name with its equals sign removes the parameter whatever its value, here UUID=99.
  entries[0]->RemoveKernelParameter("resume=");
  ASSERT_FALSE(boot->Save().Failed());
  const std::string saved = folder.Read("grub.cfg");
  // Partition 1 is written as 2, and the new text has neither the msdos prefix nor the quotes.
  EXPECT_NE(saved.find("set root=(hd0,2)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("set root=(md/1)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("linux /vmlinuz-4.19.0 root=/dev/sdb2 ro quiet"), std::string::npos) << saved;
  // A rewritten line that broke the script's syntax would show here, even though the searches
  // above passed.
  const TestSupport::RunResult check = TestSupport::RunProgram({"grub-script-check", folder.PathOf("grub.cfg")});
  EXPECT_EQ(check.status, 0) << check.out << check.err << saved;
}

// The root line above the first image belongs to no section. The append value of the first image
// has quotes inside quotes, and the last image has no root of its own.
const char kEliloConf[] =
    "prompt\n"
    "timeout=50\n"
    "default=linux\n"
    "root=/dev/sda9\n"
    "\n"
    "image=vmlinuz-2.6.16.60\n"
    "\tlabel=linux\n"
    "\tinitrd=initrd-2.6.16.60\n"
    "\troot=/dev/sda3\n"
    "\tappend=\"resume=/dev/sda2 splash=silent console=\"ttyS0,115200\"\"\n"
    "\n"
    "image=vmlinuz-failsafe\n"
    "\tlabel=failsafe\n"
    "\troot=/dev/sda3\n"
    "\tappend=\"quiet\"\n"
    "\n"
    "image=vmlinuz-noroot\n"
    "\tlabel=noroot\n"
    "\tinitrd=initrd\n";

TEST(LinuxBootElilo, SectionsAppendWordsAndRebuild) {
  ConfigFolder folder;
  folder.Write("elilo.conf", kEliloConf);
  TraceCapture capture;
  std::unique_ptr<LinuxBoot> boot = Open(folder, "elilo.conf");
  // ELILO sections have no GRUB device, so each root location stays empty. The title comes from
  // label, the root parameter from the root line and the resume parameter from the words in
  // append.
  ExpectEntries(*boot, {
                           {"linux", "vmlinuz-2.6.16.60", "initrd-2.6.16.60", "65534:65534,65534", "/dev/sda3",
                            "/dev/sda2", false},
                           {"failsafe", "vmlinuz-failsafe", "", "65534:65534,65534", "/dev/sda3", "", false},
                       });
  // The root line at the top of the file is not inherited, so a section without its own is
  // dropped.
  EXPECT_TRUE(Traced(capture, {"ELILO ExtractOSBootEntry: '", "label=noroot' FAIL, no info."}));
  EXPECT_TRUE(Traced(capture, {"Cannot find a RAM drive for GRUB menu entry '", "label=failsafe'."}));
  const std::vector<BootEntryPtr> entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0]->IsEliloEntry());
  // The root stands on its own line and not in append, yet it counts as a kernel parameter.
  EXPECT_TRUE(entries[0]->HasKernelParameter("root="));
  // The inner quotes are removed when append is split into words, and they are not written back on
  // Save.
  EXPECT_TRUE(entries[0]->HasKernelParameter("console=ttyS0,115200"));
  entries[0]->SetResumeParameter("/dev/sdb2");
  entries[0]->SetRootParameter("/dev/sdb3");
  entries[1]->RemoveKernelParameter("quiet");
  ASSERT_FALSE(boot->Save().Failed());
  const std::string saved = folder.Read("elilo.conf");
  EXPECT_NE(saved.find("append=\"resume=/dev/sdb2 splash=silent console=ttyS0,115200\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("root=/dev/sdb3"), std::string::npos) << saved;
  // Removing the last word leaves an empty append line; the line itself is kept.
  EXPECT_NE(saved.find("append=\"\"\n"), std::string::npos) << saved;
}

// Reads fewer bytes than its size says.
class ShortFile : public rio_file {
 public:
  explicit ShortFile(std::string text) : text_(std::move(text)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    // Gives at most half of the text and reports that through count, without an error; the caller
    // notices only by comparing it with GetSize.
    count = std::min<uint32_t>(size, static_cast<uint32_t>(text_.size()) / 2);
    std::memcpy(buffer, text_.data(), count);
  }
  void Write(const void*, uint32_t, uint32_t& count) override { count = 0; }
  void Rewind() override {}
  // Reports the full length, which Read never delivers.
  uint64_t GetSize() override { return text_.size(); }
  void Seek(uint64_t) override {}
  uint64_t Tell(int64_t) override { return 0; }
  uint64_t SeekEnd(uint64_t) override { return 0; }
  void SetSize(uint64_t) override {}

 private:
  std::string text_;
};

// A text that cannot be parsed is reported by an exception from CreateLinuxBoot, so no half-built
// object reaches a caller.
TEST(LinuxBootFailures, TextThatDoesNotParseFailsAndTheFileStays) {
  ConfigFolder folder;
  // Only blanks after "title": no dialect reads the line.
  folder.Write("menu.lst", "default 0\ntitle   \nkernel /vmlinuz ro\n");
  const std::string before = TestSupport::FileSha256(folder.PathOf("menu.lst"));
  try {
    Open(folder, "menu.lst");
    ADD_FAILURE() << "the text made a configuration";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x1D0262u);
    // The outer code is the same for each failed construction; the cause is in the reason.
    EXPECT_TRUE(e.Reason().Failed());
  }
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("menu.lst")), before);
}

// A short read must not be parsed as if it were the whole configuration, since a later Save could
// then cut the file.
TEST(LinuxBootFailures, FileReadShortFailsTheConstruction) {
  std::unique_ptr<rio_file> file(new ShortFile(MenuLst("e")));
  try {
    CreateLinuxBoot(file, nullptr, u"menu.lst");
    ADD_FAILURE() << "a half-read file made a configuration";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x1D0262u);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "Failed to process BOOTLOADER configuration.");
    // The reason tells a failed read from a failed parse, which share the outer code.
    EXPECT_EQ(e.Reason().Code(), 0x40002u);
  }
  // The file is taken over even when the construction throws, so the caller cannot try again with
  // the same pointer.
  EXPECT_FALSE(file);
}

}  // namespace
}  // namespace RestoreAnywhere
