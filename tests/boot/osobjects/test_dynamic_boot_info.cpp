// The primary dynamic group and the boot driver's start type in a SYSTEM
// hive, by OS kind, over keys in memory.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/osobjects/dynamic_boot_info.h"
#include "boot/osobjects/registry_functions.h"
#include "common/trace.h"
#include "tests/fakes/fake_reg_key.h"
#include "tests/support/error_testing.h"

namespace {

using namespace Fdisk::WinRegistry;
using Common::RegistryTypes::kDword;
using Common::RegistryTypes::kString;
using TestSupport::ErrorOf;

// The paths name ControlSet001 because SetUp stores 1 in Select\Current; a test that stores
// another number has to spell out its own path.
const char16_t kDmio[] = u"ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";
const char16_t kVolmgrx[] = u"ControlSet001\\Services\\volmgrx";
const char16_t kDmboot[] = u"ControlSet001\\Services\\dmboot";

// Sixteen different bytes make a swapped or reversed field show: bytes 00 01 02 03 come out as
// 03020100, while the last eight keep their order.
Common::GuidTemplate<true> CountingGuid() {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  return Common::GuidTemplate<true>::FromBytes(bytes);
}
// The stored form of bytes 00 01 .. 0F: the first three fields little-endian.
const char16_t kCountingText[] = u"03020100-0504-0706-0809-0a0b0c0d0e0f";

// The codes are copied out of the error, so an entry stays readable after the traced error is
// gone.
struct Traced {
  int32_t level;
  uint32_t code;
  uint32_t reason;
};
// Global because the sinks are plain functions with no context argument. Entries outlive a
// TraceCapture and are dropped when the next one is made.
std::vector<Traced> gTraced;
// Plain traces are discarded, so an empty gTraced means that no error was traced, not that nothing
// was.
void SinkTrace(int32_t, uint32_t, uint32_t, const char16_t*) {}
void SinkTraceEx(int32_t, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t) {}
void SinkTraceError(int32_t level, const Common::Error* error) {
  gTraced.push_back(Traced{level, error->Code(), error->Reason().Code()});
}
// Collects error traces for the length of a scope. Make it just before the call under test, or
// errors traced by earlier calls are counted too.
class TraceCapture {
 public:
  TraceCapture() {
    gTraced.clear();
    Common::AddTraceSink(SinkTrace, SinkTraceEx, SinkTraceError);
  }
  // Removal names only SinkTrace, the first of the three functions registered, so the two calls
  // must keep agreeing on it.
  ~TraceCapture() { Common::RemoveTraceSink(SinkTrace); }
};

class DynamicBoot : public ::testing::Test {
 protected:
  using FakeRegNodeValue = Fakes::FakeRegNode::Value;
  // Tests also call this by hand after clearing provider_.hives, to give each case a fresh hive.
  // Start 4 is the disabled service state; the copy in ControlSet002 is there to show a write that
  // goes to the wrong control set.
  void SetUp() override {
    System().Set(u"Select", u"Current", Data(uint32_t(1)), kDword);
    System().Set(kDmboot, u"Start", Data(uint32_t(4)), kDword);
    System().Set(u"ControlSet002\\Services\\dmboot", u"Start", Data(uint32_t(4)), kDword);
  }
  // Fetched anew on each use, since a kept reference would dangle once a test clears
  // provider_.hives. It works straight after such a clear, so a case that needs the hive to be
  // absent must not call it.
  Fakes::FakeHive& System() { return *provider_.Hive(u"SYSTEM"); }
  // Null when the value is missing. The pointer leads into the fake hive, so copy the data out
  // before calling code that writes.
  const FakeRegNodeValue* Value(const std::u16string& path, const std::u16string& name) {
    return System().Find(path, name);
  }
  // A missing value becomes a text that fails the comparison readably instead of a null
  // dereference. A value of another type is reported first, and then boost::get throws.
  std::u16string Text(const std::u16string& path, const std::u16string& name) {
    const FakeRegNodeValue* value = Value(path, name);
    if (value == nullptr) return u"<none>";
    EXPECT_EQ(value->type, kString);
    return boost::get<std::u16string>(value->data);
  }
  Fakes::FakeAccessProvider provider_;
  const DynamicBootInfo info_{CountingGuid(), u"WinDg0"};
};

struct KindCase {
  uint32_t kind;
  // True where the id is kept as PrimaryPackId under volmgrx, false where ID and Name are kept
  // under dmio.
  bool packId;
};
// The storage place changes between 21 and 22, so both sides of that boundary are covered.
const KindCase kKinds[] = {{19, false}, {20, false}, {21, false}, {22, true}, {23, true}, {24, true}};

TEST_F(DynamicBoot, WritingPutsTheGroupWhereTheKindKeepsItAndReadsBack) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    provider_.hives.clear();
    SetUp();
    // Cleared after SetUp so that the list compared at the end holds just two entries, one from
    // the write and one from the read.
    provider_.opened.clear();
    WriteDynamicBootInfo(provider_, info_, k.kind);
    if (k.packId) {
      EXPECT_EQ(Text(kVolmgrx, u"PrimaryPackId"), std::u16string(u"{") + kCountingText + u"}");
      // The other family's key must not appear either, which a check of the right place alone
      // would miss.
      EXPECT_FALSE(System().HasKey(u"ControlSet001\\Services\\dmio"));
    } else {
      EXPECT_EQ(Text(kDmio, u"ID"), kCountingText);
      EXPECT_EQ(Text(kDmio, u"Name"), u"WinDg0");
      EXPECT_FALSE(System().HasKey(kVolmgrx));
    }
    const std::optional<DynamicBootInfo> read = ReadDynamicBootInfo(provider_, k.kind);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->groupId, info_.groupId);
    // The newer systems keep no name.
    EXPECT_EQ(read->groupName, k.packId ? u"" : u"WinDg0");
    // Each operation opens the hive once.
    EXPECT_EQ(provider_.opened, (std::vector<std::u16string>{u"SYSTEM", u"SYSTEM"}));
  }
}

