// The engine-wide parameter keys: their texts and value types, and the
// older names that stand for the same objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/operation.h"
#include "tests/support/error_testing.h"

namespace {

namespace K = Fdisk::EngineKeys;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
using TestSupport::CodeOf;

TEST(EngineKeys, NamesAreTheFixedTexts) {
  // Each pair refers to the key's own string, while the right side is a literal, so renaming a key
  // shows up here instead of changing both sides at once.
  const std::pair<const std::string&, const char*> names[] = {
      {K::StageID.name, "StageID"},
      {K::StageIDList.name, "StageIDList"},
      {K::StageHandle.name, "StageHandle"},
      {K::ComputerHandleList.name, "ComputerHandleList"},
      {K::OriginalOnlineOperatingSystemHandle.name, "OriginalOnlineOperatingSystemHandle"},
      {K::DiskIDList.name, "DiskIDList"},
      {K::DiskHandleList.name, "DiskHandleList"},
      {K::DriverID.name, "DriverID"},
      {K::DriverIDList.name, "DriverIDList"},
      {K::ArchiveHandle.name, "ArchiveHandle"},
      {K::BootPortionIDList.name, "BootPortionIDList"},
      {K::SystemPortionIDList.name, "SystemPortionIDList"},
      {K::OnlineOSPortionIDList.name, "OnlineOSPortionIDList"},
      {K::PSType.name, "PSType"},
      {K::Observer.name, "Observer"},
      {K::ProgressObserver.name, "ProgressObserver"},
      {K::SystemRestoreEnable.name, "SystemRestoreEnable"},
      {K::DiskOnlineStatus.name, "DiskOnlineStatus"},
      {K::Evacuate.name, "Evacuate"},
      {K::CreateNewGroupInOnlineOS.name, "CreateNewGroupInOnlineOS"},
      {K::IsInternalOperation.name, "IsInternalOperation"},
      {K::Split.name, "Split"},
  };
  // A string is compared with a literal, hence by content and not by address.
  for (const auto& name : names) EXPECT_EQ(name.first, name.second);
}

TEST(EngineKeys, OlderNamesAreTheSameKeys) {
  // Addresses are compared on purpose. Two separate keys of equal name and type would pass a
  // comparison of texts, but only an alias has the same address.
  EXPECT_EQ(&Fdisk::OperationVars::PortionIDList, &K::PortionIDList);
  EXPECT_EQ(&Fdisk::ObjectKeys::kComputerHandle, &K::ComputerHandle);
  EXPECT_EQ(&Fdisk::FacadeKeys::PSType, &K::PSType);
  EXPECT_EQ(&Fdisk::FacadeKeys::DiskOnlineStatus, &K::DiskOnlineStatus);
  EXPECT_EQ(&Fdisk::Operations::kObserverVar, &K::Observer);
  EXPECT_EQ(&Fdisk::Operations::kIsInternalOperationVar, &K::IsInternalOperation);
}

TEST(EngineKeys, AVariableHoldsExactlyTheKeysType) {
  VarContainer bag;
  // Stores a uint32_t under the name of an existing key. Reading it through that key then raises
  // 0x100802, because the value is not converted to the key's type.
  ASSERT_FALSE(bag.Set(VarKey<uint32_t>(K::DiskOnlineStatus.name), 1u).Failed());
  EXPECT_EQ(CodeOf([&] { bag.Get(K::DiskOnlineStatus); }), 0x100802u);

  // Letter case makes another variable.
  ASSERT_FALSE(bag.Set(VarKey<bool>("evacuate"), true).Failed());
  EXPECT_FALSE(bag.Has(K::Evacuate));
  // Both spellings now live in the bag side by side, one false and one true. The two reads below
  // show that neither overwrote the other.
  ASSERT_FALSE(bag.Set(K::Evacuate, false).Failed());
  EXPECT_FALSE(bag.Get(K::Evacuate));
  // A key made on the spot finds the variable by name and type, so the key object used to store it
  // is not needed.
  EXPECT_TRUE(bag.Get(VarKey<bool>("evacuate")));
}

}  // namespace
