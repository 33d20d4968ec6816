// The key and value interfaces over hives made by the real tools: what
// values of each type read as, what our writes store (read back with
// hivexget and hivexml), paths made on open, iterators and tree deletion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/registry/raw_reg_key.h"
#include "common/text.h"
#include "tests/boot/registry/hive_test_support.h"
#include "tests/support/file_digest.h"

namespace {

using Common::RawRegKey;
using Common::RegKey;
using Common::RegValue;
using Data = Common::RegValue::Data;
using Texts = std::vector<std::u16string>;
using Bytes = std::vector<uint8_t>;

// Gives each test a temporary directory holding a SYSTEM hive, laid as the smallest hive and
// filled by merging .reg text. Tests open it through RawRegKey over a host directory that reports
// writes into writes_, then judge the result either through the same key interfaces or by running
// the hivex tools on the file. Tools see only what has reached the disk, so tests that write drop
// their keys before asking them.
class RawKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = dir_ / "SYSTEM";
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(5));
    // The hex forms fix the exact stored bytes, which lets values be odd on purpose: SzBare has no
    // closing 0 unit, MultiGap an empty string in the middle, DwordShort two bytes of four. The
    // iterator test counts these values, so adding one here changes its total.
    HiveTest::Merge(hive_,
                    "[\\Values]\n"
                    "\"EmptySz\"=hex(1):\n"
                    "\"SzNul\"=hex(1):61,00,62,00,00,00\n"
                    "\"SzBare\"=hex(1):61,00,62,00\n"
                    "\"Expand\"=hex(2):25,00,78,00,00,00\n"
                    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                    "\"MultiGap\"=hex(7):61,00,00,00,00,00,62,00,00,00\n"
                    "\"MultiFirstZero\"=hex(7):00,00,61,00,00,00\n"
                    "\"Dword\"=dword:01020304\n"
                    "\"DwordShort\"=hex(4):01,02\n"
                    "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"
                    "\"QwordShort\"=hex(b):01,02,03\n"
                    "\"None\"=hex(0):0a,0b\n"
                    "\"Binary\"=hex:0c\n"
                    "\"Link\"=hex(5):0d,0e\n"
                    "\n[\\Tree]\n\n[\\Tree\\A]\n\n[\\Tree\\A\\Deep]\n\"V\"=dword:00000001\n\n[\\Tree\\B]\n",
                    dir_);
  }
  // Returns a value, so it can only use EXPECT: after a failed open the caller may get null and
  // has to assert on the root itself.
  std::unique_ptr<RegKey> Open(bool readOnly) {
    Common::Error error;
    std::unique_ptr<RegKey> root;
    HiveTest::HostDirectory directory(dir_.Path(), &writes_);
    RawRegKey::Open(error, root, &directory, u"SYSTEM", readOnly);
    EXPECT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
    return root;
  }
  // OpenKey makes a path that is missing, so a misspelt path here gives a new empty key and no
  // failure. Tests use the same behaviour to add keys.
  static std::unique_ptr<RegKey> Key(RegKey& from, const std::u16string& path) {
    std::unique_ptr<RegKey> key;
    EXPECT_FALSE(from.OpenKey(path, key).Failed());
    return key;
  }
  // GetValue succeeds for an absent name too; the returned error is that of Read, where absence
  // shows.
  static Common::Error ReadValue(RegKey& key, const std::u16string& name, Data& data) {
    std::unique_ptr<RegValue> value;
    EXPECT_FALSE(key.GetValue(name, value).Failed());
    return value->Read(data, 0);
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  static void WriteValue(RegKey& key, const std::u16string& name, const Data& data, bool expandable = false) {
    std::unique_ptr<RegValue> value;
    ASSERT_FALSE(key.GetValue(name, value).Failed());
    const Common::Error error = value->Write(data, expandable);
    ASSERT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  }
  std::string Get(const std::string& key, const std::string& value) {
    const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", hive_, key, value});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  TestSupport::TempDir dir_{"corvane-raw-keys"};
  std::string hive_;
  int writes_ = 0;
};

TEST_F(RawKeys, EachTypeReadsAsItsAlternative) {
  struct Case {
    const char16_t* name;
    Data expected;
  };
  // Short numbers are little-endian with the absent high bytes taken as 0: 01,02 reads as 0x0201.
  // A list ends at its first empty string, so MultiGap gives only "a" and MultiFirstZero, whose
  // first unit is 0, gives no elements.
  const Case cases[] = {
      {u"EmptySz", Data(std::u16string())},
      {u"SzNul", Data(std::u16string(u"ab"))},
      {u"SzBare", Data(std::u16string(u"ab"))},
      {u"Expand", Data(std::u16string(u"%x"))},
      {u"Multi", Data(Texts{u"a", u"b"})},
      {u"MultiGap", Data(Texts{u"a"})},
      {u"MultiFirstZero", Data(Texts{})},
      {u"Dword", Data(uint32_t(0x01020304))},
      {u"DwordShort", Data(uint32_t(0x0201))},
      {u"Qword", Data(uint64_t(0x0807060504030201ull))},
      {u"QwordShort", Data(uint64_t(0x030201))},
      {u"None", Data(Bytes{0x0a, 0x0b})},
      {u"Binary", Data(Bytes{0x0c})},
      {u"Link", Data(Bytes{0x0d, 0x0e})},
  };
  const std::unique_ptr<RegKey> root = Open(true);
  ASSERT_TRUE(root);
  // The hive spells it "Values". Were the lookup case-sensitive, this would make an empty key and
  // every read below would fail.
  const std::unique_ptr<RegKey> values = Key(*root, u"values");
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::ToUtf8(c.name));
    // Starts from a number that no case expects, so a Read that succeeds without setting its
    // output is caught.
    Data data(uint32_t(99));
    ASSERT_FALSE(ReadValue(*values, c.name, data).Failed());
    // Prints both alternative indexes on a mismatch, where the comparison below says only that the
    // values differ.
    EXPECT_EQ(data.which(), c.expected.which());
    EXPECT_TRUE(data == c.expected);
  }
  // A missing value is made as an object and fails when read, leaving the
  // output as it was.
  Data kept(uint32_t(7));
  EXPECT_EQ(ReadValue(*values, u"Missing", kept).Code(), Common::RegistryCodes::kReadValue);
  EXPECT_TRUE(kept == Data(uint32_t(7)));
  EXPECT_EQ(writes_, 0);
}

