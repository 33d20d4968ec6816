// Variables through the offline efivars store, and the Boot#### listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/efi_variable.h"
#include "boot/uefi/uefi_errors.h"
#include "tests/boot/uefi/uefi_machine.h"

namespace {

using UefiTest::Bytes;
using UefiTest::Machine;

// Counts the raw_var reads that reach the store.
class CountingDirectory : public Uefi::OfflineVarsDirectory {
 public:
  using Uefi::OfflineVarsDirectory::OfflineVarsDirectory;
  Common::Error ReadRawVar(const std::string& dirName, uint8_t* buffer, uint32_t capacity, uint32_t& got) override {
    ++reads;
    return Uefi::OfflineVarsDirectory::ReadRawVar(dirName, buffer, capacity, got);
  }
  int reads = 0;
};

TEST(EfiVariable, ReadWriteCreateDelete) {
  Machine machine;
  machine.Put("Test", {1, 2, 3});
  CountingDirectory counting(machine.Vars());
  Uefi::ResetEfivarsDirectory(&counting);

  // Read twice, one read of raw_var.
  auto variable = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"Test", 0);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_FALSE(variable->GetData(data, size).Failed());
  ASSERT_FALSE(variable->GetData(data, size).Failed());
  EXPECT_EQ(Bytes(data, data + size), (Bytes{1, 2, 3}));
  EXPECT_EQ(counting.reads, 1);

  // A fresh Write: nothing opened.
  auto fresh = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"Fresh", 7);
  EXPECT_EQ(fresh->Write().Code(), Uefi::kErrNotRead);
  EXPECT_FALSE(machine.Has("Fresh"));

  // new_var: name, vendor, attributes, size, data; status zero.
  const Bytes payload = {9, 8, 7, 6};
  ASSERT_FALSE(fresh->SetData(payload.data(), 4).Failed());
  EXPECT_EQ(machine.Raw("Fresh"), Machine::Record("Fresh", payload, 7));

  // Changing keeps the attributes the store reported; deleting removes it.
  machine.Put("Keep", {5});
  machine.PutRaw("Keep", Machine::Record("Keep", {5}, 0x27));
  auto keep = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"Keep", 7);
  EXPECT_TRUE(keep->Exists());
  ASSERT_FALSE(keep->SetData(payload.data(), 4).Failed());
  EXPECT_EQ(machine.Raw("Keep"), Machine::Record("Keep", payload, 0x27));
  ASSERT_FALSE(keep->Delete().Failed());
  EXPECT_FALSE(machine.Has("Keep"));

  // Set without a read first: the stored record's name and attributes stay.
  machine.PutRaw("Unread", Machine::Record("Unread", {5}, 0x27));
  auto unread = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"Unread", 7);
  ASSERT_FALSE(unread->SetData(payload.data(), 4).Failed());
  EXPECT_EQ(machine.Raw("Unread"), Machine::Record("Unread", payload, 0x27));
  Uefi::ResetEfivarsDirectory();
}