TEST_F(DynamicBoot, TheTextFormsAreLowerCaseWithOrWithoutBraces) {
  EXPECT_EQ(GuidToRegistryText(CountingGuid(), false), kCountingText);
  const std::u16string braced = GuidToRegistryText(CountingGuid(), true);
  // 32 digits, 4 hyphens and 2 braces.
  EXPECT_EQ(braced.size(), 38u);
  EXPECT_EQ(braced, std::u16string(u"{") + kCountingText + u"}");
}

TEST_F(DynamicBoot, TheBootDriverIsSwitchedInTheCurrentControlSetOfOlderSystemsOnly) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    provider_.hives.clear();
    SetUp();
    provider_.opened.clear();
    EnableDynamicBootDriver(provider_, k.kind);
    // Copied before the disabling call, which changes the same value.
    const uint32_t afterEnable = boost::get<uint32_t>(Value(kDmboot, u"Start")->data);
    DisableDynamicBootDriver(provider_, k.kind);
    const uint32_t afterDisable = boost::get<uint32_t>(Value(kDmboot, u"Start")->data);
    if (k.packId) {
      // For the newer kinds the call returns before the hive is even opened, so both the open list
      // and the change count stay empty.
      EXPECT_TRUE(provider_.opened.empty());
      EXPECT_EQ(afterEnable, 4u);
      EXPECT_EQ(System().changes, 0);
    } else {
      // Start 0 has the driver loaded at boot; disabling puts back 4, the value SetUp began with.
      EXPECT_EQ(afterEnable, 0u);
      EXPECT_EQ(afterDisable, 4u);
      EXPECT_EQ(Value(kDmboot, u"Start")->type, kDword);
    }
    EXPECT_EQ(boost::get<uint32_t>(Value(u"ControlSet002\\Services\\dmboot", u"Start")->data), 4u);
  }
}

