// The maker's boot file put on ESP images: the default paths of a
// Hewlett-Packard machine (bootx64.efi and bootmgfw.efi replaced, the old
// files kept as bootN with the rename job in the configuration), the
// EFI/Quorvel path with its boot entry (efibootmgr -v), the fall-back when
// the firmware refuses the entry (a variable store that answers 0x12F000E
// stands in for it), the refusal when boot1..boot99 are all taken, and
// the ramdisk rebuilt with queued files by a stand-in builder first.
// mcopy, fsck.fat -n and xmllint read the results.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/activator_bios.h"
#include "boot/activation/activator_uefi.h"
#include "boot/activation/loader_presence.h"
#include "boot/activation/ramdisk_files.h"
#include "boot/activation/uefi_activation.h"
#include "boot/activation/uefi_configuration.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/uefi/efi_variable.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/uefi/uefi_machine.h"
#include "tests/support/file_digest.h"

namespace {

using boost::shared_ptr;

// The store answers every write with `code`.
class RefusingVars : public Uefi::OfflineVarsDirectory {
 public:
  RefusingVars(const std::string& path, uint32_t code) : OfflineVarsDirectory(path), code_(code) {}
  Common::Error WriteRecord(const std::string&, const char*, const uint8_t*, uint32_t, uint32_t& written) override {
    written = 0;
    return Common::Error(0, code_);
  }

