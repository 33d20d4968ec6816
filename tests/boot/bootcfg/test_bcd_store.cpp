// BCD stores that hivexregedit built, on FAT volumes mkfs.fat made and
// mtools filled, opened through the FAT driver: what the entries say equals
// what hivexget reads from the elements; refused device updates leave the
// store as hivexregedit exports it; each edit shows in hivexget exactly and
// hivexsh still opens the store; an edit whose write-back fails says so.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "boot/detect/partition_file_utils.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

using BcdTest::Bytes;
using TestSupport::FileSha256;

const char kBcdA[] = "{11111111-1111-4111-8111-111111111111}";  // BIOS loader, MBR type 6
const char kBcdB[] = "{22222222-2222-4222-8222-222222222222}";  // UEFI loader, GPT type 6
const char kBcdC[] = "{33333333-3333-4333-8333-333333333333}";  // legacy loader, type 2
const char kBcdD[] = "{44444444-4444-4444-8444-444444444444}";  // RAM disk on a file, located OS
const char kBcdE[] = "{55555555-5555-4555-8555-555555555555}";  // short locate form, boot device

// The two GUIDs share no byte, so a disk id read or written in the partition id's place shows at
// once.
const uint8_t kBcdDiskGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBcdPartGuid[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                               0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};
// Differs from the 0x11223344 that DeviceRecord writes, so an updated element can be told from one
// left alone.
constexpr uint32_t kBcdSignature = 0x0A0B0C0D;

// Entry A holds these bytes in both of its devices. An update of one index that also touched the
// other would show in the second element.
Bytes BcdMbrStart2048() { return BcdTest::MbrPartition(6, kBcdSignature, 2048); }

// Tests change this list by position: objects[0] has to stay the boot manager and its elements[2]
// the display list. D is left out of that list, as is E, yet the walk over the objects still has
// to find them.
std::vector<BcdTest::Object> BcdStoreObjects() {
  using BcdTest::Bnr;
  using BcdTest::Sz;
  // The time-out is a 64-bit little-endian number of seconds: 0x1e is 30.
  const Bytes timeout{0x1e, 0, 0, 0, 0, 0, 0, 0};
  return {
      {BcdTest::kBootManager, 0x10100002,
       {{0x12000004, Sz("Windows Boot Manager")},
        {0x23000003, Sz(kBcdA)},
        {0x24000001, BcdTest::Msz({kBcdA, kBcdB, kBcdC})},
        {0x25000004, Bnr(timeout)}}},
      {kBcdA, 0x10200003,
       {{0x12000004, Sz("Windows 10")},
        {0x12000002, Sz("\\Windows\\system32\\winload.exe")},
        {0x22000002, Sz("\\Windows")},
        {0x11000001, Bnr(BcdMbrStart2048())},
        {0x21000001, Bnr(BcdMbrStart2048())}}},
      {kBcdB, 0x10200003,
       {{0x12000004, Sz("Windows 11")},
        {0x12000002, Sz("\\WINDOWS\\System32\\winload.EFI")},
        {0x22000002, Sz("\\WINDOWS")},
        {0x11000001, Bnr(BcdTest::GptPartition(kBcdDiskGuid, kBcdPartGuid))},
        {0x21000001, Bnr(BcdTest::GptPartition(kBcdDiskGuid, kBcdPartGuid))}}},
      {kBcdC, 0x10300006,
       {{0x12000004, Sz("Earlier Windows")},
        {0x12000002, Sz("\\NTLDR")},
        {0x11000001, Bnr(BcdTest::MbrPartition(2, kBcdSignature, 1))}}},
      {kBcdD, 0x10200003,
       {{0x12000004, Sz("From an image")},
        {0x12000002, Sz("\\windows\\system32\\winload.exe")},
        {0x22000002, Sz("\\windows")},
        {0x11000001, Bnr(BcdTest::Nesting(0, 1, 140, 52, BcdMbrStart2048()))},
        {0x21000001, Bnr(BcdTest::Nesting(8, 0, 192, 104, BcdTest::MbrPartition(2, kBcdSignature, 3)))}}},
      {kBcdE, 0x10200003,
       {{0x12000004, Sz("Located")},
        {0x42000002, Sz("\\loader")},
        {0x12000002, Sz("\\Windows\\system32\\winload.exe")},
        {0x11000001, Bnr(BcdTest::Nesting(8, 0, 191, 104, BcdMbrStart2048()))},
        {0x21000001, Bnr(BcdTest::Device(5, 0, 48))}}},
  };
}

