// Boot entries, BootOrder, BootNext and matching over offline stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "boot/uefi/load_option_matching.h"
#include "boot/uefi/uefi_errors.h"
#include "tests/boot/uefi/uefi_machine.h"

namespace {

using UefiTest::Bytes;
using UefiTest::Machine;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A Boot#### laid out by hand: a GPT node of partition `number` (GUID bytes
// all `guidByte`), the file path, an end node, then `optional`.
Bytes EntryBytes(const std::string& description, uint8_t number, uint8_t guidByte, const std::string& path,
                 const Bytes& optional = {}) {
  Bytes nodes(42, 0);
  nodes[0] = 4, nodes[1] = 1, nodes[2] = 42;
  nodes[4] = number;
  nodes[9] = 0x08;
  nodes[17] = 0x10;
  for (int i = 0; i < 16; ++i) nodes[24 + i] = guidByte;
  nodes[40] = 2, nodes[41] = 2;
  nodes.insert(nodes.end(), {4, 4});
  Put16(nodes, static_cast<uint16_t>(2 * path.size() + 6));
  for (char c : path) nodes.insert(nodes.end(), {static_cast<uint8_t>(c), 0});
  nodes.insert(nodes.end(), {0, 0, 0x7F, 0xFF, 4, 0});
  Bytes b = {1, 0, 0, 0};
  Put16(b, static_cast<uint16_t>(nodes.size()));
  for (char c : description) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), nodes.begin(), nodes.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

boost::shared_ptr<Uefi::BootEntry> Entry(uint16_t number) {
  boost::shared_ptr<Uefi::BootEntry> entry;
  Uefi::BootEntry::Create(number, entry);
  return entry;
}

TEST(BootEntry, NameFormsLoadAndSave) {
  Machine machine;
  // Entry 10 exists only as Boot000a: found there and written back there.
  machine.Put("Boot000a", EntryBytes("low", 1, 0x11, "\\a.efi", {0x41, 0x42}));
  auto ten = Entry(10);
  std::vector<uint8_t> optional;
  ASSERT_FALSE(ten->GetOptionalData(optional).Failed());
  EXPECT_EQ(optional, (Bytes{0x41, 0x42}));
  boost::shared_ptr<Uefi::LoadOptions> option;
  ASSERT_FALSE(ten->GetLoadOptions(option).Failed());
  option->SetDescription(u"changed");
  ASSERT_FALSE(ten->Save().Failed());
  EXPECT_FALSE(machine.Has("Boot000A"));
  EXPECT_EQ(machine.Data("Boot000a"), EntryBytes("changed", 1, 0x11, "\\a.efi", {0x41, 0x42}));
  EXPECT_TRUE(ten->GetCaseVariants().empty());

  // A new entry 11: both forms missing; Save makes Boot000B, attributes 7.
  auto eleven = Entry(11);
  EXPECT_EQ(eleven->GetOptionalData(optional).Code(), Uefi::kErrNotFound);
  EXPECT_FALSE(eleven->Exists());
  ASSERT_FALSE(eleven->GetLoadOptions(option).Failed());
  option->SetDescription(u"new");
  option->SetPartitionGuid(std::vector<uint8_t>(16, 0x22).data());
  option->SetPartitionNumber(2);
  option->SetPartitionStart(2048);
  option->SetPartitionSize(4096);
  option->SetFilePath(u"\\b.efi");
  ASSERT_FALSE(eleven->Save().Failed());
  EXPECT_EQ(machine.Data("Boot000B"), EntryBytes("new", 2, 0x22, "\\b.efi"));
  EXPECT_EQ(machine.Attributes("Boot000B"), 7u);

  // Both Boot000C and Boot000c: the upper one gives the lower as variant.
  machine.Put("Boot000C", EntryBytes("up", 1, 1, "\\c"));
  machine.Put("Boot000c", EntryBytes("down", 1, 1, "\\c"));
  auto twelve = Entry(12);
  const auto variants = twelve->GetCaseVariants();
  ASSERT_EQ(variants.size(), 1u);
  ASSERT_FALSE(variants.front()->GetLoadOptions(option).Failed());
  std::u16string text;
  option->GetDescription(text);
  EXPECT_EQ(text, u"down");

  // CopyTo changes nothing stored until the target's Save; an incomplete
  // option is refused with its reason.
  auto thirteen = Entry(13);
  ASSERT_FALSE(ten->CopyTo(thirteen).Failed());
  EXPECT_FALSE(machine.Has("Boot000D"));
  ASSERT_FALSE(thirteen->Save().Failed());
  EXPECT_EQ(machine.Data("Boot000D"), machine.Data("Boot000a"));
  auto blank = Entry(14);
  const Common::Error refused = blank->Save();
  EXPECT_EQ(refused.Code(), Uefi::kErrIncomplete);
  EXPECT_EQ(refused.Reason().Code(), Uefi::kErrIncomplete);
  EXPECT_FALSE(machine.Has("Boot000E"));
  EXPECT_EQ(Entry(15)->CopyTo(thirteen).Code(), Uefi::kErrCopyEntry);

  // Data that ends at the path list: no optional data, none appended.
  machine.Put("Boot0010", EntryBytes("bare", 1, 1, "\\d"));
  auto sixteen = Entry(16);
  ASSERT_FALSE(sixteen->GetOptionalData(optional).Failed());
  EXPECT_TRUE(optional.empty());
  ASSERT_FALSE(sixteen->GetLoadOptions(option).Failed());
  option->SetFilePath(u"\\e");
  ASSERT_FALSE(sixteen->Save().Failed());
  EXPECT_EQ(machine.Data("Boot0010"), EntryBytes("bare", 1, 1, "\\e"));
}

TEST(BootOrder, ReadInsertRemoveErase) {
  Machine machine;
  // The odd byte is dropped.
  machine.Put("BootOrder", {1, 0, 3, 0, 5});
  for (const char* name : {"Boot0001", "Boot0003", "Boot0004"}) machine.Put(name, EntryBytes(name, 1, 1, "\\x"));
  boost::shared_ptr<Uefi::BootOrder> order;
  ASSERT_FALSE(Uefi::BootOrder::Create(order).Failed());
  std::vector<uint16_t> numbers;
  for (const auto& e : *order) numbers.push_back(e->GetNumber());
  EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 3}));

  // Erase alone writes nothing.
  order->Erase(order->begin());
  EXPECT_EQ(machine.Data("BootOrder"), (Bytes{1, 0, 3, 0, 5}));

  // Insert at the front of a number already listed: it moves, once.
  ASSERT_FALSE(Uefi::BootOrder::Create(order).Failed());
  ASSERT_FALSE(order->Insert(order->begin(), Entry(3)).Failed());
  EXPECT_EQ(machine.Data("BootOrder"), Order({3, 1}));
  ASSERT_FALSE(order->Insert(order->end(), Entry(4)).Failed());
  EXPECT_EQ(machine.Data("BootOrder"), Order({3, 1, 4}));

  // Remove takes every element of the number; the variable stays.
  machine.Put("BootOrder", Order({4, 1, 4}));
  ASSERT_FALSE(Uefi::BootOrder::Create(order).Failed());
  ASSERT_FALSE(order->Remove(Entry(4)).Failed());
  EXPECT_EQ(machine.Data("BootOrder"), Order({1}));
  EXPECT_TRUE(machine.Has("Boot0004"));

  // No BootOrder: an empty list, and Insert creates it with attributes 7.
  std::filesystem::remove_all(machine.Vars() + "/BootOrder-" + UefiTest::kGlobal);
  ASSERT_FALSE(Uefi::BootOrder::Create(order).Failed());
  EXPECT_EQ(order->begin(), order->end());
  ASSERT_FALSE(order->Insert(order->begin(), Entry(4)).Failed());
  EXPECT_EQ(machine.Data("BootOrder"), Order({4}));
  EXPECT_EQ(machine.Attributes("BootOrder"), 7u);
}

