// The OS type table with its keys, texts and letter classes, the kernel
// version conversion, and how a system's record is copied.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "boot/detect/os_information.h"
#include "boot/os/os_description.h"
#include "common/text.h"
#include "tests/boot/detect/fake_detection_workspace.h"

namespace {

// Narrow text can be compared with the tables' char literals and is readable in a failure message.
std::string Utf8(const std::u16string& text) { return Common::ToUtf8(text); }

TEST(OsInformation, TheTypeTableRowByRow) {
  const struct {
    // The position counts from 0 and is not always the code less one: the last two rows are out of
    // step, with code 55 at position 53 and code 54 at position 54.
    uint32_t position;
    uint32_t code;
    const char* key;
    const char* display;
  } rows[] = {
      {0, 1, "drdos", "DR-DOS"},
      {4, 5, "win95", "Windows 95"},
      {7, 8, "win95osr2", "Windows 95 OSR2"},
      {10, 11, "winme", "Windows Millennium Edition"},
      {11, 12, "ntinst3", "Windows NT Installation"},
      {12, 13, "ntinst4", "Windows NT Installation"},
      {19, 20, "ntxp", "Windows XP"},
      {22, 23, "nt7", "Windows 7"},
      {25, 26, "ntfuture", "Windows with major version '{0}' and minor '{1}'"},
      {32, 33, "linux", "Linux"},
      {38, 39, "esx", "VMware ESX"},
      {39, 40, "unknown", "Unknown operating system"},
      {47, 48, "quorvel_strongbox", "Quorvel Strongbox"},
      {51, 52, "linuxmbr", "Linux"},
      {52, 53, "asplinuxmbr", "ASPLinux"},
      {53, 55, "kernel", nullptr},
      {54, 54, "linuxuefi", "Linux"},
  };
  for (const auto& r : rows) {
    const qir::OsTypeEntry* entry = qir::GetOsTypeEntry(r.position);
    // The entry is read right after this, so a missing row has to end the test here.
    ASSERT_NE(entry, nullptr) << r.position;
    EXPECT_EQ(entry->code, r.code) << r.position;
    EXPECT_EQ(Utf8(entry->key), r.key) << r.position;
    if (r.display == nullptr) {
      EXPECT_EQ(entry->display, nullptr) << r.position;
    } else {
      ASSERT_NE(entry->display, nullptr) << r.position;
      EXPECT_EQ(Utf8(entry->display), r.display) << r.position;
    }
  }
  // Position 55 is the first one past the last row. The null answer is also what ends the loop
  // below.
  EXPECT_EQ(qir::GetOsTypeEntry(55), nullptr);
  EXPECT_EQ(qir::GetOsTypeEntry(1000), nullptr);
  // Every code 1 to 55 has exactly one row, and every row but "kernel" a text.
  std::set<uint32_t> codes;
  for (uint32_t i = 0; const qir::OsTypeEntry* e = qir::GetOsTypeEntry(i); ++i) {
    EXPECT_TRUE(codes.insert(e->code).second) << e->code;
    EXPECT_EQ(e->display == nullptr, e->code == 55) << e->code;
    // Looking each key up again must lead back to its own row's code, so two rows sharing a key
    // would fail here for one of them.
    EXPECT_EQ(qir::OsTypeFromKey(e->key), e->code) << Utf8(e->key);
  }
  // The codes are distinct, so 55 of them with 1 as the lowest and 55 as the highest leave no gap.
  EXPECT_EQ(codes.size(), 55u);
  EXPECT_EQ(*codes.begin(), 1u);
  EXPECT_EQ(*codes.rbegin(), 55u);
}

TEST(OsInformation, KeysInAnyCaseAndDisplayNames) {
  // Code 57 is the answer for a key the table doesn't have. The whole key must match: "nt" and
  // "nt77" both fail although "nt7" is a key. In the last entry U+014E has the low byte 0x4E,
  // which is "N", so it reads as "Nt7".
  const struct {
    const char16_t* key;
    uint32_t code;
  } keys[] = {{u"nt7", 23},        {u"NT7", 23},      {u"Nt7", 23},     {u"LinuxUEFI", 54}, {u"", 57},
              {u"nt", 57},         {u"nt77", 57},     {u"windows", 57}, {u"KERNEL", 55},    {u"quorvel_OEM", 49},
              // Only the low byte of each unit counts.
              {u"\u014et7", 23}};
  for (const auto& k : keys) EXPECT_EQ(qir::OsTypeFromKey(k.key), k.code) << Utf8(k.key);

  // The empty name covers two cases: 55 has a row without a text, while 0 and 57 have no row at
  // all.
  const struct {
    uint32_t code;
    const char* name;
  } names[] = {{13, "Windows NT Installation"}, {55, ""}, {57, ""}, {0, ""}, {54, "Linux"}, {21, "Windows 2003 Server"}};
  for (const auto& n : names) EXPECT_EQ(Utf8(qir::OsTypeDisplayName(n.code)), n.name) << n.code;
}

TEST(OsInformation, LetterClassesKernelVersionsAndFamilies) {
  // Pairs of type code and letter class. Class 9 is also the answer for codes without a row, such
  // as 57 and 1000, but 56, which has no row either, has class 8 of its own.
  const std::pair<uint32_t, uint32_t> classes[] = {
      {0, 0},  {1, 2},  {5, 2},  {43, 2}, {47, 2}, {2, 3},  {8, 3},  {9, 3},  {11, 3},  {42, 3},  {45, 3},
      {27, 4}, {28, 4}, {41, 5}, {12, 6}, {17, 6}, {13, 7}, {18, 7}, {20, 7}, {25, 7},  {56, 8},  {26, 9},
      {29, 9}, {40, 9}, {48, 9}, {55, 9}, {57, 9}, {58, 9}, {1000, 9}};
  for (const auto& c : classes) EXPECT_EQ(qir::OsTypeLetterClass(c.first), c.second) << c.first;

  // An unknown minor number under major 5 gives 57, the unknown type, whereas other versions
  // outside the known ones give 26, whether newer, like 6.4 and 7.0, or older, like 2.5 and 0.0.
  const struct {
    uint32_t major, minor, code;
  } versions[] = {{3, 51, 17}, {4, 0, 18},  {5, 0, 19},  {5, 1, 20}, {5, 2, 21}, {5, 3, 57}, {5, 9, 57},
                  {6, 0, 22},  {6, 1, 23},  {6, 2, 24},  {6, 3, 25}, {6, 4, 26}, {10, 0, 26}, {0, 0, 26},
                  {2, 5, 26},  {7, 0, 26}};
  for (const auto& v : versions)
    EXPECT_EQ(qir::OsTypeFromNtVersion(v.major, v.minor), v.code) << v.major << "." << v.minor;

  // The loop runs past the last row to take in codes without one. The Windows range starts at 17,
  // so the two NT installation types, 12 and 13, are not counted as Windows.
  for (uint32_t code = 0; code < 60; ++code) {
    EXPECT_EQ(qir::IsWindowsOs(code), code >= 17 && code <= 26) << code;
    EXPECT_EQ(qir::IsLinuxOs(code), code == 33 || code == 52 || code == 53 || code == 54) << code;
  }
}

TEST(OsInformation, CopiesShareTheStoredRecordAndARecordIsCopiedOnce) {
  FakeDetect::Workspace ws({{2, {FakeDetect::PartitionSpec{}, FakeDetect::PartitionSpec{2}}}});
  qir::OsSerializedInfo record;
  record.name = u"Stored";
  record.bootPartition = ws.At(0);
  record.systemPartition = ws.At(1);
  record.swapPartitions = {ws.At(1)};
  record.bootConfigPath = u"\\boot.ini";
  record.systemRoot = u"\\WINDOWS";
  record.osType = 20;
  record.isServer = true;
  // The value is optional, so a stored false must stay distinct from one that was never set. That
  // is why the check below asks whether it is initialized before reading it.
  record.canBootFromUefi = false;

  const qir::os_info_impl fromRecord(record);
  // The source is changed after the object was made; the name must still read "Stored", which
  // shows that the constructor took a copy of the record.
  record.name = u"changed after";
  const boost::shared_ptr<qir::OsSerializedInfo> own = fromRecord.GetSerializedInfo();
  ASSERT_TRUE(own);
  EXPECT_EQ(Utf8(own->name), "Stored");
  EXPECT_TRUE(own->isServer);
  ASSERT_TRUE(own->canBootFromUefi.is_initialized());
  EXPECT_FALSE(*own->canBootFromUefi);

  const qir::os_info_impl copy(fromRecord);
  // Equal addresses show that copying the object shares the one stored record and does not copy it
  // again.
  EXPECT_EQ(copy.GetSerializedInfo().get(), own.get());
  EXPECT_EQ(copy.GetBootPartition().get(), ws.At(0).get());
  EXPECT_EQ(copy.GetSystemPartition().get(), ws.At(1).get());
  EXPECT_EQ(Utf8(copy.GetName()), "Stored");
  EXPECT_EQ(Utf8(copy.GetBootConfigPath()), "\\boot.ini");
  EXPECT_EQ(Utf8(copy.GetSystemRoot()), "\\WINDOWS");
  EXPECT_EQ(copy.GetOsType(), 20u);
  ASSERT_EQ(copy.GetSwapPartitions().size(), 1u);
  EXPECT_EQ(copy.GetSwapPartitions().front().get(), ws.At(1).get());

  // An object made from a type code alone takes its name from the type table and has no partitions
  // and no stored record.
  const qir::os_info_impl fresh(23);
  EXPECT_EQ(Utf8(fresh.GetName()), "Windows 7");
  EXPECT_FALSE(fresh.GetBootPartition());
  EXPECT_FALSE(fresh.GetSerializedInfo());
  EXPECT_TRUE(fresh.GetSwapPartitions().empty());
}

TEST(OsInformation, MountedPartitionsFailWithTheReasonKept) {
  FakeDetect::Workspace ws({{2, {FakeDetect::PartitionSpec{}}}});
  qir::os_info_impl none(20);
  qir::os_info_impl placed(20);
  placed.SetSystemPartition(ws.At(0));
  for (qir::os_info_impl* os : {&none, &placed}) {
    // Both values start at 0, so a call that throws nothing fails the check of the code below.
    uint32_t code = 0;
    uint32_t reason = 0;
    try {
      os->GetMountedPartitions();
    } catch (const Common::Error& error) {
      code = error.Code();
      reason = error.Reason().Code();
    }
    EXPECT_EQ(code, 0x390020u);
    // Without a system partition nothing was loaded to fail; the reader of
    // a system's mount records answers 0x1 until it is built.
    EXPECT_EQ(reason, os == &placed ? 0x1u : 0u);
  }
}

// The model folds a root's case for its comparisons and keeps the root as
// the system writes it, from the drive's root, for what it shows; a record
// made again from the folded root takes the written one back.
TEST(OsDescriptionRoots, FoldedForComparingAndShownAsWritten) {
  // A root without a leading separator gets a backslash in the shown form only. An empty root
  // stays empty, and one that starts with a forward slash is kept as it is.
  const struct {
    const char16_t* given;
    const char* folded;
    const char* shown;
  } cases[] = {
      {u"WINDOWS", "windows", "\\WINDOWS"},
      {u"\\Windows", "\\windows", "\\Windows"},
      {u"", "", ""},
      {u"/usr", "/usr", "/usr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const Fdisk::OperatingSystemDescription made(u"n", {Fdisk::InternalID(), c.given}, Fdisk::InternalID(), 20, {},
                                                 false);
    EXPECT_EQ(Common::ToUtf8(made.GetSystem().root), c.folded);
    EXPECT_EQ(Common::ToUtf8(made.GetShownRoot()), c.shown);
    const Fdisk::OperatingSystemDescription copy(made);
    EXPECT_EQ(Common::ToUtf8(copy.GetShownRoot()), c.shown);
    // This one is made from the root already folded, in which the written case is lost, so the
    // shown form has to be set separately. Setting it must leave the root used for comparing
    // unchanged.
    Fdisk::OperatingSystemDescription again(u"n", made.GetSystem(), Fdisk::InternalID(), 20, {}, false);
    again.SetShownRoot(made.GetShownRoot());
    EXPECT_EQ(Common::ToUtf8(again.GetShownRoot()), c.shown);
    EXPECT_EQ(again.GetSystem().root, made.GetSystem().root);
  }
}

}  // namespace