TEST_F(RawKeys, WritesStoreEachAlternativeAsTheToolsReadIt) {
  {
    // The block ends the life of these keys before the write count is checked and the tools open
    // the file.
    const std::unique_ptr<RegKey> root = Open(false);
    ASSERT_TRUE(root);
    const std::unique_ptr<RegKey> made = Key(*root, u"Made\\Here");
    WriteValue(*made, u"List", Data(Texts{u"a", u"b"}));
    WriteValue(*made, u"NoList", Data(Texts{}));
    WriteValue(*made, u"Text", Data(std::u16string(u"plain")));
    WriteValue(*made, u"Expandable", Data(std::u16string(u"%SystemRoot%")), true);
    WriteValue(*made, u"Number", Data(uint32_t(4)));
    WriteValue(*made, u"Wide", Data(uint64_t(0x1122334455667788ull)));
    WriteValue(*made, u"Raw", Data(Bytes{1, 2, 3}));
    // Reading through the same hive sees the writes at once.
    Data back;
    ASSERT_FALSE(ReadValue(*made, u"Expandable", back).Failed());
    EXPECT_TRUE(back == Data(std::u16string(u"%SystemRoot%")));
  }
  EXPECT_GT(writes_, 0);
  const HiveTest::View view = HiveTest::HivexmlView(hive_);
  // Wide is 0x1122334455667788 in decimal, and AQID is base64 for the bytes 1, 2, 3. NoList is
  // left to the byte check further down.
  const std::vector<std::string> expected = {
      "K Made\\Here",
      "V Made\\Here|List|string-list|[a][b]",
      "V Made\\Here|Text|string|plain",
      "V Made\\Here|Expandable|expand|%SystemRoot%",
      "V Made\\Here|Number|int32|4",
      "V Made\\Here|Wide|int64|1234605616436508552",
      "V Made\\Here|Raw|binary|AQID",
  };
  for (const std::string& line : expected) EXPECT_EQ(view.count(line), 1u) << line << "\n" << HiveTest::Join(view);
  EXPECT_EQ(Get("\\Made\\Here", "Number"), "4\n");
  EXPECT_EQ(Get("\\Made\\Here", "Text"), "plain\n");
  // The two lists as bytes: each element and its 0 unit, nothing more.
  const std::unique_ptr<RegKey> root = Open(true);
  const std::unique_ptr<RegKey> made = Key(*root, u"Made\\Here");
  // Goes below the value interface to the handle, as Read turns the bytes into strings and would
  // not show which terminators were stored.
  auto file = boost::dynamic_pointer_cast<Common::file_reg>(static_cast<RawRegKey&>(*made).GetHandle());
  // Two one-letter elements take 2 * (2 + 2) = 8 bytes; a further 0 unit closing the list would
  // make 10.
  for (const auto& c : std::vector<std::pair<std::u16string, Bytes>>{{u"List", {'a', 0, 0, 0, 'b', 0, 0, 0}},
                                                                     {u"NoList", {}}}) {
    uint32_t size = 0;
    uint32_t type = 0;
    const std::unique_ptr<uint8_t[]> data = file->ReadValueData(file->FindValueIndex(c.first), size, type);
    // An empty value must still come back as a non-null buffer of size 0, or the NoList round
    // stops here.
    ASSERT_TRUE(data);
    EXPECT_EQ(type, Common::RegistryTypes::kMultiString);
    EXPECT_EQ(Bytes(data.get(), data.get() + size), c.second);
  }
}

