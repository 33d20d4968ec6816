// Power cuts over the hive writer on a device that caches writes until a
// flush: at every cut, and for every subset of the writes between two
// flushes, hivexml and our handles read the old hive or the new one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/boot/registry/hive_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

constexpr uint64_t kImageSize = 256 * 1024;

TestSupport::PartitionSet ToolReader(const std::string& image) { return HiveTest::CutToolView(image, "SYSTEM"); }

TestSupport::PartitionSet OurReader(const std::string& image) { return HiveTest::CutOurView(image, "SYSTEM"); }

TEST(HivePowerCuts, EveryPrefixAndSubsetReadsAsTheOldOrTheNewHive) {
  struct Case {
    const char* name;
    std::function<bool(Common::file_reg& root)> edit;
  };
  const std::vector<Case> cases = {
      {"switch a service's start value",
       [](Common::file_reg& root) {
         auto key = root.OpenKey(u"ControlSet001\\Services\\dmboot");
         return key && boost::dynamic_pointer_cast<Common::file_reg>(key)->SetDWordValue(u"Start", 0);
       }},
      {"rewrite a text value in place of a longer one",
       [](Common::file_reg& root) {
         auto key = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
         return key && key->SetStringValue(u"ImagePath", u"x.sys", false);
       }},
      {"add the primary disk group",
       [](Common::file_reg& root) {
         auto group = boost::dynamic_pointer_cast<Common::file_reg>(
             root.OpenOrCreateKey(u"SYSTEM\\Dynamic Disks\\Primary"));
         const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
         return group && group->SetBinaryValue(u"GroupId", id, sizeof id) && group->SetDWordValue(u"Flags", 1);
       }},
      {"remove a value and a key",
       [](Common::file_reg& root) {
         auto services = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services"));
         auto dmboot = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
         return services && dmboot && dmboot->DeleteValue(u"Type") && services->DeleteKey(u"Old");
       }},
      {"a value large enough for a bin of its own",
       [](Common::file_reg& root) {
         std::vector<uint8_t> big(9000, 0x5A);
         return root.SetBinaryValue(u"Big", big.data(), static_cast<uint32_t>(big.size()));
       }},
  };
  TestSupport::TempDir dir("corvane-hive-cuts");
  const std::string base = dir / "base";
  HiveTest::WriteFile(base, HiveTest::SmallestHive(5));
  // Enough keys that the edited nodes lie in the first bin and new cells go
  // to later ones.
  std::string text = "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\Old]\n\n";
  for (int i = 0; i < 60; ++i) text += "[\\ControlSet001\\Services\\Filler" + std::to_string(i) + "]\n\"v\"=\"some text\"\n\n";
  text += "[\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000004\n\"Type\"=dword:00000001\n"
          "\"ImagePath\"=\"System32\\\\drivers\\\\dmboot.sys\"\n\n[\\SYSTEM]\n\n";
  HiveTest::Merge(base, text, dir);
  const HiveTest::Bytes hive = HiveTest::ReadFile(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "image";
    HiveTest::Bytes bytes = hive;
    bytes.resize(kImageSize, 0);
    HiveTest::WriteFile(image, bytes);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      HiveTest::SevereTraces traces;
      {
        HiveTest::DeviceDirectory directory(device, std::make_shared<uint64_t>(hive.size()));
        Common::Error error;
        auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
        if (!root) return "the open failed";
        if (!c.edit(*root)) return "the edit failed";
      }
      if (!HiveTest::SevereTraces::Lines().empty()) return "the store could not write: " + HiveTest::SevereTraces::Lines()[0];
      return "";
    };
    edit.verify = [&](const std::string& written) {
      TestSupport::TempDir check("corvane-hive-cut");
      const std::string copy = HiveTest::CutHiveCopy(written, check.Path(), "SYSTEM");
      const TestSupport::RunResult run = TestSupport::RunProgram({"hivexsh", copy}, std::string("ls\n"));
      return run.status == 0 ? std::string() : "hivexsh refused the new hive: " + run.err;
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {{"hivexml", ToolReader}, {"our handles", OurReader}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
  }
}

}  // namespace