 private:
  uint32_t code_;
};

class UefiActivation : public EspTest::EspImageTest {
 protected:
  void SetUp() override {
    EspImageTest::SetUp();
    machine_.reset(new UefiTest::Machine());
    std::ofstream(machine_->Vars() + "/new_var").put('\0');
    std::ofstream(machine_->Vars() + "/del_var").put('\0');
  }
  void TearDown() override {
    Uefi::ResetEfivarsDirectory();
    qir::SetHewlettPackardQuery(nullptr);
    machine_.reset();
    EspImageTest::TearDown();
  }
  void MakeEsp() {
    MakeDisk("gpt",
             "start=2048, size=40960, type=" + std::string(EspTest::kLinuxType) + "\nstart=43008, size=40960, type=" +
                 EspTest::kEspType + "\n",
             {kSecond});
  }
  std::unique_ptr<Common::MemoryFile> BootFile(const std::string& bytes) {
    std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
    uint32_t put = 0;
    file->Write(bytes.data(), uint32_t(bytes.size()), put);
    return file;
  }
  static LoaderActivator::ConfigurationMaker Maker() {
    return [](shared_ptr<Builder::UefiConfigurationFile>& out) {
      out.reset(new Builder::UefiConfigurationFile());
      shared_ptr<Builder::LoadKernelAction> kernel(new Builder::LoadKernelAction());
      Builder::FileLocation at;
      at.partitionGuid[0] = 7;
      at.path = u"\\UefiBoot\\kernel64.dat";
      kernel->SetKernel(at, "ro");
      at.path = u"\\UefiBoot\\ramdisk64.dat";
      kernel->AddRamdisk(at);
      out->main = kernel;
      out->AddJob(shared_ptr<Builder::Action>(new Builder::RemoveFakeBootNextJob()));
      return Common::Error();
    };
  }
  std::string Xml(const std::string& path) {
    const std::string text = Get(path, nullptr, kSecond);
    const std::string local = dir_ / "config.xml";
    EspTest::WriteAll(local, text);
    const TestSupport::RunResult lint = TestSupport::RunProgram({"xmllint", "--noout", local});
    EXPECT_EQ(lint.status, 0) << path << ": " << lint.err;
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << path;
    return text;
  }
  std::string Fsck() { return ResizeImageTest::Fsck(kSecond, EspTest::kEspSectors); }
  static constexpr uint64_t kLoaderSectors = 680000;
  // An ESP and a FAT32 loader volume behind it; the answer is a folder
  // with the loader's boot file and kernel.
  std::string MakeLoaderDisk() {
    MakeDisk("gpt",
             "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\nstart=43008, size=" +
                 std::to_string(kLoaderSectors) + ", type=" + EspTest::kLinuxType + "\n",
             {EspTest::kEspStart}, "16", (kSecond + kLoaderSectors + 2048) * 512);
    MakeFatAt(0, kSecond, "32", kLoaderSectors);
    const std::string files = dir_ / "files";
    std::filesystem::create_directories(files);
    EspTest::WriteAll(files + "/pelmora.efi", "the loader");
    EspTest::WriteAll(files + "/kernel.bin", std::string(7000, 'k'));
    return files;
  }
  std::unique_ptr<UefiTest::Machine> machine_;
};

TEST_F(UefiActivation, DefaultPathsReplaceAndKeepTheOldFiles) {
  MakeEsp();
  Mmd({"EFI", "EFI/Boot", "EFI/Microsoft", "EFI/Microsoft/Boot"}, kSecond);
  Put("EFI/Boot/bootx64.efi", "old default", kSecond);
  Put("EFI/Boot/boot1", "older saved", kSecond);
  Put("EFI/Microsoft/Boot/bootmgfw.efi", "windows manager", kSecond);
  Open();
  qir::SetHewlettPackardQuery([] { return true; });
  EXPECT_FALSE(LoaderActivator::IsUefiLoaderActivated(Computer()));
  // On a UEFI machine the presence test asks the system partition for
  // modes 0 to 2 and answers false for the others without looking.
  const auto present = [this](bool installed) {
    const std::vector<std::pair<int32_t, bool>> modes = {{-1, false}, {0, installed}, {1, installed},
                                                         {2, installed}, {3, false}};
    for (const auto& mode : modes)
      EXPECT_EQ(LoaderActivator::IsLoaderPresent(Computer(), mode.first, true), mode.second) << "mode " << mode.first;
  };
  present(false);
  const auto boot = BootFile(std::string(100000, 'p') + "pelmora");
  ASSERT_FALSE(LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"", Maker()).Failed());
  const std::string pelmora = std::string(100000, 'p') + "pelmora";
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), pelmora);
  EXPECT_EQ(Get("EFI/Boot/boot1", nullptr, kSecond), "older saved");
  EXPECT_EQ(Get("EFI/Boot/boot2", nullptr, kSecond), "old default");
  const std::string config = Xml("EFI/Boot/bootx64.xml");
  EXPECT_NE(config.find("FileNameSource=\"\\EFI\\Boot\\boot2\""), std::string::npos) << config;
  EXPECT_NE(config.find("FileNameTarget=\"\\EFI\\Boot\\bootx64.efi\""), std::string::npos) << config;
  EXPECT_NE(config.find("<RemoveFakeBootNext"), std::string::npos) << config;
  EXPECT_EQ(Get("EFI/Microsoft/Boot/bootmgfw.efi", nullptr, kSecond), pelmora);
  EXPECT_EQ(Get("EFI/Microsoft/Boot/boot1", nullptr, kSecond), "windows manager");
  const std::string manager = Xml("EFI/Microsoft/Boot/bootmgfw.xml");
  EXPECT_NE(manager.find("FileNameSource=\"\\EFI\\Microsoft\\Boot\\boot1\""), std::string::npos) << manager;
  bool found = true;
  Get("EFI/Boot/bootx64.efi.new", &found, kSecond);
  EXPECT_FALSE(found);
  EXPECT_EQ(Fsck(), "");
  // A Hewlett-Packard machine gets no boot entry.
  EXPECT_FALSE(machine_->Has("Boot0000"));
  EXPECT_TRUE(LoaderActivator::IsUefiLoaderActivated(Computer()));
  present(true);
}

