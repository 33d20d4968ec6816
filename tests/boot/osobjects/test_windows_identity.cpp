// The identity of a Windows installation read from its SOFTWARE and SYSTEM
// hives (keys in memory): version, service pack, product name with its
// suffixes, platform, product type and the capability bits by OS kind.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/windows_identity.h"
#include "tests/fakes/fake_reg_key.h"

namespace {

using namespace Fdisk::WinRegistry;
using Common::RegistryTypes::kDword;
using Common::RegistryTypes::kMultiString;
using Common::RegistryTypes::kString;
using Texts = std::vector<std::u16string>;

// Fills two fake hives through one fixture and checks what ReadVersionInformation makes of them.
// Each test is a table: for a row, SetUp rebuilds the same base installation, the row alters it,
// and the identity read back is compared with the row's expectations. The first test covers the
// version texts and the composed name, the second how far the reading gets when something is
// missing or of the wrong type, the third the capability bits. The hives live in the fixture's
// provider_, so without the rebuild one row's change would leak into the next.
const char16_t kVersion[] = u"Microsoft\\Windows NT\\CurrentVersion";
// The 001 belongs to the Current value of 1 that SetUp writes under Select; change one and the
// reader no longer finds these keys.
const char16_t kOptions[] = u"ControlSet001\\Control\\ProductOptions";
const char16_t kEnvironment[] = u"ControlSet001\\Control\\Session Manager\\Environment";

// The members are public because the rows' lambdas take an Identity&, and a test class derived
// from it could not reach protected members through a reference to the base.
class Identity : public ::testing::Test {
 public:
  // A 32-bit workstation of version 6.1.7601 with service pack 1.
  void SetUp() override {
    // Rows call SetUp again within one test, so the hives of the row before must go first.
    provider_.hives.clear();
    Software().Set(kVersion, u"CurrentVersion", Text(u"6.1"), kString);
    Software().Set(kVersion, u"CurrentBuildNumber", Text(u"7601"), kString);
    Software().Set(kVersion, u"ProductName", Text(u"Windows 7 Ultimate"), kString);
    Software().Set(kVersion, u"CSDVersion", Text(u"Service Pack 1"), kString);
    Software().Set(kVersion, u"EditionID", Text(u"Ultimate"), kString);
    System().Set(u"Select", u"Current", Data(uint32_t(1)), kDword);
    System().Set(kOptions, u"ProductType", Text(u"WinNT"), kString);
    // Empty but present: with no ProductSuite value at all the capabilities would stay unset.
    System().Set(kOptions, u"ProductSuite", Data(Texts{}), kMultiString);
    System().Set(kEnvironment, u"PROCESSOR_ARCHITECTURE", Text(u"x86"), kString);
  }
  // Static, so the rows' lambdas can call it without capturing anything.
  static Data Text(const char16_t* text) { return Data(std::u16string(text)); }
  Fakes::FakeHive& Software() { return *provider_.Hive(u"SOFTWARE"); }
  Fakes::FakeHive& System() { return *provider_.Hive(u"SYSTEM"); }
  Fakes::FakeAccessProvider provider_;
};

VersionNumber V(uint32_t major, uint32_t minor, uint32_t build) { return VersionNumber{major, minor, build}; }

TEST_F(Identity, VersionsServicePacksAndTheNameAsTheRegistryGivesThem) {
  struct Case {
    const char* what;
    std::function<void(Identity&)> change;
    std::optional<VersionNumber> os;
    std::optional<VersionNumber> pack;
    const char16_t* name;
  };
  // The pack uses the version's three fields: its number, its letter's place in the alphabet and
  // CSDBuildNumber. "Service Pack 6a" gives 6, 1, 0, and "Service Pack 1, v.7601" gives 1, 22, 0,
  // as v is the 22nd letter and the digits after it are ignored. The prefix and AMD64 match by
  // exact case. The name starts from ProductName, not from the version, so 10.0 still reads
  // Windows 7.
  const Case cases[] = {
      {"as made", [](Identity&) {}, V(6, 1, 7601), V(1, 0, 0), u"Windows 7 Ultimate SP1"},
      {"10.0 build 14393",
       [](Identity& t) {
         t.Software().Set(kVersion, u"CurrentVersion", Text(u"10.0"), kString);
         t.Software().Set(kVersion, u"CurrentBuildNumber", Text(u"14393"), kString);
       },
       V(10, 0, 14393), V(1, 0, 0), u"Windows 7 Ultimate SP1"},
      {"a version without dots",
       [](Identity& t) { t.Software().Set(kVersion, u"CurrentVersion", Text(u"6"), kString); }, V(6, 0, 7601),
       V(1, 0, 0), u"Windows 7 Ultimate SP1"},
      {"service pack 3 build 5512",
       [](Identity& t) {
         t.Software().Set(kVersion, u"CSDVersion", Text(u"Service Pack 3"), kString);
         t.Software().Set(kVersion, u"CSDBuildNumber", Text(u"5512"), kString);
       },
       V(6, 1, 7601), V(3, 0, 5512), u"Windows 7 Ultimate SP3"},
      {"service pack 6a",
       [](Identity& t) { t.Software().Set(kVersion, u"CSDVersion", Text(u"Service Pack 6a"), kString); },
       V(6, 1, 7601), V(6, 1, 0), u"Windows 7 Ultimate SP6a"},
      {"a letter further on",
       [](Identity& t) { t.Software().Set(kVersion, u"CSDVersion", Text(u"Service Pack 1, v.7601"), kString); },
       V(6, 1, 7601), V(1, 22, 0), u"Windows 7 Ultimate SP1v"},
      {"an empty text with a build",
       [](Identity& t) {
         // An empty text still counts as a pack, number 0, and adds SP0; a text with the wrong
         // prefix gives no pack and no suffix.
         t.Software().Set(kVersion, u"CSDVersion", Text(u""), kString);
         t.Software().Set(kVersion, u"CSDBuildNumber", Text(u"1130"), kString);
       },
       V(6, 1, 7601), V(0, 0, 1130), u"Windows 7 Ultimate SP0"},
      {"a prefix in lower case",
       [](Identity& t) { t.Software().Set(kVersion, u"CSDVersion", Text(u"service pack 2"), kString); },
       V(6, 1, 7601), std::nullopt, u"Windows 7 Ultimate"},
      {"64-bit",
       [](Identity& t) { t.System().Set(kEnvironment, u"PROCESSOR_ARCHITECTURE", Text(u"AMD64"), kString); },
       V(6, 1, 7601), V(1, 0, 0), u"Windows 7 Ultimate x64 SP1"},
      {"amd64 in lower case",
       [](Identity& t) { t.System().Set(kEnvironment, u"PROCESSOR_ARCHITECTURE", Text(u"amd64"), kString); },
       V(6, 1, 7601), V(1, 0, 0), u"Windows 7 Ultimate SP1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change(*this);
    const WindowsIdentity identity = ReadVersionInformation(provider_, 23);
    EXPECT_EQ(identity.version.OSVersion, c.os);
    // A nullopt in the row demands that no pack is set, which differs from a pack of 0.0.0.
    EXPECT_EQ(identity.version.ServicePackVersion, c.pack);
    EXPECT_EQ(identity.productName, c.name);
    // The capabilities need the last values read, so having them shows that even an odd pack or
    // platform text did not stop the reading.
    EXPECT_TRUE(identity.version.Capabilities);
  }
}

TEST_F(Identity, AFailureEndsTheReadingWhereItHappens) {
  struct Case {
    const char* what;
    std::function<void(Identity&)> change;
    // These follow the reader's progress: no row has a true after a false.
    bool os, name, product, platform, capabilities;
  };
  // ProductSuite is erased under an upper-case name because the fake keys its values that way. A
  // Current of 2 points to a second control set that SetUp never makes.
  const Case cases[] = {
      {"no ProductName", [](Identity& t) { t.Software().root = std::make_shared<Fakes::FakeRegNode>();
                                           // The fresh root is empty, so version and build are put
                                           // back to let the reading get as far as the name.
                                           t.Software().Set(kVersion, u"CurrentVersion", Text(u"5.1"), kString);
                                           t.Software().Set(kVersion, u"CurrentBuildNumber", Text(u"2600"), kString); },
       true, false, false, false, false},
      {"no ProductSuite",
       [](Identity& t) { t.System().Walk(t.System().root, kOptions, false)->values.erase(u"PRODUCTSUITE"); }, true,
       true, true, true, false},
      {"a control set that is not there",
       [](Identity& t) { t.System().Set(u"Select", u"Current", Data(uint32_t(2)), kDword); }, true, true, false,
       false, false},
      {"no SYSTEM hive", [](Identity& t) { t.provider_.hives.erase(u"SYSTEM"); }, true, true, false, false, false},
      {"Current is a text", [](Identity& t) { t.System().Set(u"Select", u"Current", Text(u"1"), kString); }, true,
       true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change(*this);
    const WindowsIdentity identity = ReadVersionInformation(provider_, 23);
    EXPECT_EQ(static_cast<bool>(identity.version.OSVersion), c.os);
    EXPECT_EQ(!identity.productName.empty(), c.name);
    EXPECT_EQ(static_cast<bool>(identity.version.ProductType), c.product);
    EXPECT_EQ(static_cast<bool>(identity.version.PlatformType), c.platform);
    EXPECT_EQ(static_cast<bool>(identity.version.Capabilities), c.capabilities);
    // Without the control set no suffix is added.
    if (!c.product && c.name) {
      // CSDVersion is still there in SOFTWARE, yet not even SP1 is added.
      EXPECT_EQ(identity.productName, u"Windows 7 Ultimate");
    }
  }
  // The running system's registry is not reachable here.
  OnlineAccessProvider online(kLocalMachineRoot, false);
  // The failure gives an empty identity, not an exception.
  const WindowsIdentity none = ReadVersionInformation(online, 23);
  EXPECT_FALSE(none.version.OSVersion);
  EXPECT_TRUE(none.productName.empty());
  // A list where a text belongs is no registry failure.
  Software().Set(kVersion, u"ProductName", Data(Texts{u"x"}), kMultiString);
  // Current is still a text from the last row, but the name is read before the control set, so the
  // throw comes first.
  EXPECT_THROW(ReadVersionInformation(provider_, 23), boost::bad_get);
}

TEST_F(Identity, CapabilitiesFollowTheKindTheSuiteAndTheProductType) {
  struct Case {
    uint32_t kind;
    bool personal;
    const char16_t* productType;
    const char16_t* edition;
    bool x64;
    uint32_t expected;
  };
  // For kind 23, ServerNT gives 0x33 with or without Personal, while WinNT gives 0x13, or 0x03
  // when personal, and HomeBasic lowers that to 0x02. For kind 19 the product type changes
  // nothing. A personal x64 system gets 0x02 as kind 20 but 0x00 as kind 21.
  const Case cases[] = {
      {23, false, u"ServerNT", u"Ultimate", false, 0x33},  {23, false, u"WinNT", u"Ultimate", false, 0x13},
      {24, false, u"WinNT", u"Core", false, 0x13},         {26, false, u"ServerNT", u"Core", false, 0x33},
      {24, true, u"ServerNT", u"Core", false, 0x33},       {25, true, u"WinNT", u"Core", false, 0x03},
      {23, true, u"ServerNT", u"HomePremium", false, 0x33}, {23, true, u"WinNT", u"HomePremium", false, 0x03},
      {23, true, u"WinNT", u"HomeBasic", false, 0x02},     {22, true, u"WinNT", u"Home", false, 0x02},
      {20, true, u"WinNT", u"", true, 0x02},               {20, true, u"WinNT", u"", false, 0x00},
      {19, false, u"ServerNT", u"", false, 0x03},          {19, false, u"WinNT", u"", false, 0x03},
      {17, false, u"ServerNT", u"", false, 0x33},          {20, false, u"LanmanNT", u"", false, 0x03},
      {21, false, u"ServerNT", u"", false, 0x33},          {22, false, u"WinNT", u"", false, 0x03},
      {18, true, u"ServerNT", u"", false, 0x00},           {21, true, u"WinNT", u"", true, 0x00},
  };
  for (const Case& c : cases) {
    // The expected bits print in decimal, so 0x13 shows as 19 and 0x33 as 51.
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.personal ? " personal " : " ") << c.expected);
    SetUp();
    System().Set(kOptions, u"ProductType", Text(c.productType), kString);
    // Personal stands second in its list, so looking at the first text alone would miss it.
    System().Set(kOptions, u"ProductSuite", Data(c.personal ? Texts{u"Terminal Server", u"Personal"} : Texts{u"Small"}),
                 kMultiString);
    Software().Set(kVersion, u"EditionID", Text(c.edition), kString);
    if (c.x64) System().Set(kEnvironment, u"PROCESSOR_ARCHITECTURE", Text(u"AMD64"), kString);
    const WindowsIdentity identity = ReadVersionInformation(provider_, c.kind);
    // The next line dereferences the value, so a missing one must end the test here.
    ASSERT_TRUE(identity.version.Capabilities);
    EXPECT_EQ(*identity.version.Capabilities, c.expected);
  }
  // Types the reader does not know are not set.
  SetUp();
  System().Set(kOptions, u"ProductType", Text(u"Other"), kString);
  System().Set(kEnvironment, u"PROCESSOR_ARCHITECTURE", Text(u"ARM64"), kString);
  const WindowsIdentity identity = ReadVersionInformation(provider_, 23);
  EXPECT_FALSE(identity.version.ProductType);
  EXPECT_FALSE(identity.version.PlatformType);
  // WinNT gets the same 0x13 for this kind and edition: an unknown type is treated as no server
  // and, unlike a missing ProductSuite, does not end the reading.
  EXPECT_EQ(*identity.version.Capabilities, 0x13u);
}

}  // namespace
