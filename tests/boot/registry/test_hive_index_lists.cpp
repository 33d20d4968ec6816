// Subkey lists the hive tools never write, built cell by cell from the file
// format: an index (ri) of li lists, a list with a damaged entry, a key
// whose value list is set while its count is 0.
#include <gtest/gtest.h>

#include "boot/registry/registry_errors.h"
#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::Bytes;
using HiveTest::Get32;
using HiveTest::Put16;
using HiveTest::Put32;

// Cells appended to the smallest hive's free space, which shrinks behind them.
class Builder {
 public:
  Builder() : hive(HiveTest::SmallestHive(5)) {}

  uint32_t Cell(const Bytes& data) {
    const uint32_t size = static_cast<uint32_t>((data.size() + 4 + 7) / 8 * 8);
    const uint32_t cell = next_;
    const uint32_t free = Get32(hive, 4096 + cell);
    Put32(hive, 4096 + cell, static_cast<uint32_t>(-static_cast<int32_t>(size)));
    std::memcpy(&hive[4096 + cell + 4], data.data(), data.size());
    next_ += size;
    Put32(hive, 4096 + next_, free - size);
    return cell;
  }
  uint32_t Key(const std::string& name, uint32_t parent) {
    Bytes nk(76 + name.size(), 0);
    std::memcpy(&nk[0], "nk", 2);
    Put16(nk, 2, 0x20);
    Put32(nk, 16, parent);
    Put32(nk, 28, 0xFFFFFFFF);
    Put32(nk, 32, 0xFFFFFFFF);
    Put32(nk, 40, 0xFFFFFFFF);
    Put32(nk, 44, HiveTest::kSecurityCell);
    Put32(nk, 48, 0xFFFFFFFF);
    Put16(nk, 72, static_cast<uint16_t>(name.size()));
    std::memcpy(&nk[76], name.data(), name.size());
    return Cell(nk);
  }
  uint32_t List(const char* signature, const std::vector<uint32_t>& entries) {
    Bytes list(4 + 4 * entries.size(), 0);
    std::memcpy(&list[0], signature, 2);
    Put16(list, 2, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) Put32(list, 4 + 4 * i, entries[i]);
    return Cell(list);
  }
  void SetSubkeys(uint32_t key, uint32_t list, uint32_t count) {
    Put32(hive, 4096 + key + 4 + 28, list);
    Put32(hive, 4096 + key + 4 + 20, count);
  }

  Bytes hive;

 private:
  uint32_t next_ = 0xA8;
};

class HiveIndexLists : public ::testing::Test {
 protected:
  void Save(const Builder& b) { HiveTest::WriteFile(dir_ / "SYSTEM", b.hive); }
  boost::shared_ptr<Common::file_reg> Open(bool readOnly) { return HiveTest::OpenHive(dir_.Path(), "SYSTEM", readOnly); }
  std::string Ls() { return TestSupport::ToolOutput({"hivexsh", dir_ / "SYSTEM"}, std::string("ls\n")); }

  TestSupport::TempDir dir_{"corvane-hive-index"};
};