TEST_F(UefiActivation, AnEspWithoutEfiGetsItsFoldersAndNoJob) {
  MakeEsp();
  Open();
  qir::SetHewlettPackardQuery([] { return true; });
  const auto boot = BootFile("pelmora");
  ASSERT_FALSE(LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"", Maker()).Failed());
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), "pelmora");
  EXPECT_EQ(Xml("EFI/Boot/bootx64.xml").find("Rename"), std::string::npos);
  bool found = true;
  Get("EFI/Boot/boot1", &found, kSecond);
  EXPECT_FALSE(found);
  EXPECT_EQ(Fsck(), "");
}

TEST_F(UefiActivation, AllNinetyNineNamesTakenIsRefusedBeforeAnyWrite) {
  MakeEsp();
  Mmd({"EFI", "EFI/Boot"}, kSecond);
  const std::string local = dir_ / "saved";
  std::filesystem::create_directories(local);
  std::vector<std::string> args{"-s"};
  for (int i = 1; i <= 99; ++i) {
    EspTest::WriteAll(local + "/boot" + std::to_string(i), "saved " + std::to_string(i));
    args.push_back(local + "/boot" + std::to_string(i));
  }
  args.push_back("::/EFI/Boot/");
  ASSERT_EQ(Mtools("mcopy", args, kSecond).status, 0);
  Put("EFI/Boot/bootx64.efi", "the default loader", kSecond);
  Open();
  qir::SetHewlettPackardQuery([] { return true; });
  const std::string before = TestSupport::FileSha256(images[0]);
  const auto boot = BootFile("pelmora");
  const Common::Error refused = LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"", Maker());
  EXPECT_EQ(refused.Code(), LoaderActivator::kUefiActivationFailed);
  EXPECT_TRUE(qir::ErrorChainHas(refused, LoaderActivator::kUefiInstallFailed));
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), "the default loader");
}

TEST_F(UefiActivation, OtherMachinesGetTheQuorvelFolderAndABootEntry) {
  MakeEsp();
  Mmd({"EFI", "EFI/Boot"}, kSecond);
  Put("EFI/Boot/bootx64.efi", "old default", kSecond);
  Open();
  qir::SetHewlettPackardQuery([] { return false; });
  const auto boot = BootFile("pelmora");
  ASSERT_FALSE(LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"", Maker()).Failed());
  EXPECT_EQ(Get("EFI/Quorvel/pelmora.efi", nullptr, kSecond), "pelmora");
  Xml("EFI/Quorvel/pelmora.xml");
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), "old default");
  const TestSupport::RunResult listed = TestSupport::RunProgram({"efibootmgr", "-v"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("BootOrder: 0000"), std::string::npos) << listed.out;
  const size_t at = listed.out.find("Boot0000* Quorvel loader");
  ASSERT_NE(at, std::string::npos) << listed.out;
  const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
  EXPECT_NE(line.find("HD(2,GPT,"), std::string::npos) << line;
  EXPECT_NE(line.find("\\EFI\\Quorvel\\pelmora.efi"), std::string::npos) << line;
  EXPECT_EQ(Fsck(), "");
  EXPECT_TRUE(LoaderActivator::IsUefiLoaderActivated(Computer()));
}

TEST_F(UefiActivation, ARefusedEntryFallsBackToTheDefaultPathsAndOtherFailuresDoNot) {
  MakeEsp();
  Open();
  qir::SetHewlettPackardQuery([] { return false; });
  {
    RefusingVars refusing(machine_->Vars(), LoaderActivator::kBootVariablesRefusedCode);
    Uefi::ResetEfivarsDirectory(&refusing);
    const auto boot = BootFile("pelmora");
    ASSERT_FALSE(LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"", Maker()).Failed());
    EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), "pelmora");
    Uefi::ResetEfivarsDirectory();
  }
  {
    RefusingVars failing(machine_->Vars(), 0x12F000B);
    Uefi::ResetEfivarsDirectory(&failing);
    const auto boot = BootFile("second");
    const Common::Error failed =
        LoaderActivator::InstallUefiBootFile(PartitionAt(kSecond), *boot, u"loader.efi", Maker());
    EXPECT_EQ(failed.Code(), LoaderActivator::kUefiActivationFailed);
    EXPECT_TRUE(qir::ErrorChainHas(failed, 0x5F002D));
    // The default loader stays as the first run left it.
    EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kSecond), "pelmora");
    EXPECT_EQ(Get("EFI/Quorvel/loader.efi", nullptr, kSecond), "second");
    Xml("EFI/Quorvel/loader.xml");
    Uefi::ResetEfivarsDirectory();
  }
  EXPECT_EQ(Fsck(), "");
}

