// The device texts written back into GRUB, fstab and kernel lines, and the
// small text comparisons of the Linux restore.
#include <gtest/gtest.h>

#include <set>

#include "boot/restore_linux/device_texts.h"
#include "tests/boot/restore_linux/stub_partition_info.h"

using namespace RestoreAnywhere;
using RestoreLinuxTest::Stub;
using RestoreLinuxTest::StubFields;

TEST(DeviceTexts, GrubDevicesOfLocations) {
  // A missing disk is left out of the device, "(,2)", but the disk text still prints its number.
  // In an LVM name the dashes inside a part are doubled, so the single one separates group and
  // volume: my-vg and root give my--vg-root.
  struct Case {
    uint32_t kind, disk, partition;
    const char* vg;
    const char* lv;
    const char* device;
    const char* diskText;
  } cases[] = {
      {kLocationBios, 0, 1, "", "", "(hd0,1)", "(hd0)"},
      {kLocationBios, kLocationNoDisk, 2, "", "", "(,2)", "(hd65535)"},
      {kLocationUefi, 2, 0, "", "", "(hd2,0)", "(hd2)"},
      {kLocationMd, 127, 0, "", "", "(md/127)", "(md/127)"},
      {kLocationLvm, kLocationNoNumber, kLocationNoNumber, "my-vg", "root", "(lvm/my--vg-root)", "(hd65534)"},
  };
  for (const Case& c : cases) {
    GrubLocation location;
    location.kind = c.kind;
    location.disk = c.disk;
    location.partition = c.partition;
    location.vg = c.vg;
    location.lv = c.lv;
    EXPECT_EQ(FormatGrubDevice(location), c.device);
    EXPECT_EQ(FormatGrubDisk(location), c.diskText) << c.device;
  }
  EXPECT_EQ(DoubleDashes("vg-root--x"), "vg--root----x");
}

TEST(DeviceTexts, FstabDeviceSpecs) {
  // A UUID is used first, and byDevice overrides it. A swap record takes the label passed in, or
  // its own if the UUID is all zeros. The home row shows that a label is no substitute for a
  // missing UUID on other roles. Labels are written as UTF-8.
  struct Case {
    StubFields record;
    std::u16string label;
    bool byDevice;
    const char* spec;
  } cases[] = {
      {{"sda1", u"", "1234-ab", kRoleUnknown}, u"", false, "UUID=1234-ab"},
      {{"sda1", u"", "1234-ab", kRoleUnknown}, u"", true, "/dev/sda1"},
      {{"sda1", u"root", "1234-ab", kRoleLinuxRoot}, u"", false, "UUID=1234-ab"},
      {{"sda2", u"swap1", "00000000-0000-0000-0000-000000000000", kRoleSwap}, u"", false, "LABEL=swap1"},
      {{"sda2", u"swap1", "00000000-0000-0000-0000-000000000000", kRoleSwap}, u"", true, "/dev/sda2"},
      {{"sda2", u"", "1234-ab", kRoleSwap}, u"new\u00e9", false, "LABEL=new\xC3\xA9"},
      {{"mapper/vg-root", u"", "1234-ab", kRoleLinuxRoot, u"", 64}, u"x", false, "/dev/mapper/vg-root"},
      // A UUID that names nothing and no label to use: the device names it.
      {{"sda3", u"", "", kRoleUnknown}, u"", false, "/dev/sda3"},
      {{"sda3", u"", "0000-0000", kRoleLinuxRoot}, u"", false, "/dev/sda3"},
      {{"sda3", u"home", "", kRoleHome}, u"", false, "/dev/sda3"},
  };
  for (const Case& c : cases) {
    const PartitionInfoPtr record = Stub(c.record);
    EXPECT_EQ(MakeFstabDeviceSpec(*record, c.label, c.byDevice), c.spec) << c.record.device << " " << c.byDevice;
  }
}

TEST(DeviceTexts, SmallTextFunctions) {
  EXPECT_TRUE(IsZeroUuid(""));
  EXPECT_TRUE(IsZeroUuid("0-0"));
  EXPECT_FALSE(IsZeroUuid("0-1"));
  // N separators give N + 1 pieces, so empty ones are kept and an empty text yields one empty
  // piece.
  struct Split {
    const char* text;
    std::vector<std::string> pieces;
  } splits[] = {{"a..b", {"a", "", "b"}}, {"", {""}}, {"abc", {"abc"}}, {".", {"", ""}}, {"a.", {"a", ""}}};
  for (const Split& s : splits) {
    // An element already present shows that SplitText appends and does not clear the list.
    std::vector<std::string> out{"kept"};
    SplitText(s.text, '.', out);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), s.pieces.begin(), s.pieces.end());
    EXPECT_EQ(out, want) << s.text;
  }
  // Parts compare as numbers: 2.6.9 is below 2.6.18, though as text it would sort after it. Three
  // numbers are needed, so "3.0" fails, while a suffix such as "-128.el5" does no harm.
  struct Version {
    const char* version;
    bool atLeast;
  } versions[] = {{"2.6.18-128.el5", true}, {"2.6.18", true},  {"2.6.9", false},  {"3.0", false},
                  {"2.6.x", false},         {"3.10.0", true},  {"2.6.32-5-686", true}, {"2.x.40", false},
                  {"", false},              {"10.0.0", true},  {"2.7.0", true}};
  for (const Version& v : versions) EXPECT_EQ(KernelVersionAtLeast(v.version, "2.6.18"), v.atLeast) << v.version;
  // The byte E9 becomes the character U+00E9 directly; it is not decoded as UTF-8, where it would
  // be an incomplete sequence.
  EXPECT_EQ(FormatWithNarrowArg(u"Set label ({0})", "\xE9x"), u"Set label (\u00e9x)");
  EXPECT_EQ(WidenBytes(nullptr, nullptr), u"");
}

TEST(DeviceTexts, ShortIdsAreFreshVersionFourPrefixes) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::u16string id = NewShortId();
    // The first 15 characters of a UUID: eight digits, a dash, four digits, a dash and the version
    // digit. This must be an ASSERT, because the checks below index up to 14.
    ASSERT_EQ(id.size(), 15u);
    EXPECT_EQ(id[8], u'-');
    EXPECT_EQ(id[13], u'-');
    EXPECT_EQ(id[14], u'4');
    for (size_t k = 0; k < id.size(); ++k)
      if (k != 8 && k != 13) EXPECT_TRUE((id[k] >= u'0' && id[k] <= u'9') || (id[k] >= u'A' && id[k] <= u'F'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 32u);
}
