// The key and value functions over keys in memory, the current control set,
// and the providers that need no hive file.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/osobjects/registry_access.h"
#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/windows_identity.h"
#include "tests/fakes/fake_reg_key.h"
#include "tests/support/error_testing.h"

namespace {

using namespace Fdisk::WinRegistry;
using Common::RegistryCodes::kReadValue;
using TestSupport::CodeOf;

// Every test starts with its own empty hive. Root() makes a new key holder over whatever `hive_`
// points to at that moment, so a test may swap the hive and go on calling it.
class RegistryFunctions : public ::testing::Test {
 protected:
  KeyPtr Root() { return KeyPtr(new Fakes::FakeRegKey(hive_, hive_->root)); }
  std::shared_ptr<Fakes::FakeHive> hive_ = std::make_shared<Fakes::FakeHive>();
};

TEST_F(RegistryFunctions, AMissingKeyOpensAndItsValuesFailOnlyWhenRead) {
  // The hive is not renewed between the rounds: opening with `create` false already makes all
  // three levels, and the second round runs CreateKey on a path that exists.
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create);
    const KeyPtr key = create ? CreateKey(Root(), u"A\\B\\C") : OpenKey(Root(), u"A\\B\\C");
    ASSERT_TRUE(key);
    // The path is asked for in lower case to show that key names match whatever their case.
    EXPECT_TRUE(hive_->HasKey(u"a\\b\\c"));
    const ValuePtr value = create ? CreateValue(key, u"Missing") : OpenValue(key, u"Missing");
    ASSERT_TRUE(value);
    EXPECT_EQ(GetValueName(value), u"Missing");
    EXPECT_EQ(CodeOf([&] { GetData(value); }), kReadValue);
    // Preset to 7 so that a failed read can be seen to leave the caller's data alone.
    Data kept(uint32_t(7));
    const Common::Error error = TryGetData(value, kept);
    EXPECT_EQ(error.Code(), kReadValue);
    // Must hold before the next line, since boost::get throws on another alternative.
    ASSERT_EQ(kept.which(), Common::RegValue::kU32);
    EXPECT_EQ(boost::get<uint32_t>(kept), 7u);
  }
}

TEST_F(RegistryFunctions, TypedWritesStoreTextAsSzAndNumbersAsDword) {
  const KeyPtr key = OpenKey(Root(), u"K");
  SetString(CreateValue(key, u"Text"), u"hello");
  SetDword(CreateValue(key, u"Number"), 0xDEADBEEF);
  // Written as "Text" and found as "text"; the assertion also guards the dereferences below.
  ASSERT_NE(hive_->Find(u"K", u"text"), nullptr);
  EXPECT_EQ(hive_->Find(u"K", u"Text")->type, Common::RegistryTypes::kString);
  EXPECT_EQ(hive_->Find(u"K", u"Number")->type, Common::RegistryTypes::kDword);
  EXPECT_EQ(GetString(OpenValue(key, u"TEXT")), u"hello");
  // Another kind where a text is wanted is no registry error.
  EXPECT_THROW(GetString(OpenValue(key, u"Number")), boost::bad_get);
  // Starts as text, so the read has to replace the held alternative as well as the value.
  Data data(std::u16string(u"old"));
  ASSERT_FALSE(TryGetData(OpenValue(key, u"Number"), data).Failed());
  EXPECT_EQ(boost::get<uint32_t>(data), 0xDEADBEEFu);
}

TEST_F(RegistryFunctions, DeletesAnswerTheKeysOwnRecordAndNeverThrow) {
  hive_->Set(u"K\\Sub", u"V", Data(uint32_t(1)), Common::RegistryTypes::kDword);
  const KeyPtr key = OpenKey(Root(), u"K");
  // The deletes hand back an error object; a missing value and a missing key have different codes.
  EXPECT_EQ(DeleteValue(key, u"Absent").Code(), Common::RegistryCodes::kDeleteValue);
  EXPECT_EQ(DeleteKey(key, u"Absent").Code(), Common::RegistryCodes::kDeleteKey);
  EXPECT_FALSE(DeleteKey(key, u"sub").Failed());
  EXPECT_FALSE(hive_->HasKey(u"K\\Sub"));
}

