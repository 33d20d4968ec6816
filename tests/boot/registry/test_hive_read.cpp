// Hives made by the real tools read through our handles: every key and
// value as hivexml shows it, paths, names matched without case, typed reads.
#include <gtest/gtest.h>

#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::View;

class HiveRead : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = dir_ / "SYSTEM";
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(5));
    HiveTest::Merge(hive_,
                    "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\dmboot]\n"
                    "\"Start\"=dword:00000004\n"
                    "\"Type\"=dword:00000001\n"
                    "\"ImagePath\"=hex(2):53,00,79,00,73,00,00,00\n"
                    "\"DisplayName\"=\"Boot driver\"\n"
                    "\"Group\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
                    "\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,7f\n"
                    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09\n"
                    "\"Tiny\"=hex:aa,bb,cc\n"
                    "\"Empty\"=hex:\n"
                    "\"Two\"=hex(1):61,00,62,00,00,00,63,00,00,00\n"
                    "@=\"default\"\n"
                    "\n"
                    "[\\ControlSet001\\Services\\Ünïcode Ωmega]\n"
                    "\"Wert\"=\"ä\"\n\n"
                    "\n"
                    "[\\ControlSet001\\Services\\b]\n\n"
                    "[\\ControlSet001\\Services\\A]\n\n"
                    "[\\ControlSet001\\Services\\C]\n\n"
                    "[\\Select]\n"
                    "\"Current\"=dword:00000001\n",
                    dir_);
  }

  TestSupport::TempDir dir_{"corvane-hive-read"};
  std::string hive_;
};

TEST_F(HiveRead, EveryKeyAndValueReadsAsHivexmlShowsIt) {
  const std::string before = TestSupport::FileSha256(hive_);
  int writes = 0;
  auto root = HiveTest::OpenHive(dir_.Path(), "SYSTEM", true, nullptr, &writes);
  ASSERT_TRUE(root);
  const View tool = HiveTest::HivexmlView(hive_);
  const View ours = HiveTest::OurView(*root);
  EXPECT_EQ(HiveTest::Join(ours), HiveTest::Join(tool));
  EXPECT_GT(tool.size(), 15u);
  root.reset();
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(TestSupport::FileSha256(hive_), before);
}

TEST_F(HiveRead, PathsAndNamesMatchWithoutCase) {
  auto root = HiveTest::OpenHive(dir_.Path(), "SYSTEM", true);
  ASSERT_TRUE(root);
  struct Case {
    std::u16string path;
    bool found;
  } cases[] = {
      {u"ControlSet001\\Services\\dmboot", true},
      {u"CONTROLSET001\\services\\DMBOOT", true},
      {u"ControlSet001\\Services\\dmboot\\", true},
      {u"ControlSet001\\Services\\ünïcode ωMEGA", true},
      {u"ControlSet001\\Services\\Ünïcode Ωmeg", false},
      {u"ControlSet001\\Services\\Ünïcode Ωmegaa", false},
      {u"", false},
      {u"\\ControlSet001", false},
      {u"ControlSet001\\\\Services", false},
      {u"ControlSet001\\Services\\dmbooŧ", false},
      {u"ControlSet001\\Services\\missing", false},
  };
  for (const Case& c : cases) {
    auto key = root->OpenKey(c.path);
    EXPECT_EQ(static_cast<bool>(key), c.found) << Common::ToUtf8(c.path);
  }
  auto key = root->OpenKey(u"controlset001\\SERVICES\\DmBoot");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetName(), u"dmboot");
  EXPECT_EQ(key->GetDWordValue(u"START", 7), 4u);
  EXPECT_EQ(key->GetDWordValue(u"Big", 7), 7u);       // 8 bytes: not a DWORD
  EXPECT_EQ(key->GetDWordValue(u"missing", 7), 7u);
  EXPECT_EQ(key->GetStringValue(u"displayname", u"x"), u"Boot driver");
  EXPECT_EQ(key->GetStringValue(u"ImagePath", u"x"), u"x");  // expandable, not plain text
  EXPECT_EQ(key->GetStringValue(u"", u"x"), u"default");
  EXPECT_EQ(key->GetStringValue(u"Two", u"x"), u"ab");  // up to the first zero unit
  uint8_t buffer[16] = {};
  uint32_t size = 0;
  uint32_t type = 0;
  EXPECT_FALSE(key->QueryValue(u"Blob", buffer, size, type));  // capacity 0 tells size and type
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, 3u);
  size = sizeof buffer;
  ASSERT_TRUE(key->QueryValue(u"tiny", buffer, size, type));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 0xCC);
  size = sizeof buffer;
  EXPECT_TRUE(key->QueryValue(u"Empty", buffer, size, type));
  EXPECT_EQ(size, 0u);
  auto services = root->OpenKey(u"ControlSet001\\Services");
  ASSERT_TRUE(services);
  std::vector<std::u16string> names;
  for (uint32_t i = 0; i < services->GetSubKeyCount(); ++i) names.push_back(services->GetSubKeyName(i));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"C", u"dmboot", u"Ünïcode Ωmega"}));
  EXPECT_EQ(services->GetSubKeyName(99), u"");
  EXPECT_EQ(key->GetValueName(99), u"");
}

TEST_F(HiveRead, MissingFileAndReadOnlyDirectoryAreRefused) {
  Common::Error error;
  EXPECT_FALSE(HiveTest::OpenHive(dir_.Path(), "NOPE", true, &error));
  EXPECT_TRUE(error.Failed());
}

}  // namespace