TEST_F(HiveIndexLists, AnIndexOfListsReadsInOrderAndTakesNewKeysInTheRightList) {
  Builder b;
  const uint32_t root = HiveTest::kRootCell;
  const uint32_t a = b.Key("A", root), bk = b.Key("B", root), c = b.Key("C", root), d = b.Key("D", root);
  const uint32_t first = b.List("li", {a, bk});
  const uint32_t second = b.List("li", {c, d});
  b.SetSubkeys(root, b.List("ri", {first, second}), 4);
  Save(b);
  ASSERT_EQ(Ls(), "A\nB\nC\nD\n");
  {
    auto key = Open(true);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetSubKeyCount(), 4u);
    EXPECT_EQ(key->GetSubKeyName(3), u"D");  // the second list's entry 1
    EXPECT_EQ(key->GetSubKeyName(1), u"B");
    EXPECT_EQ(key->GetSubKeyName(4), u"");
    EXPECT_TRUE(key->OpenKey(u"c"));
    // A key in an index's leaf is deleted as any other; in memory only, as
    // the store is read-only.
    EXPECT_TRUE(key->DeleteKey(u"C"));
    EXPECT_FALSE(key->OpenKey(u"c"));
    EXPECT_EQ(key->GetSubKeyCount(), 3u);
  }
  ASSERT_EQ(Ls(), "A\nB\nC\nD\n");
  {
    auto key = Open(false);
    ASSERT_TRUE(key->CreateKey(u"BB"));  // sorts before C: into the second list
    ASSERT_TRUE(key->CreateKey(u"Z"));   // after every name: the last list
    ASSERT_TRUE(key->CreateKey(u"0"));   // before every name: the first list
  }
  EXPECT_EQ(Ls(), "0\nA\nB\nBB\nC\nD\nZ\n");
  const Bytes after = HiveTest::ReadFile(dir_ / "SYSTEM");
  const uint32_t index = Get32(after, 4096 + root + 4 + 28);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[4096 + index + 4]), 2), "ri");
  EXPECT_EQ(Common::GetLE16(&after[4096 + index + 4 + 2]), 2u);
  EXPECT_EQ(Get32(after, 4096 + root + 4 + 20), 7u);
  const uint32_t firstNow = Get32(after, 4096 + index + 8);
  const uint32_t secondNow = Get32(after, 4096 + index + 12);
  EXPECT_EQ(Common::GetLE16(&after[4096 + firstNow + 6]), 3u);   // 0, A, B
  EXPECT_EQ(Common::GetLE16(&after[4096 + secondNow + 6]), 4u);  // BB, C, D, Z
}

// An index entry outside the hive holds no list: a key that would go into
// it is refused, and no later lookup finds it, while a key for a list that
// reads is still taken.
TEST_F(HiveIndexLists, AKeyForAnIndexEntryOutsideTheHiveIsRefused) {
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {{"0", true}, {"AB", false}, {"Z", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    const uint32_t root = HiveTest::kRootCell;
    const uint32_t a = b.Key("A", root);
    b.SetSubkeys(root, b.List("ri", {b.List("li", {a}), 0xFFFFFFF0u}), 1);
    Save(b);
    const std::u16string name = Common::ToUtf16(c.name);
    {
      auto key = Open(false);
      ASSERT_TRUE(key);
      EXPECT_EQ(static_cast<bool>(key->CreateKey(name)), c.taken);
      EXPECT_EQ(static_cast<bool>(key->OpenKey(name)), c.taken);
      EXPECT_TRUE(key->OpenKey(u"a"));
    }
    auto key = Open(true);
    ASSERT_TRUE(key);
    EXPECT_EQ(static_cast<bool>(key->OpenKey(name)), c.taken);
    EXPECT_EQ(key->GetSubKeyCount(), c.taken ? 2u : 1u);
    EXPECT_EQ(key->GetSubKeyName(0), c.taken ? u"0" : u"A");
  }
}

TEST_F(HiveIndexLists, ADamagedEntryStopsAnInsertionWithTheKeyNodeError) {
  Builder b;
  const uint32_t root = HiveTest::kRootCell;
  const uint32_t a = b.Key("A", root);
  b.SetSubkeys(root, b.List("li", {a, 0x00FF0000}), 2);
  Save(b);
  auto key = Open(false);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->OpenKey(u"A"));
  try {
    key->CreateKey(u"M");
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::HiveErrors::kKeyNodeNotFound);
    EXPECT_EQ(Common::ToUtf8(e.Text()), "The specified keynode cannot be found. The registry is probably corrupted.");
  }
  EXPECT_EQ(key->GetSubKeyCount(), 2u);
}

TEST_F(HiveIndexLists, AValueListWithoutValuesIsReplaced) {
  Builder b;
  const uint32_t stray = b.Cell(Bytes(8, 0xAB));
  Put32(b.hive, 4096 + HiveTest::kRootCell + 4 + 40, stray);
  Save(b);
  {
    auto key = Open(false);
    ASSERT_TRUE(key->SetDWordValue(u"Start", 3));
  }
  EXPECT_EQ(TestSupport::ToolOutput({"hivexget", dir_ / "SYSTEM", "\\", "Start"}), "3\n");
  EXPECT_EQ(TestSupport::ToolOutput({"hivexsh", dir_ / "SYSTEM"}, std::string("lsval\n")), "\"Start\"=dword:00000003\n");
}

}  // namespace