TEST_F(RegistryFunctions, EveryFunctionRefusesAnEmptyHolderFirst) {
  const KeyPtr noKey;
  const ValuePtr noValue;
  KeyPtr keyOut;
  ValuePtr valueOut;
  Data data;
  // The lambdas return nothing, so an error returned by a Try function or a delete would be lost.
  // Each call has to throw to give the expected code, even those that otherwise report by return
  // value.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"TryOpenKey", [&] { TryOpenKey(noKey, u"A", keyOut); }},
      {"OpenKey", [&] { OpenKey(noKey, u"A"); }},
      {"TryCreateKey", [&] { TryCreateKey(noKey, u"A", keyOut); }},
      {"CreateKey", [&] { CreateKey(noKey, u"A"); }},
      {"TryOpenValue", [&] { TryOpenValue(noKey, u"A", valueOut); }},
      {"OpenValue", [&] { OpenValue(noKey, u"A"); }},
      {"TryCreateValue", [&] { TryCreateValue(noKey, u"A", valueOut); }},
      {"CreateValue", [&] { CreateValue(noKey, u"A"); }},
      {"DeleteKey", [&] { DeleteKey(noKey, u"A"); }},
      {"DeleteValue", [&] { DeleteValue(noKey, u"A"); }},
      {"CreateValueIterator", [&] { CreateValueIterator(noKey); }},
      {"TryGetData", [&] { TryGetData(noValue, data); }},
      {"GetData", [&] { GetData(noValue); }},
      {"SetData", [&] { SetData(noValue, data); }},
      {"GetValueName", [&] { GetValueName(noValue); }},
      {"GetString", [&] { GetString(noValue); }},
      {"SetString", [&] { SetString(noValue, u"x"); }},
      {"SetDword", [&] { SetDword(noValue, 1); }},
      {"GetCurrentControlSet", [&] { GetCurrentControlSet(noKey); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(CodeOf(call.second), 0x10047Fu);
  }
  // The output holders went through all the refused calls and must still be empty.
  EXPECT_FALSE(keyOut);
  EXPECT_FALSE(valueOut);
}

TEST_F(RegistryFunctions, NarrowKeepsTheLowByteOfEachUnit) {
  // 0x0141 loses its high byte and becomes 0x41, the letter A; 0x00FF stays 0xFF.
  EXPECT_EQ(Narrow(std::u16string{0x0141, u'b', 0x00FF}), std::string("Ab\xFF"));
  // 0xE9 must widen to 0x00E9. Sign extension of a signed char would give 0xFFE9 instead.
  EXPECT_EQ(Widen("\xE9z"), (std::u16string{0x00E9, u'z'}));
}

TEST_F(RegistryFunctions, TheCurrentControlSetIsTheOneSelectNames) {
  struct Case {
    const char* what;
    Data current;
    bool hasSelect;
    const char16_t* expected;  // null: fails with `code`
    uint32_t code;
  };
  // The number is padded to at least three digits and never cut: 1 gives 001, 12 gives 012, 1000
  // stays 1000. Only a 32-bit number is accepted; a text "1" or a 64-bit 1 fails with its own
  // code, unlike a missing Select, which fails as an unreadable value.
  const Case cases[] = {
      {"one", Data(uint32_t(1)), true, u"ControlSet001", 0},
      {"two, not there yet", Data(uint32_t(2)), true, u"ControlSet002", 0},
      {"two digits", Data(uint32_t(12)), true, u"ControlSet012", 0},
      {"four digits", Data(uint32_t(1000)), true, u"ControlSet1000", 0},
      {"a text", Data(std::u16string(u"1")), true, nullptr, 0x103C02},
      {"a quad word", Data(uint64_t(1)), true, nullptr, 0x103C02},
      {"no Select", Data(), false, nullptr, kReadValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new hive for each row keeps a control set opened by an earlier row from satisfying the
    // HasKey check of a later one.
    hive_ = std::make_shared<Fakes::FakeHive>();
    hive_->Set(u"ControlSet001\\Services\\dmboot", u"Start", Data(uint32_t(4)), Common::RegistryTypes::kDword);
    // The stored type is DWORD in every row, so the refusals rest on the kind of data held and not
    // on the type label.
    if (c.hasSelect) hive_->Set(u"Select", u"Current", c.current, Common::RegistryTypes::kDword);
    if (c.expected == nullptr) {
      EXPECT_EQ(CodeOf([&] { GetCurrentControlSet(Root()); }), c.code);
      continue;
    }
    const KeyPtr set = GetCurrentControlSet(Root());
    std::u16string name;
    ASSERT_FALSE(set->GetName(name).Failed());
    EXPECT_EQ(name, c.expected);
    // Only ControlSet001 was put in the hive; for the other numbers this shows that the lookup
    // itself made the key.
    EXPECT_TRUE(hive_->HasKey(c.expected));
  }
}

TEST(RegistryProviders, TheOnlineProviderRefusesEveryHive) {
  for (const bool writable : {false, true}) {
    // The provider still reports the access it was built with, though it opens no hive in either
    // mode.
    OnlineAccessProvider provider(kLocalMachineRoot, writable);
    EXPECT_EQ(provider.IsWritable(), writable);
    for (const char16_t* hive : {u"SYSTEM", u"SOFTWARE", u""}) {
      const Common::Error error = TestSupport::ErrorOf([&] { provider.OpenHive(hive); });
      EXPECT_EQ(error.Code(), 0x100C07u);
      EXPECT_EQ(error.Text(), u"The operation is not supported.");
    }
  }
}

}  // namespace