// Each test puts a store on the FAT volume with mtools, opens it through the driver, and then
// copies it out again for the hive tools. What our code wrote is thus judged by programs that
// share none of it. Place has to come before Open and before Pulled, because it sets folder_.
class BcdOnFat : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "volume.img";
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
  }
  // Returns nothing because ASSERT_EQ needs a void function. A failure ends this function only;
  // the caller goes on with the test already marked as failed.
  void Tool(const std::vector<std::string>& args, const std::string& tool) {
    ASSERT_EQ(FatTest::Mtools(tool, image_, args).status, 0) << tool;
  }
  // The store under `folder` ("" for a BIOS root, "EFI/Microsoft" for an
  // ESP), with the boot manager's file beside it unless told otherwise.
  void Place(const std::string& folder, const std::vector<BcdTest::Object>& objects, bool withManager = true,
             bool withStore = true) {
    PlaceText(folder, BcdTest::RegText(objects), withManager, withStore);
  }
  // Builds the hive on the host first and then copies it in. Leaving out the manager or the store
  // still makes the Boot directory, so an open that fails does so for the missing file and not for
  // a missing folder.
  void PlaceText(const std::string& folder, const std::string& regText, bool withManager = true,
                 bool withStore = true) {
    const std::string hive = dir_ / "BCD";
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
    HiveTest::Merge(hive, regText, dir_);
    // Kept for Pulled, which has to find the store in the same place later: "::/" for a BIOS root,
    // "::/EFI/Microsoft/" for an ESP.
    folder_ = folder.empty() ? "::/" : "::/" + folder + "/";
    std::string made = "::";
    if (!folder.empty()) {
      // mmd makes one level at a time, so each parent has to come first. For "EFI/Microsoft" the
      // first round ends at 3 and makes "::/EFI"; the second starts at 4, finds no slash, takes
      // the end at 13 and makes "::/EFI/Microsoft"; then from is 14 and the loop stops.
      for (size_t from = 0; from <= folder.size();) {
        size_t end = folder.find('/', from);
        if (end == std::string::npos) end = folder.size();
        made += "/" + folder.substr(from, end - from);
        Tool({made}, "mmd");
        from = end + 1;
      }
    }
    Tool({folder_ + "Boot"}, "mmd");
    const std::string manager = dir_ / "manager";
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // mcopy reads it.
    std::ofstream(manager) << "loader";
    // The manager lies in the root on BIOS but inside Boot on an ESP, under another name. The
    // store is Boot/BCD below either folder.
    if (withManager) Tool({manager, folder_ + (folder.empty() ? "bootmgr" : "Boot/bootmgfw.efi")}, "mcopy");
    if (withStore) Tool({hive, folder_ + "Boot/BCD"}, "mcopy");
  }
  // The store as the volume holds it now, copied out for the hive tools.
  std::string Pulled() {
    const std::string out = dir_ / "pulled.BCD";
    // Without this, a failed copy would leave the store of an earlier call here, and the checks
    // would read old values as if they were current.
    std::remove(out.c_str());
    EXPECT_EQ(FatTest::Mtools("mcopy", image_, {"-n", folder_ + "Boot/BCD", out}).status, 0);
    return out;
  }
  // Copies the store out anew on each call, so an answer shows what the volume holds at that
  // moment and not what it held at an earlier check.
  TestSupport::RunResult Get(const std::string& object, uint32_t element, const std::string& value = "Element") {
    // Eight hex digits and the closing zero: element 0x12000004 is the key "12000004".
    char id[9];
    std::snprintf(id, sizeof id, "%08X", element);
    return TestSupport::RunProgram({"hivexget", Pulled(), "\\Objects\\" + object + "\\Elements\\" + id, value});
  }
  // The whole store as text. Two exports compare the keys and values, where a digest of the image
  // compares each byte of the volume.
  std::string Export() {
    const TestSupport::RunResult run = TestSupport::RunProgram({"hivexregedit", "--export", Pulled(), "\\"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  // A second reader has to get through the hive after the edits, and the boot manager's object has
  // to be among the names it lists.
  void ExpectShellOpens() {
    const TestSupport::RunResult shell = TestSupport::RunProgram({"hivexsh", Pulled()}, "cd \\Objects\nls\n");
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_NE(shell.out.find(BcdTest::kBootManager), std::string::npos) << shell.out;
  }

  // The boot directory of the placed store on the mounted volume.
  struct Opened {
    // Members are destroyed from the last to the first: the parser goes while the directories and
    // the volume it was opened on still exist. Moving the volume below the others would break
    // that.
    std::unique_ptr<FatTree::Mounted> volume;
    std::unique_ptr<ri_dir> efi;
    std::unique_ptr<ri_dir> microsoft;
    boost::shared_ptr<qir::nt_boot_parser> parser;
    // Stays the owner of what it returns. On a BIOS root microsoft is empty and the volume's own
    // root is the boot directory.
    i_dir* Boot() {
      if (microsoft) return microsoft.get();
      return volume->Root();
    }
  };
  // Mounts the volume writable only for an editing parser. The parser may come back null, so
  // callers check it before use; destroying the result closes the store before the volume.
  std::unique_ptr<Opened> Open(bool uefi, bool readOnly) {
    auto opened = std::make_unique<Opened>();
    opened->volume = std::make_unique<FatTree::Mounted>(image_, 512, !readOnly);
    EXPECT_NE(opened->volume->Root(), nullptr);
    if (uefi) {
      opened->efi.reset(qir::OpenChildDirectory(*opened->volume->Root(), u"EFI"));
      if (opened->efi) opened->microsoft.reset(qir::OpenChildDirectory(*opened->efi, u"Microsoft"));
      EXPECT_TRUE(opened->microsoft);
    }
    opened->parser = qir::OpenBcdParser(opened->Boot(), uefi ? qir::kBcdUefi : qir::kBcdBios, readOnly);
    return opened;
  }
  // A walk over the objects that compares the names exactly, letter case included. The caller owns
  // the result, which is null when no object has that name or when the parser gives no iterator at
  // all.
  static std::unique_ptr<qir::vista_bmgr_entry_impl> Entry(qir::nt_boot_parser& parser, const std::string& id) {
    std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
    for (; entries && entries->IsValid(); entries->Next()) {
      std::unique_ptr<qir::nt_boot_entry> entry(entries->CreateEntry());
      auto* bcd = dynamic_cast<qir::vista_bmgr_entry_impl*>(entry.get());
      if (bcd && Common::ToUtf8(bcd->GetKeyName()) == id) {
        // The cast pointer and entry name the same object. Releasing entry first leaves a single
        // owner; otherwise the object would be deleted twice.
        entry.release();
        return std::unique_ptr<qir::vista_bmgr_entry_impl>(bcd);
      }
    }
    return nullptr;
  }

  TestSupport::TempDir dir_{"corvane-bcd"};
  std::string image_;
  std::string folder_;
};

TEST_F(BcdOnFat, OpeningNeedsTheBootManagerBesideTheStore) {
  const struct {
    const char* what;
    const char* folder;
    bool manager;
    bool store;
    uint32_t firmware;
    bool opens;
  } cases[] = {
      {"BIOS root", "", true, true, qir::kBcdBios, true},
      {"ESP", "EFI/Microsoft", true, true, qir::kBcdUefi, true},
      {"BIOS root without bootmgr", "", false, true, qir::kBcdBios, false},
      {"ESP without bootmgfw.efi", "EFI/Microsoft", false, true, qir::kBcdUefi, false},
      {"BIOS root without a store", "", true, false, qir::kBcdBios, false},
      {"a BIOS root asked as an ESP", "", true, true, qir::kBcdUefi, false},
      {"an unknown firmware", "", true, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts on an empty volume, because Place makes its folders with mmd and a store or
    // manager left by the case before would decide the outcome.
    ASSERT_EQ(TestSupport::RunProgram({"rm", "-f", image_}).status, 0);
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    Place(c.folder, BcdStoreObjects(), c.manager, c.store);
    // Follows the folder and not the firmware asked for, so the case of a BIOS root asked as an
    // ESP really hands over the root directory.
    const bool uefi = std::string(c.folder).size() > 0;
    FatTree::Mounted volume(image_, 512, false);
    std::unique_ptr<ri_dir> efi, microsoft;
    i_dir* boot = volume.Root();
    if (uefi) {
      efi.reset(qir::OpenChildDirectory(*volume.Root(), u"EFI"));
      microsoft.reset(qir::OpenChildDirectory(*efi, u"Microsoft"));
      boot = microsoft.get();
    }
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(boot, c.firmware, true);
    EXPECT_EQ(static_cast<bool>(parser), c.opens);
    if (parser) {
      // Both firmware kinds answer loader kind 2, and so does the parser of a locked store in the
      // next test.
      EXPECT_EQ(parser->GetLoaderKind(), 2u);
      EXPECT_TRUE(Entry(*parser, kBcdA));
    }
  }
  // A null directory gives a null parser.
  EXPECT_FALSE(qir::OpenBcdParser(nullptr, qir::kBcdBios, true));
}

TEST(BcdInUse, ALockedStoreGivesTheEmptyVariantAndOtherRefusalsNone) {
  // The same tree is refused with two codes. A lock means that the store is there but in use, and
  // gives a parser that has no entries and takes no edits; the other code gives no parser at all.
  for (const uint32_t refusal : {Common::kErrFileLock, Common::kErrFileOpen}) {
    SCOPED_TRACE(refusal);
    auto tree = std::make_shared<Fakes::PagedMemoryTree>();
    BcdTest::BootDirectory root(tree, u"", refusal);
    ASSERT_TRUE(BcdTest::PutFile(root, u"bootmgr", "x", 1));
    root.CreateDirectory(u"Boot", nullptr);
    std::unique_ptr<rio_dir> boot(root.OpenDirectory(u"Boot"));
    // The opener needs both files to be present, so they exist here and only the refusal can
    // decide the result.
    ASSERT_TRUE(BcdTest::PutFile(*boot, u"BCD", "regf", 4));
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(&root, qir::kBcdBios, false);
    if (refusal != Common::kErrFileLock) {
      EXPECT_FALSE(parser);
      continue;
    }
    ASSERT_TRUE(parser);
    // The class of the parser is the one sign that this is the variant for a store in use and not
    // an opened store that happens to be empty.
    EXPECT_TRUE(dynamic_cast<qir::vista_bmgr_parser_win32*>(parser.get()));
    EXPECT_EQ(parser->CreateIterator(), nullptr);
    EXPECT_FALSE(parser->GetBootManagerEntry());
    EXPECT_FALSE(parser->GetDefaultEntry());
    EXPECT_FALSE(parser->SetTimeout(3));
    EXPECT_FALSE(parser->RestoreDefault());
    // Stays empty through the failed CreateEntry, so DeleteEntry is then given a null entry and
    // still has to answer with its own code.
    boost::shared_ptr<qir::nt_boot_entry> made;
    EXPECT_EQ(parser->CreateEntry(u"x", made).Code(), qir::BcdCodes::kCreateFailed);
    EXPECT_EQ(parser->DeleteEntry(made).Code(), qir::BcdCodes::kDeleteFailed);
    EXPECT_EQ(parser->GetLoaderKind(), 2u);
  }
}

TEST_F(BcdOnFat, EntriesSayWhatTheElementsHold) {
  Place("", BcdStoreObjects());
  // A digest of the whole volume, so a change outside the store, such as in a directory record,
  // counts as a write too.
  const std::string before = FileSha256(image_);
  struct Expected {
    const char* name;
    const char* root;
    int type;  // -1: no answer
    bool windows;
    bool ntldr;
    const char* keyRoot;  // "" when the key is empty
  };
  // The root is shown without its leading backslash, while the key keeps it, and both keep the
  // letter case of the store. C and E have no system root to show, and their key is empty as well
  // although each of them has a device.
  const std::map<std::string, Expected> expected = {
      {kBcdA, {"Windows 10", "Windows", 0, true, false, "\\Windows"}},
      {kBcdB, {"Windows 11", "WINDOWS", -1, true, false, "\\WINDOWS"}},
      {kBcdC, {"Earlier Windows", "", -1, false, true, ""}},
      {kBcdD, {"From an image", "windows", 0, false, false, "\\windows"}},
      {kBcdE, {"Located", "", -1, false, false, ""}},  // the second path decides
  };
  {
    // The scope closes the parser and the volume before the digest is taken again, so writes held
    // back until the close would be found.
    std::unique_ptr<Opened> opened = Open(false, true);
    ASSERT_TRUE(opened->parser);
    qir::nt_boot_parser& parser = *opened->parser;
    // Counts the visits, so that an object walked twice shows as clearly as one left out.
    std::map<std::string, int> seen;
    std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
    ASSERT_TRUE(entries);
    for (; entries->IsValid(); entries->Next()) {
      std::unique_ptr<qir::nt_boot_entry> entry(entries->CreateEntry());
      const std::string id = Common::ToUtf8(static_cast<qir::vista_bmgr_entry_impl&>(*entry).GetKeyName());
      ++seen[id];
      // The boot manager has none of the loader elements the table describes; only its place in
      // the walk is checked, by the count after the loop.
      if (id == BcdTest::kBootManager) continue;
      SCOPED_TRACE(id);
      const auto it = expected.find(id);
      ASSERT_NE(it, expected.end());
      const Expected& e = it->second;
      EXPECT_EQ(Common::ToUtf8(entry->GetName()), e.name);
      EXPECT_EQ(Get(id, 0x12000004).out, std::string(e.name) + "\n");
      EXPECT_EQ(Common::ToUtf8(entry->GetSystemRoot()), e.root);
      // A value that no type has: an entry without an answer has to return false and leave the
      // variable as it was.
      uint32_t type = 77;
      EXPECT_EQ(entry->GetApplicationType(type), e.type >= 0);
      EXPECT_EQ(type, e.type >= 0 ? static_cast<uint32_t>(e.type) : 77u);
      EXPECT_EQ(entry->IsWindowsEntry(), e.windows);
      EXPECT_EQ(entry->IsNtldrEntry(), e.ntldr);
      EXPECT_FALSE(entry->IsBootSectorEntry());
      EXPECT_TRUE(entry->HasDevice());
      // The key: the OS device's bytes as hivexget reads them, in hex, then
      // the system root.
      std::string key;
      // For entry A the key is 176 hex digits for the 88 device bytes, then "\Windows", 184
      // characters in all.
      if (*e.keyRoot != '\0') {
        const std::string device = Get(id, 0x21000001).out;
        for (const char byte : device) {
          char two[3];
          // The cast to uint8_t is needed where char is signed: 0xa1 would widen to ffffffa1, and
          // the buffer would keep "ff" in place of "a1".
          std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(byte));
          key += two;
        }
        key += e.keyRoot;
      }
      EXPECT_EQ(entry->GetKey(), key);
      qir::BootDeviceInfo info;
      // Set on purpose: index 3 names no device, and GetDevice has to clear the record instead of
      // leaving the caller's old fields in it.
      info.hasBiosDrive = true;
      entry->GetDevice(3, info);
      EXPECT_FALSE(info.AnySet());
      EXPECT_FALSE(entry->CreateDevice(3, true));
    }
    for (const auto& e : expected) EXPECT_EQ(seen[e.first], 1) << e.first;
    EXPECT_EQ(seen[BcdTest::kBootManager], 1);
    boost::shared_ptr<qir::nt_boot_entry> chosen = parser.GetDefaultEntry();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(Common::ToUtf8(chosen->GetName()), "Windows 10");
    ASSERT_TRUE(parser.GetBootManagerEntry());
    EXPECT_EQ(Common::ToUtf8(parser.GetBootManagerEntry()->GetName()), "Windows Boot Manager");
    // Upper-case names are not the lower-case object ids.
    Common::Guid guid;
    // This id is made of digits alone, so letter case plays no part and the lookup by GUID finds
    // it. IdsAndListItemsMatchExactly has the id with letters.
    ASSERT_TRUE(Common::Guid::FromString(guid, "11111111-1111-4111-8111-111111111111"));
    EXPECT_TRUE(qir::FindBcdEntryById(parser, guid));
  }
  // Looking wrote nothing.
  EXPECT_EQ(FileSha256(image_), before);
  // 2048 sectors are 1,048,576 bytes at offset 32.
  const std::string device = Get(kBcdA, 0x21000001).out;
  ASSERT_EQ(device.size(), 88u);
  // 1,048,576 is 0x100000, so in little-endian order the third byte is 0x10 and the others are 0.
  EXPECT_EQ(Bytes(device.begin() + 32, device.begin() + 40), (Bytes{0, 0, 0x10, 0, 0, 0, 0, 0}));
}

TEST_F(BcdOnFat, DevicesReadAsTheElementBytesSay) {
  Place("", BcdStoreObjects());
  std::unique_ptr<Opened> opened = Open(false, true);
  ASSERT_TRUE(opened->parser);
  Common::Guid disk = Common::Guid::FromBytes(kBcdDiskGuid);
  Common::Guid part = Common::Guid::FromBytes(kBcdPartGuid);
  // Index 0 reads element 0x21000001, the OS device, and index 1 reads 0x11000001. C has only the
  // second, so its index 0 gives an empty record and no kind.
  const struct {
    const char* id;
    uint32_t index;
    const char* fields;  // s signature, t start, n number, d disk id, p partition id
    uint64_t value;      // start or number
    // The flags are isBootDevice, mustLocate, isRamDiskOnFile and isLocatedRamDisk, in that order.
    // D's locate form has 192 bytes and is read through to the partition inside; E's has 191, one
    // too few, so it gives no fields and only says that the device must be located.
    qir::BcdDeviceKind kind;
  } cases[] = {
      {kBcdA, 0, "st", 2048, {}},
      {kBcdA, 1, "st", 2048, {}},
      {kBcdB, 0, "dp", 0, {}},
      {kBcdC, 1, "sn", 1, {}},
      {kBcdC, 0, "", 0, {}},
      {kBcdD, 1, "st", 2048, {false, false, true, false}},
      {kBcdD, 0, "sn", 3, {false, false, false, true}},
      {kBcdE, 1, "", 0, {false, true, false, false}},
      {kBcdE, 0, "", 0, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.index));
    std::unique_ptr<qir::vista_bmgr_entry_impl> entry = Entry(*opened->parser, c.id);
    ASSERT_TRUE(entry);
    qir::BootDeviceInfo info;
    entry->GetDevice(c.index, info);
    // Each field is checked in both directions: a letter in the string demands it, and a missing
    // letter demands that it is not set.
    const std::string f = c.fields;
    EXPECT_EQ(info.hasDiskSignature, f.find('s') != std::string::npos);
    if (info.hasDiskSignature) EXPECT_EQ(info.diskSignature, kBcdSignature);
    EXPECT_EQ(info.hasPartitionStart, f.find('t') != std::string::npos);
    if (info.hasPartitionStart) EXPECT_EQ(info.partitionStart, c.value);
    EXPECT_EQ(info.hasPartitionNumber, f.find('n') != std::string::npos);
    if (info.hasPartitionNumber) EXPECT_EQ(info.partitionNumber, c.value);
    EXPECT_EQ(info.hasDiskId, f.find('d') != std::string::npos);
    if (info.hasDiskId) EXPECT_EQ(info.diskId, disk);
    EXPECT_EQ(info.hasPartitionId, f.find('p') != std::string::npos);
    if (info.hasPartitionId) EXPECT_EQ(info.partitionId, part);
    EXPECT_FALSE(info.hasBiosDrive);
    qir::BcdDeviceKind kind;
    // Starts out wrong, so GetDeviceKind has to write the flag even for entry C, which has no
    // element at index 0.
    kind.isBootDevice = true;
    entry->GetDeviceKind(c.index, kind);
    EXPECT_EQ(kind.isBootDevice, c.kind.isBootDevice);
    EXPECT_EQ(kind.mustLocate, c.kind.mustLocate);
    EXPECT_EQ(kind.isRamDiskOnFile, c.kind.isRamDiskOnFile);
    EXPECT_EQ(kind.isLocatedRamDisk, c.kind.isLocatedRamDisk);
  }
}

// Makes an update from field letters; "" sets nothing. The GUIDs are swapped against the store,
// the partition's as disk id and the disk's as partition id, so an update of entry B changes both
// and a mix-up of the two would give the old bytes back.
qir::BootDeviceInfo DeviceRecord(const std::string& fields) {
  qir::BootDeviceInfo info;
  for (const char f : fields) {
    if (f == 'b') info.hasBiosDrive = true, info.biosDrive = 0x80;
    if (f == 's') info.hasDiskSignature = true, info.diskSignature = 0x11223344;
    if (f == 't') info.hasPartitionStart = true, info.partitionStart = 4096;
    if (f == 'n') info.hasPartitionNumber = true, info.partitionNumber = 2;
    if (f == 'd') info.hasDiskId = true, info.diskId = Common::Guid::FromBytes(kBcdPartGuid);
    if (f == 'p') info.hasPartitionId = true, info.partitionId = Common::Guid::FromBytes(kBcdDiskGuid);
  }
  return info;
}

TEST_F(BcdOnFat, RefusedDeviceUpdatesLeaveTheStoreAsItWas) {
  Place("", BcdStoreObjects());
  // Taken before the store is opened for writing, and compared after the parser is closed.
  const std::string before = Export();
  {
    std::unique_ptr<Opened> opened = Open(false, false);
    ASSERT_TRUE(opened->parser);
    // All cases run on one open parser, so a refusal that left something half written could also
    // spoil the ones after it. Type 6 finds its partition by start and refuses a number; type 2
    // finds it by number and refuses a start.
    const struct {
      const char* id;
      uint32_t index;
      const char* fields;
      uint32_t code;
    } cases[] = {
        {kBcdA, 3, "s", 0x390019},   // no such index
        {kBcdC, 0, "s", 0x390019},   // no OS device
        {kBcdE, 0, "s", 0x390030},   // boot device: no place for a partition
        {kBcdA, 0, "d", 0x390033},   // GPT fields for an MBR element
        {kBcdB, 0, "s", 0x390033},   // MBR fields for a GPT element
        {kBcdA, 0, "sb", 0x390032},  // BIOS drive on a partition device
        {kBcdA, 0, "n", 0x390032},
        {kBcdC, 1, "sb", 0x390032},
        {kBcdC, 1, "t", 0x390032},
        {kBcdD, 0, "sb", 0x390032},  // nested as well
        {kBcdD, 1, "b", 0x390032},
        {kBcdE, 1, "s", 0x390031},   // locate form too short to nest
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.id) + " " + c.fields);
      std::unique_ptr<qir::vista_bmgr_entry_impl> entry = Entry(*opened->parser, c.id);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->SetDevice(c.index, DeviceRecord(c.fields)).Code(), c.code);
    }
  }
  EXPECT_EQ(Export(), before);
}

