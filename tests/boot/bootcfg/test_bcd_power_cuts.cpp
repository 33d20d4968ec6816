// Power cuts over every BCD edit, on a device that caches writes until a
// flush: at every cut, and for every subset of the writes between two
// flushes, hivexml and our handles read each key and value of the store as
// it was or as the edit left it; an edit answers success only once its
// writes are behind a flush, and false when no flush succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/registry/hive_power_cuts.h"

namespace {

const char kCutLoader[] = "{11111111-1111-4111-8111-111111111111}";
const char kCutOther[] = "{22222222-2222-4222-8222-222222222222}";

// Walks the entries from the start and hands the matching one to the caller, or null when there is
// none. The unchecked cast rests on the BCD parser making vista_bmgr_entry_impl entries.
std::unique_ptr<qir::nt_boot_entry> FindCutEntry(qir::nt_boot_parser& parser, const std::string& id) {
  std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
  for (; entries && entries->IsValid(); entries->Next()) {
    std::unique_ptr<qir::nt_boot_entry> entry(entries->CreateEntry());
    if (Common::ToUtf8(static_cast<qir::vista_bmgr_entry_impl&>(*entry).GetKeyName()) == id) return entry;
  }
  return nullptr;
}

TEST(BcdPowerCuts, EveryStateReadsEachElementOldOrNew) {
  using Edit = std::function<bool(qir::nt_boot_parser&)>;
  // Looks the entry up anew in each parser the edit runs on, since every run opens the store
  // afresh; a missing entry counts as a failed edit.
  const auto onEntry = [](const char* id, std::function<bool(qir::nt_boot_parser&, qir::nt_boot_entry&)> edit) {
    return [id, edit](qir::nt_boot_parser& parser) {
      std::unique_ptr<qir::nt_boot_entry> entry = FindCutEntry(parser, id);
      return entry && edit(parser, *entry);
    };
  };
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"default saving the old one",
       onEntry(kCutOther, [](qir::nt_boot_parser& p, qir::nt_boot_entry& e) { return p.SetDefaultSavingOld(e); })},
      {"default put back", [](qir::nt_boot_parser& p) { return p.RestoreDefault(); }},
      {"time-out saving the old one", [](qir::nt_boot_parser& p) { return p.SetTimeoutSavingOld(3); }},
      {"boot sequence",
       onEntry(kCutOther, [](qir::nt_boot_parser& p, qir::nt_boot_entry& e) { return p.SetBootSequence(e); })},
      {"new entry",
       [](qir::nt_boot_parser& p) {
         boost::shared_ptr<qir::nt_boot_entry> made;
         return !p.CreateEntry(u"Restored", made).Failed();
       }},
      {"entry removed",
       [](qir::nt_boot_parser& p) {
         // DeleteEntry takes a shared pointer, so the found entry is released into one.
         boost::shared_ptr<qir::nt_boot_entry> gone(FindCutEntry(p, kCutOther).release());
         return !p.DeleteEntry(gone).Failed();
       }},
      {"device pointed elsewhere", onEntry(kCutLoader, [](qir::nt_boot_parser&, qir::nt_boot_entry& e) {
         // The element holds signature 0x01020304 and start 2048. Both fields change, so a value
         // that mixed old and new bytes would equal neither state.
         qir::BootDeviceInfo info;
         info.hasDiskSignature = true;
         info.diskSignature = 0x99887766;
         info.hasPartitionStart = true;
         info.partitionStart = 63;
         return !e.SetDevice(qir::kOsDevice, info).Failed();
       })},
      {"fresh device", onEntry(kCutOther, [](qir::nt_boot_parser&, qir::nt_boot_entry& e) {
         // The store gives this entry no device at all, so the edit adds an element instead of
         // rewriting one.
         return e.CreateDevice(qir::kRamDiskDevice, false);
       })},
      {"loader type", onEntry(kCutLoader, [](qir::nt_boot_parser&, qir::nt_boot_entry& e) {
         return e.SetApplicationType(qir::kUefiApplication);
       })},
  };
  TestSupport::TempDir dir("corvane-bcd-cuts");
  const std::string base = dir / "base";
  HiveTest::WriteFile(base, HiveTest::SmallestHive(3));
  // The loader has one device and the other entry none. Both are in the display list, so removing
  // kCutOther concerns the list as well as the object.
  const std::vector<BcdTest::Object> objects = {
      {BcdTest::kBootManager, 0x10100002,
       {{0x23000003, BcdTest::Sz(kCutLoader)},
        {0x24000001, BcdTest::Msz({kCutLoader, kCutOther})},
        {0x25000004, BcdTest::Bnr({30, 0, 0, 0, 0, 0, 0, 0})}}},
      {kCutLoader, 0x10200003,
       {{0x12000004, BcdTest::Sz("Windows")},
        {0x12000002, BcdTest::Sz("\\Windows\\system32\\winload.exe")},
        {0x22000002, BcdTest::Sz("\\Windows")},
        {0x21000001, BcdTest::Bnr(BcdTest::MbrPartition(6, 0x01020304, 2048))}}},
      {kCutOther, 0x10200003,
       {{0x12000004, BcdTest::Sz("Other")}, {0x12000002, BcdTest::Sz("\\Windows\\system32\\winload.exe")}}},
  };
  std::string text = BcdTest::RegText(objects);
  // A default kept from an earlier edit, for the one that puts it back.
  text += std::string("[\\Objects\\") + BcdTest::kBootManager + "\\Elements\\23000003]\n\"QuorvelElement\"=" +
          BcdTest::Sz(kCutOther) + "\n\n";
  // The text names the 23000003 key twice, so the merge leaves the current default and the kept
  // one as two values of a single key.
  HiveTest::Merge(base, text, dir);
  // Read once, so that each case starts from these same bytes.
  const HiveTest::Bytes hive = HiveTest::ReadFile(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback opens the store on the directory it is given, makes one edit and answers an
    // empty string for success. Parser and root key are gone when it returns, so nothing stays
    // open between two runs.
    HiveTest::ExpectCutsReadOldOrNew(c.name, hive, "BCD", dir.Path(), "cd \\Objects\nls\n", [&](rio_dir& directory) {
      std::unique_ptr<Fdisk::RegKey> root = RawRegKey::Open(&directory, u"BCD", false);
      if (!root) return std::string("the open failed");
      qir::vista_bmgr_parser_raw parser(nullptr, std::move(root));
      return std::string(c.edit(parser) ? "" : "the edit failed");
    });
  }
}

}  // namespace
