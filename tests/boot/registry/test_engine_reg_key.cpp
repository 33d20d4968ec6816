// The engine's registry interfaces over hives made by hivexregedit: each
// value kind reads as hivexget shows it and writes back to the same export;
// kinds are checked before anything is written; iterators, tree deletion
// past a key that does not open, and the store's write-back on request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/registry/engine_reg_key.h"
#include "common/text.h"
#include "tests/boot/registry/hive_test_support.h"

namespace {

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;

template <class T>
Var MakeVar(const char* kind, const T& value) {
  return Var(new VarT<T>(kind, Fdisk::NamedVars::kReadWrite, value));
}

std::string Export(const std::string& hive, const std::string& key = "\\") {
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexregedit", "--export", hive, key});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

std::string Hivexget(const std::string& hive, const std::string& key, const std::string& value) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", hive, key, value});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// hivexget's words for a value read by the adapter.
std::string Words(const Var& value) {
  const std::string& kind = value.GetName();
  if (kind == "SZ" || kind == "ESZ") return Common::ToUtf8(value.Get<std::u16string>()) + "\n";
  if (kind == "DW") return std::to_string(static_cast<int32_t>(value.Get<Fdisk::ULong32>().value)) + "\n";
  if (kind == "QW") return std::to_string(static_cast<int64_t>(value.Get<uint64_t>())) + "\n";
  if (kind == "MSZ") {
    std::string out;
    std::u16string item;
    for (char16_t unit : value.Get<std::u16string>()) {
      if (unit != 0) {
        item.push_back(unit);
        continue;
      }
      out += Common::ToUtf8(item) + "\n";
      item.clear();
    }
    return out;
  }
  const std::vector<char> bytes = value.Get<std::vector<char>>();
  return std::string(bytes.begin(), bytes.end());
}

class EngineKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = dir_ / "BCD";
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(5));
    HiveTest::Merge(hive_,
                    "[\\Kinds]\n"
                    "\"Sz\"=hex(1):61,00,62,00,00,00\n"
                    "\"Esz\"=hex(2):25,00,78,00,25,00,00,00\n"
                    "\"Msz\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
                    "\"Dw\"=dword:fffffffe\n"
                    "\"Qw\"=hex(b):01,02,03,04,05,06,07,08\n"
                    "\"Bnr\"=hex:00,0a,ff\n"
                    "\"None\"=hex(0):0a,0b\n"
                    "\n[\\Tree]\n\n[\\Tree\\A]\n\n[\\Tree\\A\\Deep]\n\"V\"=dword:00000001\n"
                    "\n[\\Tree\\B]\n\n[\\Tree\\B\\Bad]\n\n[\\Tree\\C]\n\n[\\Tree\\C\\Cd]\n"
                    "\"V\"=dword:00000002\n",
                    dir_);
  }
  std::unique_ptr<Fdisk::RegKey> Open(bool readOnly, uint64_t writeLimit = UINT64_MAX) {
    HiveTest::HostDirectory directory(dir_.Path(), &writes_, writeLimit);
    return RawRegKey::Open(&directory, u"BCD", readOnly);
  }

  TestSupport::TempDir dir_{"corvane-engine-reg"};
  std::string hive_;
  int writes_ = 0;
};

TEST_F(EngineKeys, EachKindReadsAsHivexgetAndWritesBackToTheSameExport) {
  const struct {
    const char16_t* name;
    const char* kind;
  } cases[] = {{u"Sz", "SZ"},   {u"Esz", "ESZ"}, {u"Msz", "MSZ"}, {u"Dw", "DW"},
               {u"Qw", "QW"},   {u"Bnr", "BNR"}, {u"None", "BNR"}};
  const std::string before = Export(hive_);
  {
    std::unique_ptr<Fdisk::RegKey> root = Open(false);
    ASSERT_TRUE(root);
    std::unique_ptr<Fdisk::RegKey> kinds = root->OpenKey(u"Kinds");
    ASSERT_TRUE(kinds);
    for (const auto& c : cases) {
      SCOPED_TRACE(Common::ToUtf8(c.name));
      std::unique_ptr<Fdisk::RegValue> value = kinds->GetValue(c.name);
      const Var read = value->Read();
      EXPECT_EQ(read.GetName(), c.kind);
      EXPECT_EQ(Words(read), Hivexget(hive_, "\\Kinds", Common::ToUtf8(c.name)));
      EXPECT_TRUE(value->Write(read));
    }
    // The expandable text's stored zero unit is not part of what is read.
    EXPECT_EQ(kinds->GetValue(u"Esz")->Read().Get<std::u16string>(), u"%x%");
    EXPECT_EQ(kinds->GetValue(u"Msz")->Read().Get<std::u16string>(), std::u16string(u"a\0bc\0\0", 6));
  }
  std::string expected = before;
  const std::string typeless = "\"None\"=hex(0):0a,0b";
  ASSERT_NE(expected.find(typeless), std::string::npos) << expected;
  expected.replace(expected.find(typeless), typeless.size(), "\"None\"=hex(3):0a,0b");
  EXPECT_EQ(Export(hive_), expected);
}