TEST_F(BcdOnFat, DeviceUpdatesLandInTheElements) {
  Place("", BcdStoreObjects());
  {
    std::unique_ptr<Opened> opened = Open(false, false);
    ASSERT_TRUE(opened->parser);
    // D gets a signature alone, so its partition number has to survive. The empty record for A's
    // index 1 succeeds and changes nothing, which the bytes of 0x11000001 confirm below.
    const struct {
      const char* id;
      uint32_t index;
      const char* fields;
    } cases[] = {{kBcdA, 0, "st"}, {kBcdB, 1, "dp"}, {kBcdC, 1, "sn"}, {kBcdD, 0, "s"}, {kBcdA, 1, ""}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.id) + " " + c.fields);
      std::unique_ptr<qir::vista_bmgr_entry_impl> entry = Entry(*opened->parser, c.id);
      ASSERT_TRUE(entry);
      EXPECT_FALSE(entry->SetDevice(c.index, DeviceRecord(c.fields)).Failed());
    }
    // C has neither of these elements, so both are made new. The second argument picks the blank
    // layout: true for an MBR partition, false for a GPT one.
    std::unique_ptr<qir::vista_bmgr_entry_impl> fresh = Entry(*opened->parser, kBcdC);
    EXPECT_TRUE(fresh->CreateDevice(qir::kOsDevice, true));
    EXPECT_TRUE(fresh->CreateDevice(qir::kRamDiskDevice, false));
  }
  // The expected bytes are the old element with two fields replaced: the signature at byte 56 and,
  // at byte 32, the start in bytes, 4096 * 512 = 2,097,152. Anything else that changed would make
  // the comparison fail.
  Bytes a = BcdMbrStart2048();
  Common::PutLE32(&a[56], 0x11223344);
  Common::PutLE64(&a[32], 4096ull * 512);
  // Disk and partition GUID in swapped order, as DeviceRecord gives them.
  Bytes b = BcdTest::GptPartition(kBcdPartGuid, kBcdDiskGuid);
  Bytes c = BcdTest::MbrPartition(2, 0x11223344, 2);
  // The new signature lands in the nested element at 104, while partition number 3 and the outer
  // bytes stay.
  Bytes d = BcdTest::Nesting(8, 0, 192, 104, BcdTest::MbrPartition(2, 0x11223344, 3));
  // Compares whole elements, so the length counts too; an element that is missing comes back empty
  // and cannot match.
  const auto bytes = [&](const char* id, uint32_t element) {
    const std::string out = Get(id, element).out;
    return Bytes(out.begin(), out.end());
  };
  EXPECT_EQ(bytes(kBcdA, 0x21000001), a);
  EXPECT_EQ(bytes(kBcdA, 0x11000001), BcdMbrStart2048());
  EXPECT_EQ(bytes(kBcdB, 0x11000001), b);
  EXPECT_EQ(bytes(kBcdB, 0x21000001), BcdTest::GptPartition(kBcdDiskGuid, kBcdPartGuid));
  EXPECT_EQ(bytes(kBcdC, 0x11000001), c);
  EXPECT_EQ(bytes(kBcdD, 0x21000001), d);
  EXPECT_EQ(bytes(kBcdC, 0x21000001), BcdTest::MbrPartition(6, 0, 0));
  Bytes gptBlank = BcdTest::Device(6, 0, 88);
  EXPECT_EQ(bytes(kBcdC, 0x31000003), gptBlank);
  ExpectShellOpens();
}

