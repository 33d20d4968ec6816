// Parameter bags between symbols and engine handles.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <set>

#include "api/commandbase/parameter_translation.h"
#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/object_refs.h"
#include "engine/core/parameter_keys.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::CodeOf;
using ExecutionTests::NewHandle;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
namespace V = Fdisk::OperationVars;

// Translates parameter bags in place, from API symbol keys to engine handle keys with
// ParametersToEngine and back with ParametersToApi, and checks what is left in the bag afterwards.
// The fixture supplies one mapping that already knows two handles, a and b, under the symbols sa
// and sb, so a test can fill a bag with symbols and expect the matching handles. Both directions
// look symbols up in that same mapping, and something it does not know ends the translation with
// an error.
class ParameterTranslation : public ::testing::Test {
 protected:
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  Fdisk::ObjectHandle a = NewHandle(), b = NewHandle();
  Zoapi::Symbol sa = mapping.GetOrCreateSymbol(a), sb = mapping.GetOrCreateSymbol(b);
};

TEST_F(ParameterTranslation, EverySymbolKeyBecomesItsHandleKeyAndBack) {
  VarContainer bag;
  bag.Set(Zoapi::VmTagComputerSymbol, sa);
  bag.Set(Zoapi::VmTagDeviceSymbol, sb);
  bag.Set(Zoapi::VmTagPortionSymbol, sa);
  bag.Set(Zoapi::VmTagGroupSymbol, sb);
  bag.Set(Zoapi::VmTagOperatingSystemSymbol, sa);
  bag.Set(Zoapi::VmTagOriginalOnlineOperatingSystemSymbol, sb);
  bag.Set(Zoapi::VmTagPortionSymbolList, Zoapi::SymbolList{sb, sa});
  // An empty list still counts as a value: it has to arrive as an empty handle list under the
  // engine key, not disappear from the bag.
  bag.Set(Zoapi::VmTagComputerSymbolList, Zoapi::SymbolList{});
  bag.Set(VarKey<uint64_t>("Size"), uint64_t(77));
  Zoapi::LdmOpRequest request{sa, 0x100000002ull, 3, 0x400000005ull, 0x600000007ull};
  bag.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{request});
  Zoapi::DiskRange range{sb, 10, 20, 1, 2};
  bag.Set(Zoapi::VmTagAnalysisPlacement, Zoapi::DiskRangeSet{range});
  const VarContainer original = bag;

  Zoapi::ParametersToEngine(mapping, bag);
  EXPECT_EQ(bag.Get(V::ComputerHandle), a);
  EXPECT_EQ(bag.Get(V::DeviceHandle), b);
  EXPECT_EQ(bag.Get(V::PortionHandle), a);
  EXPECT_EQ(bag.Get(V::GroupHandle), b);
  EXPECT_EQ(bag.Get(V::OperatingSystemHandle), a);
  EXPECT_EQ(bag.Get(V::OriginalOnlineOperatingSystemHandle), b);
  EXPECT_EQ(bag.Get(V::PortionHandleList), (std::list<Fdisk::ObjectHandle>{b, a}));
  EXPECT_TRUE(bag.Get(VarKey<std::list<Fdisk::ObjectHandle>>("ComputerHandleList")).empty());
  const std::deque<Fdisk::LdmOpRequest2> requests = bag.Get(V::OpRequest2);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, a);
  // The request is flattened into 32-bit words, and a 64-bit field puts its low half first.
  // 0x100000002 becomes 2, 1; the plain 3 stays one word; 0x400000005 becomes 5, 4 and 0x600000007
  // becomes 7, 6.
  const uint32_t words[7] = {2, 1, 3, 5, 4, 7, 6};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(requests[0].words[i], words[i]) << i;
  EXPECT_EQ(bag.Get(VarKey<uint64_t>("Size")), 77u);
  EXPECT_FALSE(bag.Has(Zoapi::VmTagComputerSymbol.name));
  EXPECT_FALSE(bag.Has(Zoapi::VmTagAnalysisPlacement.name));

  Zoapi::ParametersToApi(mapping, bag);
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), sa);
  EXPECT_EQ(bag.Get(Zoapi::VmTagOriginalOnlineOperatingSystemSymbol), sb);
  EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbolList), (Zoapi::SymbolList{sb, sa}));
  EXPECT_EQ(bag.Get(Zoapi::VmTagLdmOpRequestList).front(), request);
  const Zoapi::DiskRange back = *bag.Get(Zoapi::VmTagAnalysisPlacement).begin();
  EXPECT_EQ(back.device, sb);
  EXPECT_EQ(back.begin, 10u);
  EXPECT_EQ(back.end, 20u);
  EXPECT_EQ(back.attribute1, 1u);
  EXPECT_EQ(back.attribute2, 0u);  // the engine form does not carry it
  // Equal sizes show that neither direction leaves a stray key behind: eleven entries went in, and
  // eleven remain after the way there and back.
  EXPECT_EQ(bag.Size(), original.Size());
}