TEST_F(EngineKeys, AWriteChecksTheKindBeforeWriting) {
  const std::string before = Export(hive_);
  std::unique_ptr<Fdisk::RegKey> root = Open(false);
  ASSERT_TRUE(root);
  std::unique_ptr<Fdisk::RegKey> kinds = root->OpenKey(u"Kinds");
  std::unique_ptr<Fdisk::RegValue> value = kinds->GetValue(u"Dw");
  try {
    value->Write(MakeVar("DW", std::u16string(u"text")));
    ADD_FAILURE() << "a text under DW was written";
  } catch (const Fdisk::NamedVars::Error& e) {
    EXPECT_EQ(e.Code(), 0x100802u);
  }
  const struct {
    const char* what;
    Var var;
    bool answer;
  } cases[] = {
      {"a kind in lower case", MakeVar("dw", Fdisk::ULong32(1)), false},
      {"an unknown kind", MakeVar("XX", std::u16string(u"x")), false},
      {"no kind", Var(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(value->Write(c.var), c.answer);
  }
  // Nothing was asked to change, so nothing was made either.
  const Var missing = kinds->GetValue(u"Absent")->Read();
  EXPECT_EQ(missing.GetName(), "");
  EXPECT_TRUE(missing.Holds<int>());
  EXPECT_EQ(missing.Get<int>(), 0);
  EXPECT_FALSE(root->OpenKey(u"Kinds\\Absent"));
  root.reset();
  kinds.reset();
  value.reset();
  EXPECT_EQ(Export(hive_), before);
  // A file that is no hive gives no key, and a missing one none either.
  HiveTest::Bytes broken = HiveTest::ReadFile(hive_);
  broken[0] = 'x';
  HiveTest::WriteFile(dir_ / "Broken", broken);
  HiveTest::HostDirectory directory(dir_.Path());
  EXPECT_FALSE(RawRegKey::Open(&directory, u"Broken", true));
  EXPECT_FALSE(RawRegKey::Open(&directory, u"Absent", true));
  EXPECT_FALSE(RawRegKey::Open(nullptr, u"BCD", true));
}

TEST_F(EngineKeys, IteratorsCountOnceAndPrevFromTheFirstIsInvalid) {
  std::unique_ptr<Fdisk::RegKey> root = Open(true);
  ASSERT_TRUE(root);
  std::unique_ptr<Fdisk::RegKey> kinds = root->OpenKey(u"Kinds");
  std::vector<std::string> names;
  for (auto values = kinds->CreateValueIterator(); values->IsValid(); values->Next())
    names.push_back(Common::ToUtf8(values->OpenCurrent()->GetName()));
  EXPECT_EQ(names, (std::vector<std::string>{"Sz", "Esz", "Msz", "Dw", "Qw", "Bnr", "None"}));
  std::vector<std::string> keys;
  auto subkeys = root->OpenKey(u"Tree")->CreateKeyIterator();
  for (; subkeys->IsValid(); subkeys->Next()) keys.push_back(Common::ToUtf8(subkeys->OpenCurrent()->GetName()));
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C"}));
  subkeys->Prev();
  EXPECT_TRUE(subkeys->IsValid());
  auto first = kinds->CreateValueIterator();
  ASSERT_TRUE(first->IsValid());
  first->Prev();
  EXPECT_FALSE(first->IsValid());
  EXPECT_FALSE(first->OpenCurrent());
  first->Next();
  EXPECT_TRUE(first->IsValid());
}

TEST_F(EngineKeys, TreeDeletionRemovesKeysNoPathOrNodeReachesAndEnds) {
  uint64_t badCell = 0;
  uint64_t slashCell = 0;
  {
    auto root = HiveTest::OpenHive(dir_.Path(), "BCD", true);
    ASSERT_TRUE(root);
    auto bad = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"Tree\\B\\Bad"));
    auto slash = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"Tree\\C\\Cd"));
    ASSERT_TRUE(bad && slash);
    badCell = bad->GetCellOffset();
    slashCell = slash->GetCellOffset();
  }
  // One key node's signature broken: listed, but no longer a key. Another
  // renamed "C\\": listed and readable, but its name is no path.
  HiveTest::Bytes bytes = HiveTest::ReadFile(hive_);
  std::memcpy(&bytes[4096 + badCell + 4], "xx", 2);
  ASSERT_EQ(std::string(&bytes[4096 + slashCell + 4 + 76], &bytes[4096 + slashCell + 4 + 78]), "Cd");
  bytes[4096 + slashCell + 4 + 77] = '\\';
  HiveTest::WriteFile(hive_, bytes);
  {
    std::unique_ptr<Fdisk::RegKey> root = Open(false);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->OpenKey(u"Tree\\C\\C\\"));
    root->DeleteKeyTree(u"Tree", 7);
    EXPECT_FALSE(root->OpenKey(u"Tree"));
    EXPECT_TRUE(root->OpenKey(u"Kinds"));
    // Nothing named is there to delete.
    root->DeleteKeyTree(u"Tree", 0);
    root->DeleteKeyTree(u"Kinds\\Absent", 0);
  }
  const TestSupport::RunResult listing = TestSupport::RunProgram({"hivexsh", hive_}, "ls\n");
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "Kinds\n") << listing.err;
  EXPECT_EQ(HiveTest::HivexmlView(hive_).count("K Kinds"), 1u);
}