TEST_F(DynamicBoot, AMissingDmbootKeyOrStartValueIsMade) {
  provider_.hives.clear();
  // SetUp's keys are cleared and not rebuilt, so dmboot does not exist. Current 3 must lead to
  // ControlSet003, the number padded to three digits.
  System().Set(u"Select", u"Current", Data(uint32_t(3)), kDword);
  EnableDynamicBootDriver(provider_, 20);
  const FakeRegNodeValue* start = Value(u"ControlSet003\\Services\\dmboot", u"Start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(boost::get<uint32_t>(start->data), 0u);
}

TEST_F(DynamicBoot, ClearingRemovesTheRecordAndOnlyAMissingDmioKeyFails) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.kind);
    provider_.hives.clear();
    SetUp();
    WriteDynamicBootInfo(provider_, info_, k.kind);
    ClearDynamicBootInfo(provider_, k.kind);
    if (k.packId) {
      // Only the value goes for the newer kinds, and clearing a second time is silent.
      EXPECT_EQ(Value(kVolmgrx, u"PrimaryPackId"), nullptr);
      EXPECT_FALSE(ReadDynamicBootInfo(provider_, k.kind));
      EXPECT_NO_THROW(ClearDynamicBootInfo(provider_, k.kind));
    } else {
      // The older kinds lose the whole Primary Disk Group key but keep its parent. A second clear
      // finds no key to delete and fails with kDeleteKey as the reason.
      EXPECT_FALSE(System().HasKey(kDmio));
      EXPECT_TRUE(System().HasKey(u"ControlSet001\\Services\\dmio\\Boot Info"));
      const Common::Error again = ErrorOf([&] { ClearDynamicBootInfo(provider_, k.kind); });
      EXPECT_EQ(again.Code(), 0x10047Fu);
      EXPECT_EQ(again.Reason().Code(), Common::RegistryCodes::kDeleteKey);
    }
  }
}

TEST_F(DynamicBoot, RefusedInputsAndFailuresComeBackAsThePartsAnswer) {
  struct Case {
    const char* what;
    uint32_t kind;
    DynamicBootInfo info;
    bool refuseWrites;
    uint32_t code;
    uint32_t reason;
    // Tells how far the call got: a zero id is refused before the hive is opened (0), a missing
    // name only after it (1).
    size_t opened;
  };
  const Case cases[] = {
      {"zero id, older system", 20, {Common::GuidTemplate<true>(), u"WinDg0"}, false, 0x100404, 0, 0},
      {"zero id, newer system", 23, {Common::GuidTemplate<true>(), u"WinDg0"}, false, 0x100404, 0, 0},
      {"no name, older system", 19, {CountingGuid(), u""}, false, 0x100404, 0, 1},
      {"a refused write, older", 21, {CountingGuid(), u"WinDg0"}, true, 0x10047F, Common::RegistryCodes::kWriteString, 1},
      {"a refused write, newer", 24, {CountingGuid(), u"WinDg0"}, true, 0x10047F, Common::RegistryCodes::kWriteString, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.hives.clear();
    SetUp();
    provider_.opened.clear();
    System().changes = 0;
    System().refuseWrites = c.refuseWrites;
    const Common::Error error = ErrorOf([&] { WriteDynamicBootInfo(provider_, c.info, c.kind); });
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Reason().Code(), c.reason);
    EXPECT_EQ(provider_.opened.size(), c.opened);
    // Holds for the nameless older case as well, so the id is not written ahead of the name check
    // and no half record is left.
    EXPECT_EQ(System().changes, 0);
  }
  // A newer system needs no name.
  provider_.hives.clear();
  // The last case left refuseWrites on; that flag went away with the cleared hive.
  SetUp();
  EXPECT_NO_THROW(WriteDynamicBootInfo(provider_, DynamicBootInfo{CountingGuid(), u""}, 22));

  System().refuseWrites = true;
  const Common::Error driver = ErrorOf([&] { DisableDynamicBootDriver(provider_, 20); });
  EXPECT_EQ(driver.Code(), 0x10047Fu);
  EXPECT_EQ(driver.Reason().Code(), Common::RegistryCodes::kWriteDword);
}