TEST(BootOrder, NewNumbersAndRewriteKeepOthersBytes) {
  Machine machine;
  // Boot0000 exists outside BootOrder: a new entry must not take 0.
  machine.Put("BootOrder", Order({1, 3}));
  const Bytes foreign = [] {
    // Another program's entry: a second instance and a node with a tail.
    Bytes b = EntryBytes("other", 1, 0x33, "\\o");
    return b;
  }();
  Bytes twoInstances = {1, 0, 0, 0, 0, 0, 'T', 0, 0, 0};
  const Bytes path = {1, 1, 8, 0, 1, 2, 0, 0, 0x7F, 0x01, 4, 0, 4, 4, 8, 0, 'z', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  twoInstances[4] = static_cast<uint8_t>(path.size());
  twoInstances.insert(twoInstances.end(), path.begin(), path.end());
  machine.Put("Boot0000", twoInstances);
  machine.Put("Boot0001", EntryBytes("one", 1, 1, "\\1"));
  machine.Put("Boot0003", foreign);
  boost::shared_ptr<Uefi::BootOrder> order;
  ASSERT_FALSE(Uefi::BootOrder::Create(order).Failed());
  boost::shared_ptr<Uefi::BootEntry> fresh;
  ASSERT_FALSE(order->CreateNewEntry(fresh).Failed());
  EXPECT_EQ(fresh->GetNumber(), 2);

  boost::shared_ptr<Uefi::LoadOptions> option;
  ASSERT_FALSE(fresh->GetLoadOptions(option).Failed());
  option->SetDescription(u"fresh");
  option->SetPartitionGuid(std::vector<uint8_t>(16, 0x44).data());
  option->SetPartitionNumber(1);
  option->SetFilePath(u"\\f");
  ASSERT_FALSE(fresh->Save().Failed());
  ASSERT_FALSE(order->Insert(order->begin(), fresh).Failed());
  EXPECT_EQ(machine.Data("BootOrder"), Order({2, 1, 3}));
  // Every entry rewritten, the two-instance one with its own bytes.
  EXPECT_EQ(machine.Data("Boot0000"), twoInstances);
  EXPECT_EQ(machine.Data("Boot0003"), foreign);
  EXPECT_EQ(machine.Data("Boot0001"), EntryBytes("one", 1, 1, "\\1"));
}

TEST(BootNext, FirmwareAndFake) {
  Machine machine;
  machine.Put("BootOrder", Order({1, 2}));
  machine.Put("Boot0001", EntryBytes("one", 1, 1, "\\1"));
  machine.Put("Boot0002", EntryBytes("two", 2, 2, "\\2", {0x41, 0x42}));
  machine.Put("BootNext", {0x0A, 0x00});
  machine.Put("Boot000a", EntryBytes("ten", 3, 3, "\\a"));

  boost::shared_ptr<Uefi::BootNext> firmware;
  Uefi::BootNext::Create(firmware, true);
  boost::shared_ptr<Uefi::BootEntry> next;
  ASSERT_FALSE(firmware->Get(next).Failed());
  EXPECT_EQ(next->GetNumber(), 10);
  EXPECT_TRUE(next->Exists());  // found as Boot000a
  ASSERT_FALSE(firmware->Set(Entry(1)).Failed());
  EXPECT_EQ(machine.Data("BootNext"), (Bytes{1, 0}));

  // Fake Clear with no tag writes nothing.
  boost::shared_ptr<Uefi::BootNext> fake;
  Uefi::BootNext::Create(fake, false);
  const Bytes orderBefore = machine.Raw("BootOrder");
  ASSERT_FALSE(fake->Clear().Failed());
  EXPECT_EQ(machine.Raw("BootOrder"), orderBefore);
  EXPECT_EQ(fake->Get(next).Code(), Uefi::kErrNotFound);

  // Fake Set: the tag after the optional data, the entry first.
  ASSERT_FALSE(fake->Set(Entry(2)).Failed());
  Bytes tagged = {0x41, 0x42, 'F', 'a', 'k', 'e', '_', 't', 'a', 'g'};
  EXPECT_EQ(machine.Data("Boot0002"), EntryBytes("two", 2, 2, "\\2", tagged));
  EXPECT_EQ(machine.Data("BootOrder"), Order({2, 1}));
  ASSERT_FALSE(fake->Get(next).Failed());
  EXPECT_EQ(next->GetNumber(), 2);

  // Fake Set of the entry already tagged keeps it and its one tag.
  ASSERT_FALSE(fake->Set(Entry(2)).Failed());
  EXPECT_EQ(machine.Data("Boot0002"), EntryBytes("two", 2, 2, "\\2", tagged));
  EXPECT_EQ(machine.Data("BootOrder"), Order({2, 1}));

  // An empty byte string finds the first entry with any optional data.
  boost::shared_ptr<Uefi::BootEntry> found;
  ASSERT_FALSE(Uefi::FindBootEntryByOptionalData({}, found).Failed());
  EXPECT_EQ(found->GetNumber(), 2);

  // Fake Set of another entry clears the first: it leaves the order and the store.
  ASSERT_FALSE(fake->Set(Entry(1)).Failed());
  EXPECT_FALSE(machine.Has("Boot0002"));
  EXPECT_EQ(machine.Data("BootOrder"), Order({1}));
  ASSERT_FALSE(fake->Clear().Failed());
  EXPECT_FALSE(machine.Has("Boot0001"));
  EXPECT_EQ(machine.Data("BootOrder"), Bytes{0xEE});  // empty order: the variable is gone
}

TEST(LoadOptionMatching, LenientStrictAndSearches) {
  auto make = [](std::function<void(Uefi::LoadOptions&)> build) {
    boost::shared_ptr<Uefi::LoadOptions> option;
    Uefi::LoadOptions::Create(option);
    build(*option);
    return option;
  };
  const auto mbr = [](uint32_t number, uint64_t start) {
    return [=](Uefi::LoadOptions& o) {
      o.SetMbrSignature(0x1234);
      o.SetPartitionNumber(number);
      o.SetPartitionStart(start);
    };
  };
  const auto gpt = [](uint8_t guid, uint32_t number, const char16_t* path) {
    return [=](Uefi::LoadOptions& o) {
      o.SetPartitionGuid(std::vector<uint8_t>(16, guid).data());
      o.SetPartitionNumber(number);
      if (path != nullptr) o.SetFilePath(path);
    };
  };
  const auto pathOnly = [](const char16_t* path) { return [=](Uefi::LoadOptions& o) { o.SetFilePath(path); }; };
  struct Case {
    const char* name;
    boost::shared_ptr<Uefi::LoadOptions> a, b;
    bool lenient, strict;
  } cases[] = {
      {"MBR, other starts", make(mbr(1, 63)), make(mbr(1, 2048)), true, false},
      {"MBR, other numbers", make(mbr(1, 63)), make(mbr(2, 63)), false, false},
      {"GPT, other numbers", make(gpt(5, 1, u"\\p")), make(gpt(5, 2, u"\\p")), true, true},
      {"GPT, other GUIDs", make(gpt(5, 1, u"\\p")), make(gpt(6, 1, u"\\p")), false, false},
      {"path only decides", make(gpt(7, 3, u"\\p")), make(pathOnly(u"\\p")), true, false},
      {"path in other case", make(gpt(7, 3, u"\\p")), make(pathOnly(u"\\P")), false, false},
      {"partition only, a has both", make(gpt(5, 1, u"\\p")), make(gpt(5, 1, nullptr)), true, false},
      {"partition only, reversed", make(gpt(5, 1, nullptr)), make(gpt(5, 1, u"\\p")), false, false},
      {"b has neither", make(gpt(5, 1, u"\\p")), make([](Uefi::LoadOptions&) {}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Uefi::MatchLoadOptions(c.a, c.b), c.lenient);
    EXPECT_EQ(Uefi::MatchLoadOptionsStrict(c.a, c.b), c.strict);
  }

  Machine machine;
  machine.Put("BootOrder", Order({1, 2}));
  machine.Put("Boot0001", EntryBytes("one", 1, 0x11, "\\boot.efi"));
  machine.Put("Boot0002", EntryBytes("two", 2, 0x22, "\\boot.efi"));
  boost::shared_ptr<Uefi::BootEntry> found;
  ASSERT_FALSE(Uefi::FindBootEntry(make(gpt(0x22, 9, u"\\boot.efi")), found).Failed());
  EXPECT_EQ(found->GetNumber(), 2);
  EXPECT_EQ(Uefi::FindBootEntry(make(gpt(0x22, 9, nullptr)), found).Code(), Uefi::kErrNotFound);
  std::vector<boost::shared_ptr<Uefi::BootEntry>> all;
  ASSERT_FALSE(Uefi::FindBootEntries(make(pathOnly(u"\\boot.efi")), all).Failed());
  EXPECT_EQ(all.size(), 2u);
  std::filesystem::remove_all(machine.Vars());
  const Common::Error gone = Uefi::FindBootEntries(make(pathOnly(u"\\boot.efi")), all);
  EXPECT_EQ(gone.Code(), Uefi::kErrNotFound);
  EXPECT_EQ(gone.Reason().Code(), Uefi::kErrVarsDirectory);
}

}  // namespace