TEST_F(EngineKeys, WriteBackLandsBeforeTheKeyGoesAndReportsAFailedWrite) {
  {
    std::unique_ptr<Fdisk::RegKey> root = Open(false);
    ASSERT_TRUE(root);
    std::unique_ptr<Fdisk::RegKey> made = root->CreateKey(u"Kinds\\New");
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->GetValue(u"Element")->Write(MakeVar("SZ", std::u16string(u"written"))));
    ASSERT_TRUE(static_cast<RawRegKey&>(*root).WriteBack());
    // Still open, and the tools already read the change.
    EXPECT_EQ(Hivexget(hive_, "\\Kinds\\New", "Element"), "written\n");
    ASSERT_TRUE(made->GetValue(u"Element")->Write(MakeVar("SZ", std::u16string(u"again"))));
    EXPECT_TRUE(static_cast<RawRegKey&>(*made).WriteBack());
    EXPECT_EQ(Hivexget(hive_, "\\Kinds\\New", "Element"), "again\n");
  }
  const std::string before = Export(hive_);
  const uint64_t size = HiveTest::ReadFile(hive_).size();
  {
    // Writes past the file's end fail, as on a full disk: the new bin
    // cannot land, and the write-back says so.
    std::unique_ptr<Fdisk::RegKey> root = Open(false, size);
    ASSERT_TRUE(root);
    HiveTest::SevereTraces traces;
    std::unique_ptr<Fdisk::RegKey> made = root->CreateKey(u"Kinds\\Big");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->GetValue(u"Blob")->Write(MakeVar("BNR", std::vector<char>(20000, 'x'))));
    EXPECT_FALSE(static_cast<RawRegKey&>(*root).WriteBack());
  }
  EXPECT_EQ(Export(hive_), before);
  // A read-only store writes nothing back and never says it did.
  std::unique_ptr<Fdisk::RegKey> looking = Open(true);
  ASSERT_TRUE(looking);
  EXPECT_FALSE(static_cast<RawRegKey&>(*looking).WriteBack());
}

}  // namespace