TEST(EfiVariable, BadRecordsAsTable) {
  Machine machine;
  Bytes big = Machine::Record("Big", {});
  big[1040] = 0x01;
  big[1041] = 0x04;  // DataSize 1025
  struct Case {
    const char* name;
    std::function<void()> make;
    uint32_t code;
    bool exists;
  } cases[] = {
      {"32-bit record of 2076 bytes", [&] { machine.PutRaw("V", Bytes(2076, 0)); }, Uefi::kErrRecordSize, true},
      {"a byte too long", [&] { machine.PutRaw("V", Bytes(2085, 0)); }, Uefi::kErrRecordSize, true},
      {"DataSize 1025", [&] { machine.PutRaw("V", big); }, Uefi::kErrRecordSize, true},
      {"no folder", [] {}, Uefi::kErrNotFound, false},
      {"folder without raw_var", [&] { mkdir((machine.Vars() + "/V-" + UefiTest::kGlobal).c_str(), 0755); },
       Uefi::kErrOpenFile, true},
      {"raw_var a directory", [&] {
         mkdir((machine.Vars() + "/V-" + UefiTest::kGlobal).c_str(), 0755);
         mkdir((machine.Vars() + "/V-" + UefiTest::kGlobal + "/raw_var").c_str(), 0755);
       }, Uefi::kErrNotFound, false},
      {"a plain file for a folder", [&] {
         std::ofstream(machine.Vars() + "/V-" + UefiTest::kGlobal) << "x";
       }, Uefi::kErrNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine.Vars() + "/V-" + UefiTest::kGlobal);
    c.make();
    auto variable = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"V", 7);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(variable->GetData(data, size).Code(), c.code);
    EXPECT_EQ(variable->Exists(), c.exists);
  }
  std::filesystem::remove_all(machine.Vars() + "/V-" + UefiTest::kGlobal);

  // Over the record's limits: refused, nothing written.
  const Bytes tooMuch(1025, 1);
  auto variable = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"V", 7);
  EXPECT_EQ(variable->SetData(tooMuch.data(), 1025).Code(), Uefi::kErrRecordSize);
  auto longName = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, std::u16string(512, u'n'), 7);
  EXPECT_EQ(longName->SetData(tooMuch.data(), 1).Code(), Uefi::kErrRecordSize);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.Vars()), {}), 0);

  // The store takes a record only for the variable it names, and only of
  // a record's size, as the kernel does.
  machine.Put("Mine", {1});
  Uefi::OfflineVarsDirectory store(machine.Vars());
  const Bytes other = Machine::Record("Other", {2});
  uint32_t written = 0;
  const std::string mine = std::string("Mine-") + UefiTest::kGlobal;
  EXPECT_TRUE(store.WriteRecord(mine, "raw_var", other.data(), 2084, written).Failed());
  EXPECT_TRUE(store.WriteRecord(mine, "raw_var", other.data(), 2076, written).Failed());
  EXPECT_TRUE(store.WriteRecord("", "del_var", other.data(), 2084, written).Failed());  // no such variable
  EXPECT_EQ(machine.Raw("Mine"), Machine::Record("Mine", {1}));
  EXPECT_FALSE(machine.Has("Other"));

  // No efivars directory at all.
  std::filesystem::remove_all(machine.Vars());
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  auto unread = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"V", 7);
  EXPECT_EQ(unread->GetData(data, size).Code(), Uefi::kErrVarsDirectory);
}

TEST(BootEntriesEnumerator, ListsTheBootNumbers) {
  Machine machine;
  machine.Put("BootOrder", {1, 0});
  machine.Put("BootNext", {1, 0});
  machine.Put("BootCurrent", {1, 0});
  machine.Put("Boot0001", {});
  machine.Put("Boot000a", {});
  machine.Put("Boot0000", {});
  // Boot00001 is entry 0 again; BootXYZW and boot0003 are not listed;
  // a plain file is skipped.
  mkdir((machine.Vars() + "/Boot00001-" + UefiTest::kGlobal).c_str(), 0755);
  machine.Put("BootXYZW", {});
  machine.Put("boot0003", {});
  std::ofstream(machine.Vars() + "/Boot0002") << "x";
  boost::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  ASSERT_FALSE(Uefi::BootEntriesEnumerator::Create(enumerator).Failed());
  std::vector<uint16_t> numbers;
  for (const auto& entry : *enumerator) numbers.push_back(entry->GetNumber());
  EXPECT_EQ(numbers, (std::vector<uint16_t>{0, 0, 1, 10}));

  boost::shared_ptr<Uefi::BootEntry> fresh;
  ASSERT_FALSE(enumerator->CreateNewEntry(fresh).Failed());
  EXPECT_EQ(fresh->GetNumber(), 2);

  // Without the efivars directory nothing is listed.
  std::filesystem::remove_all(machine.Vars());
  EXPECT_EQ(Uefi::BootEntriesEnumerator::Create(enumerator).Code(), Uefi::kErrVarsDirectory);
  EXPECT_EQ(enumerator->CreateNewEntry(fresh).Code(), Uefi::kErrNoFreeNumber);
}

TEST(BootEntriesEnumerator, SmallestFreeNumber) {
  struct Case {
    std::vector<uint16_t> used;
    uint16_t expected;
  } cases[] = {{{0, 1, 3}, 2}, {{}, 0}, {{5, 1}, 0}, {{0, 0, 1}, 2}};
  for (const Case& c : cases) {
    uint16_t number = 0xFFFF;
    ASSERT_TRUE(Uefi::SmallestFreeNumber(c.used, number));
    EXPECT_EQ(number, c.expected);
  }
  std::vector<uint16_t> all(0x10000);
  for (uint32_t i = 0; i < 0x10000; ++i) all[i] = static_cast<uint16_t>(i);
  uint16_t number = 0;
  EXPECT_FALSE(Uefi::SmallestFreeNumber(all, number));
}

}  // namespace