TEST_F(BcdOnFat, BootManagerEditsShowInTheElements) {
  Place("EFI/Microsoft", BcdStoreObjects());
  std::unique_ptr<Opened> opened = Open(true, false);
  ASSERT_TRUE(opened->parser);
  qir::nt_boot_parser& parser = *opened->parser;
  // A missing value reads as "(none)", so the checks can tell a value that was removed from one
  // that is there but empty.
  const auto value = [&](uint32_t element, const char* name = "Element") {
    const TestSupport::RunResult run = Get(BcdTest::kBootManager, element, name);
    return run.status == 0 ? run.out : std::string("(none)");
  };
  // Built from counts because a literal with zero bytes in it would end at the first one: 5 gives
  // the byte 05 and seven zeros.
  const auto timeout = [](uint8_t seconds) { return std::string(1, static_cast<char>(seconds)) + std::string(7, '\0'); };
  std::unique_ptr<qir::vista_bmgr_entry_impl> b = Entry(parser, kBcdB);
  std::unique_ptr<qir::vista_bmgr_entry_impl> c = Entry(parser, kBcdC);
  ASSERT_TRUE(b && c);

  // Nothing kept yet: nothing to put back, nothing changed.
  EXPECT_FALSE(parser.RestoreDefault());
  EXPECT_FALSE(parser.RestoreTimeout());
  EXPECT_EQ(value(0x23000003, "QuorvelElement"), "(none)");
  EXPECT_EQ(value(0x25000004, "QuorvelElement"), "(none)");

  // The steps build on each other and must stay in this order. The default goes from A to B with A
  // kept, then to C with B kept, so A is lost; the restore gives B and removes the kept value. The
  // plain time-out of 7 leaves the kept 30 alone, which is why the restore after it gives 30 and
  // not 5.
  const struct {
    const char* what;
    std::function<bool()> edit;
    uint32_t element;
    // The expected "Element" value, followed by the expected "QuorvelElement" beside it.
    std::string element_;
    std::string saved;
  } steps[] = {
      {"default saving old", [&] { return parser.SetDefaultSavingOld(*b); }, 0x23000003,
       std::string(kBcdB) + "\n", std::string(kBcdA) + "\n"},
      {"again: only the one before is kept", [&] { return parser.SetDefaultSavingOld(*c); }, 0x23000003,
       std::string(kBcdC) + "\n", std::string(kBcdB) + "\n"},
      {"default put back", [&] { return parser.RestoreDefault(); }, 0x23000003, std::string(kBcdB) + "\n", "(none)"},
      {"plain default", [&] { return parser.SetDefault(*c); }, 0x23000003, std::string(kBcdC) + "\n", "(none)"},
      {"time-out saving old", [&] { return parser.SetTimeoutSavingOld(5); }, 0x25000004, timeout(5), timeout(30)},
      {"plain time-out", [&] { return parser.SetTimeout(7); }, 0x25000004, timeout(7), timeout(30)},
      {"time-out put back", [&] { return parser.RestoreTimeout(); }, 0x25000004, timeout(30), "(none)"},
      {"boot sequence made", [&] { return parser.SetBootSequence(*b); }, 0x24000002, std::string(kBcdB) + "\n\n",
       "(none)"},
      {"boot sequence replaced", [&] { return parser.SetBootSequence(*c); }, 0x24000002, std::string(kBcdC) + "\n\n",
       "(none)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Stops at the first failed edit, since later steps expect the state this one leaves.
    ASSERT_TRUE(s.edit());
    // The store on the volume shows the edit while the parser is still open.
    EXPECT_EQ(value(s.element), s.element_);
    EXPECT_EQ(value(s.element, "QuorvelElement"), s.saved);
  }
  // hivexget ends a list with an empty line.
  EXPECT_EQ(value(0x24000001), std::string(kBcdA) + "\n" + kBcdB + "\n" + kBcdC + "\n\n");
  ExpectShellOpens();
}

TEST_F(BcdOnFat, EditsOfAStoreWithoutTheirElementsAnswerFalse) {
  std::vector<BcdTest::Object> objects = BcdStoreObjects();
  // Leaves the boot manager a name only, with no default, display list or time-out. An edit has to
  // answer false instead of making the missing element.
  objects[0].elements = {{0x12000004, BcdTest::Sz("Windows Boot Manager")}};
  Place("", objects);
  const std::string before = Export();
  {
    std::unique_ptr<Opened> opened = Open(false, false);
    ASSERT_TRUE(opened->parser);
    std::unique_ptr<qir::vista_bmgr_entry_impl> a = Entry(*opened->parser, kBcdA);
    EXPECT_FALSE(opened->parser->SetDefault(*a));
    EXPECT_FALSE(opened->parser->SetTimeout(3));
    EXPECT_FALSE(opened->parser->GetDefaultEntry());
    boost::shared_ptr<qir::nt_boot_entry> shared(Entry(*opened->parser, kBcdA).release());
    // Without a display list to take the entry out of, the answer is kCreateFailed; the tests for
    // a locked store and for failed writes expect kDeleteFailed.
    EXPECT_EQ(opened->parser->DeleteEntry(shared).Code(), qir::BcdCodes::kCreateFailed);
  }
  // The object of entry A has to be there still: the delete may not remove it once the list edit
  // cannot be done.
  EXPECT_EQ(Export(), before);
}

TEST_F(BcdOnFat, EntriesAreMadeAndRemoved) {
  Place("", BcdStoreObjects());
  std::string made;
  {
    std::unique_ptr<Opened> opened = Open(false, false);
    ASSERT_TRUE(opened->parser);
    boost::shared_ptr<qir::nt_boot_entry> entry;
    ASSERT_FALSE(opened->parser->CreateEntry(u"Restored Windows", entry).Failed());
    ASSERT_TRUE(entry);
    made = Common::ToUtf8(static_cast<qir::vista_bmgr_entry_impl&>(*entry).GetKeyName());
    // 36 characters of a GUID and two braces. The version digit follows the brace, 8 digits, a
    // dash, 4 digits and a dash, so it stands at index 15.
    EXPECT_EQ(made.size(), 38u);
    EXPECT_EQ(made[15], '4');  // a random GUID
    EXPECT_EQ(Common::ToUtf8(entry->GetName()), "Restored Windows");
    // DeleteEntry wants a shared pointer. The handle stays alive after the delete, so only a new
    // walk can show that the object is gone.
    boost::shared_ptr<qir::nt_boot_entry> gone(Entry(*opened->parser, kBcdB).release());
    ASSERT_TRUE(gone);
    EXPECT_FALSE(opened->parser->DeleteEntry(gone).Failed());
    EXPECT_FALSE(Entry(*opened->parser, kBcdB));
  }
  // A new entry starts with a name, the system root \Windows, the path of winload.efi and two
  // blank devices; the caller points the devices somewhere afterwards with SetDevice.
  EXPECT_EQ(Get(made, 0x12000004).out, "Restored Windows\n");
  EXPECT_EQ(Get(made, 0x22000002).out, "\\Windows\n");
  EXPECT_EQ(Get(made, 0x12000002).out, "\\Windows\\system32\\winload.efi\n");
  const Bytes device = BcdTest::Device(6, 0, 88);
  const std::string blank(device.begin(), device.end());
  EXPECT_EQ(Get(made, 0x11000001).out, blank);
  EXPECT_EQ(Get(made, 0x21000001).out, blank);
  // Get looks below Elements, but the type lies in the Description key beside it. hivexget prints
  // the number in decimal: 0x10200003 is 270532611.
  const TestSupport::RunResult type =
      TestSupport::RunProgram({"hivexget", Pulled(), "\\Objects\\" + made + "\\Description", "Type"});
  EXPECT_EQ(type.out, std::to_string(0x10200003) + "\n");
  // B has left the middle of the list and the new entry stands at its end; A and C keep their
  // order.
  EXPECT_EQ(Get(BcdTest::kBootManager, 0x24000001).out, std::string(kBcdA) + "\n" + kBcdC + "\n" + made + "\n\n");
  // The default is left alone, and the removed object is gone whole.
  EXPECT_EQ(Get(BcdTest::kBootManager, 0x23000003).out, std::string(kBcdA) + "\n");
  // Searching the whole export covers the object's key and any list or default that might still
  // name it.
  EXPECT_EQ(Export().find(kBcdB), std::string::npos);
  ExpectShellOpens();
}

TEST_F(BcdOnFat, IdsAndListItemsMatchExactly) {
  // An id with letters, stored in upper case. The lookup writes its GUID in lower case and
  // compares exactly, so this object can be walked but not looked up.
  const char kUpper[] = "{AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA}";
  std::vector<BcdTest::Object> objects = BcdStoreObjects();
  // Position 2 is the display list of the boot manager, here with A at both ends.
  objects[0].elements[2].second = BcdTest::Msz({kBcdA, kBcdB, kBcdA});
  objects.push_back({kUpper, 0x10200003, {{0x12000004, BcdTest::Sz("Upper")}}});
  Place("", objects);
  {
    std::unique_ptr<Opened> opened = Open(false, false);
    ASSERT_TRUE(opened->parser);
    // The walk sees the object; a lookup by its GUID, in lower case, does not.
    EXPECT_TRUE(Entry(*opened->parser, kUpper));
    Common::Guid guid;
    ASSERT_TRUE(Common::Guid::FromString(guid, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
    EXPECT_FALSE(qir::FindBcdEntryById(*opened->parser, guid));
    // An item listed twice goes twice.
    boost::shared_ptr<qir::nt_boot_entry> a(Entry(*opened->parser, kBcdA).release());
    EXPECT_FALSE(opened->parser->DeleteEntry(a).Failed());
  }
  // Taking out just the first match would leave B and A; with both gone, only B remains.
  EXPECT_EQ(Get(BcdTest::kBootManager, 0x24000001).out, std::string(kBcdB) + "\n\n");
}

TEST_F(BcdOnFat, BadStoresAnswerEmptyAndStayAsTheyWere) {
  // The first store has no Objects key at all. The second has the keys, but numbers or a string
  // where strings or bytes are expected. Both are sound hives, so they open, and each read has to
  // check the value's type before using its data.
  const struct {
    const char* what;
    std::string reg;
  } cases[] = {
      {"no objects", "[\\Other]\n\"Element\"=dword:00000001\n\n"},
      {"numbers where bytes belong",
       BcdTest::RegText({{BcdTest::kBootManager, 0x10100002, {{0x23000003, BcdTest::Dword(7)}, {0x25000004, BcdTest::Dword(30)}}},
                         {kBcdA, 0x10200003,
                          {{0x12000004, BcdTest::Dword(1)},
                           {0x22000002, BcdTest::Sz("\\Windows")},
                           {0x21000001, BcdTest::Dword(5)},
                           {0x11000001, BcdTest::Sz("device")}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(TestSupport::RunProgram({"rm", "-f", image_}).status, 0);
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    PlaceText("", c.reg);
    const std::string before = FileSha256(image_);
    {
      std::unique_ptr<Opened> opened = Open(false, true);
      ASSERT_TRUE(opened->parser);
      qir::nt_boot_parser& parser = *opened->parser;
      EXPECT_FALSE(parser.GetDefaultEntry());
      std::unique_ptr<qir::vista_bmgr_entry_impl> entry = Entry(parser, kBcdA);
      // Only the second store has an object for A; the first has nothing to walk and is checked
      // through the parser alone.
      if (entry) {
        EXPECT_EQ(entry->GetName(), u"");
        EXPECT_EQ(entry->GetKey(), "");
        EXPECT_FALSE(entry->HasDevice());
        qir::BootDeviceInfo info;
        entry->GetDevice(qir::kOsDevice, info);
        EXPECT_FALSE(info.AnySet());
        // The element exists but holds a number, so the update is refused with kBadDevice, as for
        // a device it cannot parse.
        EXPECT_EQ(entry->SetDevice(qir::kOsDevice, DeviceRecord("s")).Code(), qir::BcdDeviceCodes::kBadDevice);
        EXPECT_FALSE(entry->IsWindowsEntry());
      }
      // The time-out holds no bytes to rewrite; a read-only store takes no edit.
      EXPECT_FALSE(parser.SetTimeout(4));
      boost::shared_ptr<qir::nt_boot_entry> made;
      EXPECT_EQ(parser.CreateEntry(u"x", made).Code(), qir::BcdCodes::kCreateFailed);
    }
    EXPECT_EQ(FileSha256(image_), before);
  }
}

// An NTFS volume of mkntfs's, mounted through the probe, which picks the
// NTFS row once that driver is installed.
struct BcdNtfsVolume : FatTree::Mounted {
  // The comma runs InstallNTFSDriver first and then passes the image on. The base class mounts in
  // its constructor, so a call in the body of this one would come too late for the probe.
  explicit BcdNtfsVolume(const std::string& image) : FatTree::Mounted((ntfs::InstallNTFSDriver(), image), 512, true) {}
};

// A BIOS root on NTFS, as Windows sets up its system partition: the store
// ntfscp put there is edited through the NTFS driver, grows by a new
// object, and ntfscat then gives a store hivexget reads the edits from,
// on a volume ntfsfix finds clean.
TEST(BcdOnNtfs, EditsLandAsNtfscatReadsThem) {
  TestSupport::TempDir dir("corvane-bcd-ntfs");
  const std::string image = dir / "ntfs.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkntfs", "-F", "-Q", image}).status, 0);
  {
    // The folder is made through our driver because ntfscp only copies files. The scope unmounts
    // the volume before ntfscp opens the same image.
    BcdNtfsVolume volume(image);
    ASSERT_NE(volume.Root(), nullptr);
    volume.Root()->CreateDirectory(u"Boot", nullptr);
    ASSERT_FALSE(volume.Root()->TakeError().Failed());
  }
  const std::string hive = dir / "BCD";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  HiveTest::Merge(hive, BcdTest::RegText(BcdStoreObjects()), dir);
  std::ofstream(dir / "bootmgr") << "loader";
  // The manager's file goes in as well, since OpenBcdParser refuses a store without it.
  for (const auto& put : {std::make_pair(dir / "bootmgr", std::string("bootmgr")), std::make_pair(hive, std::string("Boot/BCD"))}) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscp", "-f", image, put.first, put.second});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Declared outside the scope, because the id of the new entry is needed after the volume is
  // unmounted.
  std::string made;
  {
    BcdNtfsVolume volume(image);
    ASSERT_NE(volume.Root(), nullptr);
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(volume.Root(), qir::kBcdBios, false);
    ASSERT_TRUE(parser);
    EXPECT_TRUE(parser->SetTimeoutSavingOld(9));
    boost::shared_ptr<qir::nt_boot_entry> entry;
    ASSERT_FALSE(parser->CreateEntry(u"On NTFS", entry).Failed());
    made = Common::ToUtf8(static_cast<qir::vista_bmgr_entry_impl&>(*entry).GetKeyName());
    // The new entry's device is a blank GPT one, so it takes a disk id and a partition id; an MBR
    // element would refuse this record with 0x390033.
    EXPECT_FALSE(entry->SetDevice(qir::kOsDevice, DeviceRecord("dp")).Failed());
  }
  const TestSupport::RunResult pulled = TestSupport::RunProgram({"ntfscat", image, "Boot/BCD"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const std::string copy = dir / "pulled";
  // ntfscat writes the store to its output. Building the file from the full length keeps the zero
  // bytes that a C string would lose.
  HiveTest::WriteFile(copy, HiveTest::Bytes(pulled.out.begin(), pulled.out.end()));
  const auto get = [&](const std::string& object, const std::string& element, const std::string& value) {
    return TestSupport::RunProgram({"hivexget", copy, "\\Objects\\" + object + "\\Elements\\" + element, value}).out;
  };
  // The time-out is 9 now, and the 30 it replaced, 0x1e, is kept beside it.
  EXPECT_EQ(get(BcdTest::kBootManager, "25000004", "Element"), std::string(1, '\x09') + std::string(7, '\0'));
  EXPECT_EQ(get(BcdTest::kBootManager, "25000004", "QuorvelElement"), std::string(1, '\x1e') + std::string(7, '\0'));
  EXPECT_EQ(get(made, "12000004", "Element"), "On NTFS\n");
  Bytes device = BcdTest::GptPartition(kBcdPartGuid, kBcdDiskGuid);
  EXPECT_EQ(get(made, "21000001", "Element"), std::string(device.begin(), device.end()));
  // An empty verdict means that ntfsfix found nothing to report, so the growth of the store left
  // the volume's own records in order.
  EXPECT_EQ(NtfsTest::NtfsfixVerdict(image), "");
}

TEST(BcdWriteBack, AnEditWhoseWriteBackFailsSaysSo) {
  TestSupport::TempDir dir("corvane-bcd-full");
  const std::string hive = dir / "BCD";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  HiveTest::Merge(hive, BcdTest::RegText(BcdStoreObjects()), dir);
  const std::string before = FileSha256(hive);
  // Each edit answers true for success, and here none may. Where an edit returns an error, the
  // case checks its code as well.
  const struct {
    const char* what;
    std::function<bool(qir::nt_boot_parser&, qir::nt_boot_entry&)> edit;
  } cases[] = {
      {"default", [](qir::nt_boot_parser& p, qir::nt_boot_entry& e) { return p.SetDefault(e); }},
      {"default saving old", [](qir::nt_boot_parser& p, qir::nt_boot_entry& e) { return p.SetDefaultSavingOld(e); }},
      {"time-out", [](qir::nt_boot_parser& p, qir::nt_boot_entry&) { return p.SetTimeout(9); }},
      {"time-out saving old", [](qir::nt_boot_parser& p, qir::nt_boot_entry&) { return p.SetTimeoutSavingOld(9); }},
      {"boot sequence", [](qir::nt_boot_parser& p, qir::nt_boot_entry& e) { return p.SetBootSequence(e); }},
      {"create", [](qir::nt_boot_parser& p, qir::nt_boot_entry&) {
         boost::shared_ptr<qir::nt_boot_entry> made;
         const Common::Error e = p.CreateEntry(u"x", made);
         EXPECT_EQ(e.Code(), qir::BcdCodes::kCreateFailed);
         // Counts as success if either the error is missing or an entry was handed out, so a
         // failed create must leave the handle empty.
         return !e.Failed() || made;
       }},
      {"delete", [&](qir::nt_boot_parser& p, qir::nt_boot_entry&) {
         // The default entry is A, so this deletes an object that really exists and that the
         // display list names.
         boost::shared_ptr<qir::nt_boot_entry> gone(p.GetDefaultEntry());
         const Common::Error e = p.DeleteEntry(gone);
         EXPECT_EQ(e.Code(), qir::BcdCodes::kDeleteFailed);
         return !e.Failed();
       }},
      {"device", [](qir::nt_boot_parser&, qir::nt_boot_entry& e) {
         const Common::Error error = e.SetDevice(0, DeviceRecord("s"));
         EXPECT_EQ(error.Code(), qir::BcdDeviceCodes::kBadDevice);
         return !error.Failed();
       }},
      {"new device", [](qir::nt_boot_parser&, qir::nt_boot_entry& e) { return e.CreateDevice(2, true); }},
      {"application type", [](qir::nt_boot_parser&, qir::nt_boot_entry& e) { return e.SetApplicationType(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HiveTest::SevereTraces traces;
    // Every write fails, as on a volume that went away.
    HiveTest::HostDirectory directory(dir.Path(), nullptr, 0);
    // Opening only reads, so it succeeds on a directory whose writes fail; the failure comes when
    // the edit is written back.
    std::unique_ptr<Fdisk::RegKey> root = RawRegKey::Open(&directory, u"BCD", false);
    ASSERT_TRUE(root);
    // The parser takes over the root key. Each case opens the file anew, so changes that an
    // earlier case left in memory are gone.
    qir::vista_bmgr_parser_raw parser(nullptr, std::move(root));
    std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
    std::unique_ptr<qir::nt_boot_entry> entry;
    // Ends at entry A, which has a name, a path and both devices, so the edits have something to
    // work on and get as far as the write.
    for (; entries->IsValid(); entries->Next()) {
      entry.reset(entries->CreateEntry());
      if (Common::ToUtf8(static_cast<qir::vista_bmgr_entry_impl&>(*entry).GetKeyName()) == kBcdA) break;
    }
    ASSERT_TRUE(entry);
    EXPECT_FALSE(c.edit(parser, *entry));
  }
  // Checked once, after all the cases: not one of them may have changed a byte of the file.
  EXPECT_EQ(FileSha256(hive), before);
}

}  // namespace