TEST_F(ParameterTranslation, ReadOnlyTargetKeepsItsValueAndTheSourceGoes) {
  VarContainer bag;
  bag.Set(Zoapi::VmTagComputerSymbol, sa);
  // The engine key is already present and read-only, so the handle a translated from sa cannot
  // replace b. The symbol key is removed all the same, which means the API value is dropped
  // without an error.
  bag.Set(VarKey<Fdisk::ObjectHandle>(V::ComputerHandle.name, Fdisk::NamedVars::kReadOnly), b);
  Zoapi::ParametersToEngine(mapping, bag);
  EXPECT_EQ(bag.Get(V::ComputerHandle), b);
  EXPECT_FALSE(bag.Has(Zoapi::VmTagComputerSymbol.name));
}

TEST_F(ParameterTranslation, UnknownSymbolFailsWithTheEarlierStepsDone) {
  VarContainer bag;
  bag.Set(Zoapi::VmTagComputerSymbol, sa);
  // The first symbol of the list is known and the second is not, so the list fails as a whole.
  // Translation is not rolled back: the computer key has already become a handle, while the list
  // stays under its symbol key and no partial handle list is written.
  bag.Set(Zoapi::VmTagPortionSymbolList, Zoapi::SymbolList{sa, Zoapi::Symbol::FromText("01234567-89AB-CDEF-0123-456789ABCDEF")});
  EXPECT_EQ(CodeOf([&] { Zoapi::ParametersToEngine(mapping, bag); }), 0x360197u);
  EXPECT_TRUE(bag.Has(V::ComputerHandle.name));
  EXPECT_TRUE(bag.Has(Zoapi::VmTagPortionSymbolList.name));
  EXPECT_FALSE(bag.Has(V::PortionHandleList.name));

  VarContainer back;
  back.Set(V::DeviceHandle, NewHandle());
  EXPECT_EQ(CodeOf([&] { Zoapi::ParametersToApi(mapping, back); }), 0x360197u);
}

TEST_F(ParameterTranslation, NestedSourcesAreTranslatedAtEveryDepth) {
  VarContainer inner;
  inner.Set(Zoapi::VmTagPortionSymbol, sb);
  VarContainer middle;
  middle.Set(Zoapi::VmTagDeviceSymbol, sa);
  middle.Set(V::Source, inner);
  VarContainer bag;
  bag.Set(V::Source, middle);
  Zoapi::ParametersToEngine(mapping, bag);
  // The outer bag holds only a nested source, so the translation has to descend even where a level
  // has no symbol key of its own.
  const VarContainer m = bag.Get(V::Source);
  EXPECT_EQ(m.Get(V::DeviceHandle), a);
  EXPECT_EQ(m.Get(V::Source).Get(V::PortionHandle), b);
}

TEST_F(ParameterTranslation, BagsWithoutApiKeysAndWrongTypes) {
  VarContainer bag;
  bag.Set(V::ComputerHandle, a);
  bag.Set(VarKey<std::string>("Label"), std::string("x"));
  Zoapi::ParametersToEngine(mapping, bag);
  EXPECT_EQ(bag.Size(), 2u);
  EXPECT_EQ(bag.Get(V::ComputerHandle), a);

  VarContainer wrong;
  // The key has the right name but holds a uint32_t, and the mismatch is reported as an error
  // instead of the entry being skipped.
  wrong.Set(VarKey<uint32_t>(Zoapi::VmTagComputerSymbol.name), 5u);
  EXPECT_EQ(CodeOf([&] { Zoapi::ParametersToEngine(mapping, wrong); }), 0x100802u);
}

}  // namespace