TEST_F(DynamicBoot, FailuresToReachTheControlSetComeAsTheyAre) {
  struct Case {
    const char* what;
    bool hasSystem;
    Data current;
    uint32_t code;
  };
  const Case cases[] = {
      {"no SYSTEM hive", false, Data(), Common::RegistryCodes::kOpenHive},
      {"Current is a text", true, Data(std::u16string(u"1")), 0x103C02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.hives.clear();
    // Skipped for the first case, because calling System() would bring the hive into being.
    if (c.hasSystem) System().Set(u"Select", u"Current", c.current, kString);
    // The code arrives unwrapped here, whereas a refused write comes as 0x10047F with the registry
    // code as its reason.
    EXPECT_EQ(ErrorOf([&] { WriteDynamicBootInfo(provider_, info_, 20); }).Code(), c.code);
    EXPECT_EQ(ErrorOf([&] { ClearDynamicBootInfo(provider_, 23); }).Code(), c.code);
    EXPECT_EQ(ErrorOf([&] { EnableDynamicBootDriver(provider_, 19); }).Code(), c.code);
    EXPECT_EQ(ErrorOf([&] { DisableDynamicBootDriver(provider_, 21); }).Code(), c.code);
    // Nothing is opened for the newer systems' driver.
    EXPECT_EQ(ErrorOf([&] { EnableDynamicBootDriver(provider_, 24); }).Code(), 0u);
    TraceCapture capture;
    // Reading does not throw on these failures: it returns nothing and traces one error that
    // carries the underlying code as its reason.
    EXPECT_FALSE(ReadDynamicBootInfo(provider_, 20));
    ASSERT_EQ(gTraced.size(), 1u);
    EXPECT_EQ(gTraced[0].level, 3);
    EXPECT_EQ(gTraced[0].code, 0x100408u);
    EXPECT_EQ(gTraced[0].reason, c.code);
  }
  Fdisk::WinRegistry::OnlineAccessProvider online(kLocalMachineRoot, true);
  EXPECT_EQ(ErrorOf([&] { WriteDynamicBootInfo(online, info_, 23); }).Code(), 0x100C07u);
  EXPECT_EQ(ErrorOf([&] { EnableDynamicBootDriver(online, 20); }).Code(), 0x100C07u);
  TraceCapture capture;
  EXPECT_FALSE(ReadDynamicBootInfo(online, 23));
  ASSERT_EQ(gTraced.size(), 1u);
  EXPECT_EQ(gTraced[0].reason, 0x100C07u);
}

TEST_F(DynamicBoot, ReadingTakesWhatOtherToolsWroteAndSaysNothingOfGaps) {
  struct Case {
    const char* what;
    uint32_t kind;
    const char16_t* id;    // null: not written
    const char16_t* name;  // likewise
    bool found;
    // The record is found but its id reads as all zeros, as with an id in braces under dmio; under
    // volmgrx braces are dropped wherever they stand, so {0302}0100-... reads as 03020100-...
    bool zeroId;
  };
  const Case cases[] = {
      {"dmio in braces", 20, u"{03020100-0504-0706-0809-0a0b0c0d0e0f}", u"G", true, true},
      {"dmio in upper case", 19, u"03020100-0504-0706-0809-0A0B0C0D0E0F", u"G", true, false},
      {"dmio without a name", 20, kCountingText, nullptr, false, false},
      {"dmio without an id", 21, nullptr, u"G", false, false},
      {"volmgrx without braces", 23, kCountingText, nullptr, true, false},
      {"volmgrx with stray braces", 22, u"{0302}0100-0504-0706-0809-0a0b0c0d0e0f}}", nullptr, true, false},
      {"volmgrx missing", 24, nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.hives.clear();
    SetUp();
    // The code's own choice of place decides where the case's id is planted, so the table gives
    // only the kind.
    const bool packId = KeepsPackId(c.kind);
    if (c.id != nullptr)
      System().Set(packId ? kVolmgrx : kDmio, packId ? u"PrimaryPackId" : u"ID", Data(std::u16string(c.id)), kString);
    if (c.name != nullptr) System().Set(kDmio, u"Name", Data(std::u16string(c.name)), kString);
    TraceCapture capture;
    const std::optional<DynamicBootInfo> read = ReadDynamicBootInfo(provider_, c.kind);
    // A missing id or name gives an empty result with no trace, unlike a hive that cannot be
    // reached.
    EXPECT_TRUE(gTraced.empty());
    ASSERT_EQ(read.has_value(), c.found);
    if (!read) continue;
    EXPECT_EQ(read->groupId, c.zeroId ? Common::GuidTemplate<true>() : CountingGuid());
  }
  // A number where a text belongs is not a registry failure.
  System().Set(kVolmgrx, u"PrimaryPackId", Data(uint32_t(5)), kDword);
  // The bad_get passes through to the caller, so callers cannot count on an empty result for a
  // value of the wrong type.
  EXPECT_THROW(ReadDynamicBootInfo(provider_, 23), boost::bad_get);
}

}  // namespace