// A workspace that keeps the activation-in-progress marks it is given.
class MarkedWorkspace : public TestBoot::FakeWorkspace {
 public:
  MarkedWorkspace() : FakeWorkspace({}) {}
  void reserved_setter(bool on) override { marks.push_back(on); }
  std::vector<bool> marks;
};

TEST_F(UefiActivation, ProceedMarksTheWorkspaceOnEveryPathAndTheLiveOsFlagAddsNothing) {
  const std::string files = MakeLoaderDisk();
  Open();
  qir::SetHewlettPackardQuery([] { return true; });

  struct Row {
    const char* name;
    const char16_t* bootFile;
    uint32_t flags;
    bool succeeds;
  };
  const Row rows[] = {
      {"plain", u"pelmora.efi", 0, true},
      {"live OS", u"pelmora.efi", LoaderActivator::Flags::kLiveOs, true},
      {"live OS, boot file missing", u"missing.efi", LoaderActivator::Flags::kLiveOs, false},
      {"boot file missing", u"missing.efi", 0, false},
  };
  std::string firstListing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MarkedWorkspace workspace;
    {
      posix_dir folder(files);
      const shared_ptr<qir::partition_info> loader = PartitionAt(kSecond);
      ASSERT_NE(loader, nullptr);
      std::unique_ptr<rio_dir> root(loader->mount());
      ASSERT_NE(root, nullptr);
      LoaderActivator::ActivatorUefi activator;
      activator.SetTargetVolume(loader, root.get());
      activator.SetBootFile(&folder, row.bootFile, 0);
      activator.SetKernel(&folder, u"kernel.bin", std::string(), 0);
      const Common::Error done = activator.Proceed(workspace, Computer(), row.flags);
      EXPECT_EQ(done.Failed(), !row.succeeds) << Common::ToUtf8(done.Text());
    }
    EXPECT_EQ(workspace.marks, (std::vector<bool>{true, false}));
    const TestSupport::RunResult listed = Mtools("mdir", {"-b", "::/UefiBoot"}, kSecond);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("live_os"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out, "::/UefiBoot/kernel64.dat\n");
    EXPECT_EQ(Get("EFI/Boot/bootx64.efi"), "the loader");
  }
  EXPECT_EQ(ResizeImageTest::Fsck(EspTest::kEspStart, EspTest::kEspSectors), "");
  EXPECT_EQ(ResizeImageTest::Fsck(kSecond, kLoaderSectors), "");
}

// Writes the ramdisk, then each file as "path\n" and its bytes; or fails
// with `code` when it is not 0.
class JoiningBuilder : public LoaderActivator::RamdiskBuilder {
 public:
  explicit JoiningBuilder(uint32_t code = 0) : code_(code) {}
  Common::Error Append(o_file& output, si_file& ramdisk,
                       const std::vector<std::pair<si_file*, std::string>>& files) override {
    if (code_ != 0) return Common::Error(0, code_);
    std::string bytes = ReadRest(ramdisk);
    for (const auto& file : files) bytes += file.second + "\n" + ReadRest(*file.first);
    uint32_t put = 0;
    output.Write(bytes.data(), uint32_t(bytes.size()), put);
    return output.LastError();
  }

