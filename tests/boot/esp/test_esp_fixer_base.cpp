// The ESP fixer base and the firmware boot entry: the Windows fixer's
// rows over ESP images (mcopy the oracle for the fallback's bytes,
// fsck.fat -n for the volume), the composite's order, and the boot entry
// over offline variable folders for fake computers (local or not, UEFI or
// BIOS, the vendor read from DIR/dev/mem), read back by efibootmgr -v.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/restore/esp_fixer_base.h"
#include "boot/restore/uefi_boot_entry.h"
#include "common/text.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/boot/uefi/smbios_image.h"
#include "tests/boot/uefi/uefi_machine.h"
#include "tests/support/file_digest.h"

namespace {

using boost::shared_ptr;

constexpr uint64_t kEspSecond = 43008;

using UefiTest::WriteSmbiosVendor;

class FailingFixer : public qir::ESPFixer {
 public:
  Common::Error Fix() override { return Common::Error(0, 0x39000E); }
  Common::Error Applies(bool&) override { return Common::Error(0, 0x39000E); }
};

class CountingFixer : public qir::ESPFixer {
 public:
  Common::Error Fix() override {
    ++fixes;
    return Common::Error();
  }
  Common::Error Applies(bool& applies) override {
    applies = true;
    return Common::Error();
  }
  int fixes = 0;
};

class EspFixerBase : public EspTest::EspImageTest {
 protected:
  void SetUp() override {
    EspImageTest::SetUp();
    machine_.reset(new UefiTest::Machine());
    std::filesystem::create_directories(machine_->Root() + "/dev");
    // The kernel's folder holds these two; libefivar looks for them.
    std::ofstream(machine_->Vars() + "/new_var").put('\0');
    std::ofstream(machine_->Vars() + "/del_var").put('\0');
  }
  void TearDown() override {
    qir::SetUefiComputerQuery(nullptr);
    qir::SetHewlettPackardQuery(nullptr);
    machine_.reset();
    EspImageTest::TearDown();
  }
  // A Linux partition first, the ESP second: its table number is 2.
  void MakeEsp(uint64_t start = kEspSecond) {
    MakeDisk("gpt",
             "start=2048, size=40960, type=" + std::string(EspTest::kLinuxType) + "\nstart=43008, size=40960, type=" +
                 EspTest::kEspType + "\n",
             {start});
  }
  void Facts(bool local, uint32_t firmware) {
    qir::SetUefiComputerQuery([local, firmware](const qir::computer_info&) {
      qir::UefiComputerFacts facts;
      facts.local = local;
      facts.firmware = firmware;
      return facts;
    });
  }
  std::string Efibootmgr() {
    const TestSupport::RunResult r = TestSupport::RunProgram({"efibootmgr", "-v"});
    return r.status == 0 ? r.out : "efibootmgr failed: " + r.err;
  }
  std::vector<std::string> VarNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(machine_->Vars())) {
      const std::string name = entry.path().filename().string();
      if (name != "new_var" && name != "del_var") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<UefiTest::Machine> machine_;
};

TEST_F(EspFixerBase, WindowsFixerRowsOverEsps) {
  struct Row {
    const char* name;
    bool manager;
    bool bootFolder;
    bool fallback;
    std::string expected;  // bootx64.efi afterwards, "" none
  };
  const std::string manager = std::string(9000, 'w') + "bootmgfw";
  const Row rows[] = {
      {"no boot manager", false, true, false, ""},
      {"fallback present", true, true, true, "old fallback"},
      {"no Boot folder", true, false, false, manager},
      {"Boot folder without fallback", true, true, false, manager},
  };
  // One ESP per row on one disk.
  std::string script;
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    starts.push_back(2048 + i * 40960);
    script += "start=" + std::to_string(starts.back()) + ", size=40960, type=" + EspTest::kEspType + "\n";
  }
  MakeDisk("gpt", script, starts, "16", 200u << 20);
  for (size_t i = 0; i < starts.size(); ++i) {
    const Row& row = rows[i];
    Mmd({"EFI", "EFI/Microsoft", "EFI/Microsoft/Boot"}, starts[i]);
    if (row.manager) Put("EFI/Microsoft/Boot/bootmgfw.efi", manager, starts[i]);
    if (row.bootFolder) Mmd({"EFI/Boot"}, starts[i]);
    if (row.fallback) Put("EFI/Boot/bootx64.efi", "old fallback", starts[i]);
  }
  Open();
  for (size_t i = 0; i < starts.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string before = TestSupport::FileRangeSha256(images[0], starts[i] * 512, EspTest::kEspSectors * 512);
    const std::vector<std::string> vars = VarNames();
    const Common::Error fixed = qir::RunWindowsEspRepair(nullptr, PartitionAt(starts[i]));
    EXPECT_FALSE(fixed.Failed()) << std::hex << fixed.Code();
    bool found = false;
    const std::string after = Get("EFI/Boot/bootx64.efi", &found, starts[i]);
    EXPECT_EQ(found, !row.expected.empty());
    EXPECT_EQ(after, row.expected);
    if (row.expected.empty() || row.fallback) {
      EXPECT_EQ(TestSupport::FileRangeSha256(images[0], starts[i] * 512, EspTest::kEspSectors * 512), before);
    }
    EXPECT_EQ(Get("EFI/Boot/bootx64.efi.new", &found, starts[i]), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(ResizeImageTest::Fsck(starts[i], EspTest::kEspSectors), "");
    // The engine-backed computer starts through the BIOS: no variable.
    EXPECT_EQ(VarNames(), vars);
  }
}

TEST_F(EspFixerBase, TheCompositeRunsTheFirstThatAppliesAndStopsAtAFailure) {
  qir::FirstAvailableESPFixerComposite composite;
  const shared_ptr<CountingFixer> counting(new CountingFixer());
  composite.Add(shared_ptr<qir::ESPFixer>(new FailingFixer()));
  composite.Add(counting);
  bool applies = false;
  EXPECT_EQ(composite.Applies(applies).Code(), 0x39000Eu);
  EXPECT_EQ(composite.Fix().Code(), 0x39000Eu);
  EXPECT_EQ(counting->fixes, 0);

  qir::FirstAvailableESPFixerComposite second;
  const shared_ptr<CountingFixer> other(new CountingFixer());
  second.Add(counting);
  second.Add(other);
  EXPECT_FALSE(second.Fix().Failed());
  EXPECT_EQ(counting->fixes, 1);
  EXPECT_EQ(other->fixes, 0);
  qir::FirstAvailableESPFixerComposite empty;
  EXPECT_FALSE(empty.Applies(applies).Failed());
  EXPECT_FALSE(applies);
}

TEST_F(EspFixerBase, BootEntryActsOnlyOnALocalUefiHewlettPackard) {
  MakeEsp();
  Mmd({"EFI", "EFI/Microsoft", "EFI/Microsoft/Boot"}, kEspSecond);
  Put("EFI/Microsoft/Boot/bootmgfw.efi", "MZ manager", kEspSecond);
  Open();
  const shared_ptr<qir::partition_info> esp = PartitionAt(kEspSecond);
  ASSERT_NE(esp, nullptr);
  const std::string mem = machine_->Root() + "/dev/mem";
  struct Row {
    const char* name;
    bool local;
    uint32_t firmware;
    const char* vendor;
    const char* path;
    uint32_t code;
  };
  const Row quiet[] = {
      {"not local", false, 1, "Hewlett-Packard", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", 0},
      {"BIOS firmware", true, 0, "Hewlett-Packard", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", 0},
      {"another vendor", true, 1, "Dell Inc.", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", 0},
      {"loader missing", true, 1, "Hewlett-Packard", "\\EFI\\Microsoft\\Boot\\absent.efi", 0x39000E},
  };
  for (const Row& row : quiet) {
    SCOPED_TRACE(row.name);
    Facts(row.local, row.firmware);
    WriteSmbiosVendor(mem, row.vendor);
    EXPECT_EQ(qir::EnsureUefiBootEntry(esp, Common::ToUtf16(row.path), u"Windows Boot Manager").Code(), row.code);
    EXPECT_TRUE(VarNames().empty());
  }

  // An entry that is there already moves to the front of BootOrder.
  machine_->Put("Boot0000", {1, 0, 0, 0, 4, 0, 'o', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  machine_->Put("BootOrder", {0, 0});
  Facts(true, 1);
  WriteSmbiosVendor(mem, "Hewlett-Packard");
  ASSERT_FALSE(qir::EnsureUefiBootEntry(esp, qir::BuildWindowsBootManagerPath(), u"Windows Boot Manager").Failed());
  std::string listed = Efibootmgr();
  EXPECT_NE(listed.find("BootOrder: 0001,0000"), std::string::npos) << listed;
  const size_t line = listed.find("Boot0001* Windows Boot Manager");
  ASSERT_NE(line, std::string::npos) << listed;
  const std::string entry = listed.substr(line, listed.find('\n', line) - line);
  // The ESP's own number in its table, its start and size.
  EXPECT_NE(entry.find("HD(2,GPT,"), std::string::npos) << entry;
  EXPECT_NE(entry.find(",0xa800,0xa000)"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), std::string::npos) << entry;
  // Asked again: no new entry, the same one first.
  machine_->Put("BootOrder", {0, 0, 1, 0});
  ASSERT_FALSE(qir::EnsureUefiBootEntry(esp, qir::BuildWindowsBootManagerPath(), u"Windows Boot Manager").Failed());
  listed = Efibootmgr();
  EXPECT_NE(listed.find("BootOrder: 0001,0000"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Boot0002"), std::string::npos) << listed;
}

TEST_F(EspFixerBase, AVariableThatCannotBeReadWholeIsAWarningAndTheFallbackStillComes) {
  MakeEsp();
  Mmd({"EFI", "EFI/Microsoft", "EFI/Microsoft/Boot"}, kEspSecond);
  Put("EFI/Microsoft/Boot/bootmgfw.efi", "MZ manager", kEspSecond);
  Open();
  Facts(true, 1);
  qir::SetHewlettPackardQuery([] { return true; });
  // A BootOrder record of the wrong size.
  machine_->PutRaw("BootOrder", UefiTest::Bytes(100, 0));
  qir::WinESPFixer fixer(PartitionAt(kEspSecond));
  const Common::Error entry = qir::EnsureUefiBootEntry(PartitionAt(kEspSecond), qir::BuildWindowsBootManagerPath(),
                                                       u"Windows Boot Manager");
  EXPECT_EQ(entry.Code(), 0x390012u);
  EXPECT_TRUE(qir::ErrorChainHas(entry, 0x12F000B));
  EXPECT_FALSE(fixer.AddBootEntry().Failed());
  EXPECT_FALSE(fixer.Fix().Failed());
  EXPECT_EQ(Get("EFI/Boot/bootx64.efi", nullptr, kEspSecond), "MZ manager");
}

}  // namespace