TEST_F(RawKeys, OpeningMakesMissingKeysAndAReadOnlyHiveWritesNothing) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    // Lays the hive afresh for each round, so that the writable round cannot find a key left by
    // the one before.
    SetUp();
    writes_ = 0;
    const std::string before = TestSupport::FileSha256(hive_);
    {
      const std::unique_ptr<RegKey> root = Open(readOnly);
      std::unique_ptr<RegKey> made;
      ASSERT_FALSE(root->OpenKey(u"New\\Path", made).Failed());
      std::u16string name;
      ASSERT_FALSE(made->GetName(name).Failed());
      EXPECT_EQ(name, u"Path");
      // Must succeed in the read-only round as well: the change is visible through the open hive
      // and only the file stays untouched.
      WriteValue(*made, u"V", Data(uint32_t(1)));
      Data data;
      ASSERT_FALSE(ReadValue(*made, u"V", data).Failed());
      EXPECT_TRUE(data == Data(uint32_t(1)));
      // CreateKey of a path that is there opens it.
      std::unique_ptr<RegKey> values;
      // Differs in case from the stored name; reading the old Dword through it shows that the
      // existing key was opened with its values intact.
      ASSERT_FALSE(root->CreateKey(u"VALUES", values, 0).Failed());
      ASSERT_FALSE(ReadValue(*values, u"Dword", data).Failed());
      EXPECT_TRUE(data == Data(uint32_t(0x01020304)));
    }
    if (readOnly) {
      // The count catches a write that puts back identical bytes; the digest catches a change that
      // did not pass through the counting directory.
      EXPECT_EQ(writes_, 0);
      EXPECT_EQ(TestSupport::FileSha256(hive_), before);
    } else {
      EXPECT_EQ(Get("\\New\\Path", "V"), "1\n");
    }
  }
}

TEST_F(RawKeys, IteratorsKeepTheCountOfTheirFirstAskAndTreesGoWhole) {
  const std::unique_ptr<RegKey> root = Open(false);
  const std::unique_ptr<RegKey> tree = Key(*root, u"Tree");
  std::unique_ptr<RegKey::KeyIterator> early = tree->CreateKeyIterator();
  // This first IsValid fixes the iterator's count at two, so it has to come before C is added.
  ASSERT_TRUE(early->IsValid());
  const std::unique_ptr<RegKey> added = Key(*tree, u"C");
  std::vector<std::u16string> names;
  for (; early->IsValid(); early->Next()) {
    // TakeCurrent hands the key over to the caller, hence the owning pointer.
    std::unique_ptr<RegKey> key(early->TakeCurrent());
    ASSERT_TRUE(key);
    std::u16string name;
    ASSERT_FALSE(key->GetName(name).Failed());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"B"}));

  // The key made by Key() is destroyed at the end of this statement, so the iterator has to work
  // without it.
  std::unique_ptr<RegKey::ValueIterator> values = Key(*root, u"Values")->CreateValueIterator();
  int count = 0;
  for (; values->IsValid(); values->Next()) {
    const std::unique_ptr<RegValue> value = values->OpenCurrent();
    ASSERT_TRUE(value);
    Data data;
    EXPECT_FALSE(value->Read(data, 0).Failed());
    ++count;
  }
  EXPECT_EQ(count, 14);

  // A has a subkey, Deep, and goes together with it. An absent name counts as success for a tree
  // deletion, but is an error for DeleteKey and DeleteValue.
  EXPECT_FALSE(tree->DeleteKeyTree(u"A", 0).Failed());
  EXPECT_FALSE(tree->DeleteKeyTree(u"Absent", 0).Failed());
  EXPECT_EQ(tree->DeleteKey(u"Absent").Code(), Common::RegistryCodes::kDeleteKey);
  EXPECT_EQ(tree->DeleteValue(u"Absent").Code(), Common::RegistryCodes::kDeleteValue);
  // A new iterator takes its own count, so it sees the added C and no longer sees A.
  std::unique_ptr<RegKey::KeyIterator> left = tree->CreateKeyIterator();
  names.clear();
  for (; left->IsValid(); left->Next()) {
    std::u16string name;
    left->OpenCurrent()->GetName(name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"B", u"C"}));
}

TEST_F(RawKeys, AHiveThatCannotBeOpenedGivesItsReason) {
  const std::unique_ptr<RegKey> root = Open(true);
  HiveTest::HostDirectory directory(dir_.Path());
  Common::Error error;
  // A second key over the same handle gives the output a known pointer, so a failed Open that
  // replaced or cleared it would show.
  std::unique_ptr<RegKey> kept(new RawRegKey(static_cast<RawRegKey&>(*root).GetHandle()));
  RegKey* before = kept.get();
  // The directory holds no SOFTWARE file, so the open fails; the error then carries both its own
  // code and an underlying reason.
  RawRegKey::Open(error, kept, &directory, u"SOFTWARE", true);
  EXPECT_EQ(error.Code(), Common::RegistryCodes::kOpenHive);
  EXPECT_EQ(error.Text(), u"Error occurred while creating registry entry.");
  EXPECT_TRUE(error.Reason().Failed());
  EXPECT_EQ(kept.get(), before);
}

}  // namespace