 private:
  static std::string ReadRest(si_file& file) {
    std::string out;
    char buffer[4096];
    for (;;) {
      uint32_t got = 0;
      file.Read(buffer, sizeof buffer, got);
      out.append(buffer, got);
      if (got < sizeof buffer) return out;
    }
  }
  uint32_t code_;
};

TEST_F(UefiActivation, RamdiskFilesAreMergedByTheBuilderBeforeTheCopyOrNothingIsWritten) {
  const std::string files = MakeLoaderDisk();
  const std::string ramdisk = std::string(70000, 'r') + "end of ramdisk";
  EspTest::WriteAll(files + "/initrd.img", ramdisk);
  EspTest::WriteAll(files + "/net.conf", "dhcp\n");
  Open();
  qir::SetHewlettPackardQuery([] { return true; });

  constexpr uint32_t kRefused = 0x12345;
  struct Row {
    const char* name;
    bool builder;
    uint32_t builderCode;
    bool withRamdisk;
    std::vector<std::pair<std::u16string, std::u16string>> queued;  // name in files, path
    uint32_t code;                                                  // 0: success
    uint32_t reason;
    std::string expected;  // ramdisk64.dat after success
  };
  const Row rows[] = {
      {"nothing queued, no builder", false, 0, true, {}, 0, 0, ramdisk},
      {"queued without a builder", false, 0, true, {{u"net.conf", u"/etc/net.conf"}}, 0x5F0033, 0, ""},
      {"queued without a ramdisk", true, 0, false, {{u"net.conf", u"/etc/net.conf"}}, 0x5F0018, 0, ""},
      {"the builder fails", true, kRefused, true, {{u"net.conf", u"/etc/net.conf"}}, 0x5F0019, kRefused, ""},
      {"a queued file is missing", true, 0, true, {{u"missing.conf", u"/etc/x"}}, 0x5F0005, 0, ""},
      {"two files, one without a path", true, 0, true, {{u"net.conf", u"/etc/net.conf"}, {u"kernel.bin", u""}}, 0,
       0, ramdisk + "/etc/net.conf\ndhcp\n/etc/config\n" + std::string(7000, 'k')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = TestSupport::FileSha256(images.at(0));
    MarkedWorkspace workspace;
    Common::Error done;
    {
      posix_dir folder(files);
      const shared_ptr<qir::partition_info> loader = PartitionAt(kSecond);
      ASSERT_NE(loader, nullptr);
      std::unique_ptr<rio_dir> root(loader->mount());
      ASSERT_NE(root, nullptr);
      LoaderActivator::ActivatorUefi activator;
      activator.SetTargetVolume(loader, root.get());
      activator.SetBootFile(&folder, u"pelmora.efi", 0);
      activator.SetKernel(&folder, u"kernel.bin", std::string(), 0);
      if (row.withRamdisk) activator.SetRamdisk(&folder, u"initrd.img", 0);
      if (row.builder)
        activator.SetRamdiskBuilder(std::unique_ptr<LoaderActivator::RamdiskBuilder>(new JoiningBuilder(row.builderCode)));
      for (const auto& queued : row.queued) activator.AddRamdiskFile(&folder, queued.first, queued.second);
      done = activator.Proceed(workspace, Computer(), 0);
    }
    EXPECT_EQ(workspace.marks, (std::vector<bool>{true, false}));
    if (row.code != 0) {
      EXPECT_EQ(done.Code(), row.code) << Common::ToUtf8(done.Text());
      if (row.reason != 0) {
        EXPECT_EQ(done.Reason().Code(), row.reason);
      }
      EXPECT_EQ(TestSupport::FileSha256(images.at(0)), before);
      continue;
    }
    ASSERT_FALSE(done.Failed()) << Common::ToUtf8(done.Text());
    const TestSupport::RunResult got = Mtools("mtype", {"::/UefiBoot/ramdisk64.dat"}, kSecond);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, row.expected);
    // The sources are read, never changed.
    EXPECT_EQ(EspTest::ReadAll(files + "/initrd.img"), ramdisk);
    EXPECT_EQ(Get("EFI/Boot/bootx64.efi"), "the loader");
  }
  EXPECT_EQ(ResizeImageTest::Fsck(EspTest::kEspStart, EspTest::kEspSectors), "");
  EXPECT_EQ(ResizeImageTest::Fsck(kSecond, kLoaderSectors), "");
}

}  // namespace

namespace {

std::unique_ptr<Common::MemoryFile> TemplateFile(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t put = 0;
  if (!text.empty()) file->Write(text.data(), uint32_t(text.size()), put);
  file->Seek(0);
  return file;
}

TEST(UefiConfiguration, MenusGetTheKernelWhereTheyHaveNoActionAndChainloadsStay) {
  Builder::FileLocation kernel, ramdisk;
  kernel.partitionGuid[0] = 1;
  kernel.path = u"/UefiBoot/kernel64.dat";
  ramdisk.partitionGuid[0] = 1;
  ramdisk.path = u"/UefiBoot/ramdisk64.dat";
  shared_ptr<Builder::UefiConfigurationFile> config;
  // No template: the kernel action, one job.
  ASSERT_FALSE(LoaderActivator::BuildConfiguration(nullptr, kernel, ramdisk, "ro", config).Failed());
  ASSERT_NE(config->main, nullptr);
  EXPECT_EQ(config->main->Element().name, "LoadKernel");
  EXPECT_EQ(config->main->Element().FindChild("Kernel")->GetAttribute("Arguments"), "ro quiet");

  auto entries = [](const shared_ptr<Builder::UefiConfigurationFile>& made) {
    std::vector<std::string> names;
    const auto menu = boost::dynamic_pointer_cast<Builder::MenuAction>(made->main);
    for (uint32_t i = 0; menu && i < menu->GetEntryCount(); ++i) {
      const auto entry = menu->GetEntry(i);
      names.push_back(entry->action ? entry->action->Element().name : "none");
    }
    return names;
  };
  const auto three = TemplateFile(
      "<Config><Menu><Entry Key=\"1\"/><Entry Key=\"2\"/><Entry Key=\"3\"/></Menu></Config>");
  ASSERT_FALSE(LoaderActivator::BuildConfiguration(three.get(), kernel, ramdisk, "", config).Failed());
  EXPECT_EQ(entries(config), (std::vector<std::string>{"LoadKernel", "LoadKernel", "Chainload"}));
  const auto menu = boost::dynamic_pointer_cast<Builder::MenuAction>(config->main);
  EXPECT_EQ(menu->GetEntry(0)->action, menu->GetEntry(1)->action);
  EXPECT_FALSE(menu->GetEntry(2)->action->Element().HasAttribute("Executable"));

  const auto chains = TemplateFile(
      "<Config><Menu><Entry Key=\"1\"><Chainload Executable=\"a\"/></Entry>"
      "<Entry Key=\"2\"><LoadKernel><Kernel Arguments=\"x\"/></LoadKernel></Entry></Menu></Config>");
  ASSERT_FALSE(LoaderActivator::BuildConfiguration(chains.get(), kernel, ramdisk, "ro", config).Failed());
  const auto mixed = boost::dynamic_pointer_cast<Builder::MenuAction>(config->main);
  EXPECT_EQ(mixed->GetEntry(0)->action->Element().GetAttribute("Executable"), "a");
  const xml_parser::tag& second = mixed->GetEntry(1)->action->Element();
  EXPECT_EQ(second.FindChild("Kernel")->GetAttribute("Path"), "/UefiBoot/kernel64.dat");
  EXPECT_EQ(second.FindChild("Kernel")->GetAttribute("Arguments"), "x quiet");
  EXPECT_EQ(second.FindChild("Ramdisk")->GetAttribute("Path"), "/UefiBoot/ramdisk64.dat");
  std::unique_ptr<Common::MemoryFile> written(CreateMemoryFile());
  EXPECT_FALSE(config->Write(*written).Failed());

  const auto empty = TemplateFile("<Config><Menu><Topic/></Menu></Config>");
  EXPECT_EQ(LoaderActivator::BuildConfiguration(empty.get(), kernel, ramdisk, "", config).Code(),
            LoaderActivator::kConfigurationNotBuilt);
  const auto broken = TemplateFile("<Config><Other/></Config>");
  const Common::Error refused = LoaderActivator::BuildConfiguration(broken.get(), kernel, ramdisk, "", config);
  EXPECT_EQ(refused.Code(), LoaderActivator::kConfigurationNotBuilt);
  EXPECT_EQ(refused.Reason().Code(), Builder::kMenuErrorCode);
}

class UefiLocations : public EspTest::EspImageTest {};

TEST_F(UefiLocations, GptPartitionsAreNamedByTheirGuidAndPlainMbrOnesAreNot) {
  OpenImages("gpt", {"start=2048, size=40960, type=" + std::string(EspTest::kLinuxType) + "\n"}, 32u << 20);
  images.push_back(dir_ / "dos.img");
  PlatformTest::MakeSparse(images[1], 32u << 20);
  ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", images[1]},
                                    "label: dos\nstart=2048, size=40960, type=83\n")
                .status,
            0);
  SetManifest({images[0] + " 512", images[1] + " 512"});
  Open();
  Builder::FileLocation location;
  // The disks by their scheme: 8 GPT, 2 MBR.
  shared_ptr<qir::partition_info> gpt, dos;
  std::string schemes;
  for (size_t disk = 0; disk < 2; ++disk) {
    const shared_ptr<qir::partition_info> p = PartitionAt(2048, disk);
    ASSERT_NE(p, nullptr);
    const uint32_t scheme = p->get_disk()->get_scheme_type();
    schemes += std::to_string(scheme) + " ";
    (scheme == 8 ? gpt : dos) = p;
  }
  ASSERT_TRUE(gpt && dos) << schemes;
  ASSERT_FALSE(LoaderActivator::LocationOf(gpt, u"\\UefiBoot\\kernel64.dat", location).Failed());
  EXPECT_EQ(location.path, u"/UefiBoot/kernel64.dat");
  const TestSupport::RunResult uuid =
      TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--part-uuid", images[0], "1"});
  EXPECT_EQ(Common::Guid::FromBytes(location.partitionGuid).ToString() + "\n", uuid.out);
  Builder::FileLocation untouched;
  EXPECT_EQ(LoaderActivator::LocationOf(dos, u"/k", untouched).Code(),
            LoaderActivator::kNoPartitionGuid);
  EXPECT_TRUE(untouched.path.empty());
}

// The activator maker follows the machine: a variable store gives the UEFI
// activator, a machine folder without one the BIOS activator.
TEST(ActivatorMaker, AVariableStoreGivesTheUefiActivator) {
  LoaderActivator::Activator::SetMaker(nullptr);
  LoaderActivator::InstallActivatorMaker();
  {
    UefiTest::Machine machine;
    const std::unique_ptr<LoaderActivator::Activator> made = LoaderActivator::CreateActivator();
    EXPECT_NE(dynamic_cast<LoaderActivator::ActivatorUefi*>(made.get()), nullptr);
  }
  {
    const TestSupport::TempDir empty("corvane-no-store");
    TestSupport::EnvGuard probe("CORVANE_PROBE_ROOT");
    setenv("CORVANE_PROBE_ROOT", empty.Path().c_str(), 1);
    Uefi::ResetEfivarsDirectory();
    const std::unique_ptr<LoaderActivator::Activator> made = LoaderActivator::CreateActivator();
    EXPECT_NE(dynamic_cast<LoaderActivator::ActivatorBios*>(made.get()), nullptr);
  }
  Uefi::ResetEfivarsDirectory();
  LoaderActivator::Activator::SetMaker(nullptr);
}

}  // namespace
