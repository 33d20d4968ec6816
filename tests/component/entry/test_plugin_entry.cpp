#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component/binding/component_stubs.h"
#include "component/sectoria/sectoria_manager_local.h"
#include "component/entry/plugin_entry.h"
#include "component/entry/reboot_manager.h"
#include "tests/component/packets/packet_testing.h"

namespace {

struct Expected {
  uint32_t id;
  const char* description;
  uint64_t major;
  std::vector<std::string> names;  // besides the two every component answers
};

const Expected kComponents[] = {
    {187, "Disk manager local, zo_api 2", 5, {"PN16DiskManagementEx18DiskManagerMounterE"}},
    {367, "Sectoria Manager 2", 1, {"PN16DiskManagementEx15SectoriaManagerE"}},
    {207, "RebootManager", 1, {"PN16RebootManagement13RebootManagerE"}},
};

TEST(PluginEntry, ThreeComponentsInOrderWithTheirNamesAndStubs) {
  EXPECT_EQ(ComponentGetPluginVersion(), 1);
  Core::ComponentList list;
  ComponentInitializePlugin(list);
  ASSERT_EQ(list.Size(), 3u);

  size_t i = 0;
  for (const auto& entry : list) {
    const Expected& expected = kComponents[i++];
    SCOPED_TRACE(expected.description);
    ComponentManagement::Component& component = *entry.first;
    EXPECT_EQ(component.GetId(), expected.id);
    EXPECT_EQ(component.GetDescription(), expected.description);
    EXPECT_EQ(component.GetMajorVersion(), expected.major);
    EXPECT_EQ(component.GetMinorVersion(), 1u);

    const Common::DynamicCaster& root = component;
    EXPECT_EQ(component.Cast("PN6Common13DynamicCasterE"), static_cast<const void*>(&root));
    EXPECT_EQ(component.Cast("PN19ComponentManagement9ComponentE"), static_cast<void*>(&component));
    for (const std::string& name : expected.names) EXPECT_NE(component.Cast(name.c_str()), nullptr) << name;
    // The routines are reached only through the stub.
    EXPECT_EQ(component.Cast("PN16DiskManagementEx13DiskManagerExE"), nullptr);
    EXPECT_EQ(component.Cast(nullptr), nullptr);
  }

  auto entry = list.begin();
  const auto* disks = dynamic_cast<const DiskManagementEx::DiskManagerExComponentStub*>(entry->second.get());
  ASSERT_NE(disks, nullptr);
  EXPECT_EQ(disks->ComponentId(), 187u);
  EXPECT_EQ(disks->ComponentName(), "DiskManagerEx");
  ++entry;
  const auto* sectors = dynamic_cast<const DiskManagementEx::SectoriaManagerComponentStub*>(entry->second.get());
  ASSERT_NE(sectors, nullptr);
  EXPECT_EQ(sectors->ComponentId(), 367u);
  EXPECT_EQ(sectors->ComponentName(), "SectoriaManager");
  ++entry;
  EXPECT_EQ(entry->second, nullptr) << "the reboot manager has no stub";

  // The cast of the reboot manager is the interface the host calls directly.
  auto* reboot = static_cast<RebootManagement::RebootManager*>(
      entry->first->Cast("PN16RebootManagement13RebootManagerE"));
  ASSERT_NE(reboot, nullptr);
  EXPECT_EQ(reboot->ReservedQuery(), 0u);
}

TEST(PluginEntry, TheDiskManagersStubCallsItsComponent) {
  Core::ComponentList list;
  ComponentInitializePlugin(list);
  const Core::ComponentStub& stub = *list.begin()->second;
  for (uint32_t number : {0u, 15u}) {
    const PacketTesting::Bytes request = PacketTesting::Fixture("");
    try {
      stub.GetRoutine(number, request.data(), static_cast<uint32_t>(request.size()), 0, nullptr);
      ADD_FAILURE() << number;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0xAD000Bu);
    }
  }
  const PacketTesting::Bytes request = PacketTesting::Fixture("<request_DiskManagerEx_Refresh/>");
  const Common::Error result =
      stub.GetRoutine(5, request.data(), static_cast<uint32_t>(request.size()), 0, nullptr)->Invoke();
  EXPECT_TRUE(result.Empty()) << "the disk manager refreshes a view of the empty machine";
}

TEST(PluginEntry, ASecondCallAppendsNewObjectsAndLeavesTheFirstAlone) {
  Core::ComponentList list;
  ComponentInitializePlugin(list);
  std::vector<const void*> first;
  for (const auto& entry : list) first.push_back(entry.first.get());
  ComponentInitializePlugin(list);
  ASSERT_EQ(list.Size(), 6u);
  size_t i = 0;
  for (const auto& entry : list) {
    if (i < 3) EXPECT_EQ(entry.first.get(), first[i]);
    else EXPECT_NE(entry.first.get(), first[i - 3]);
    EXPECT_EQ(entry.first->GetId(), kComponents[i % 3].id);
    ++i;
  }
}

class Registry : public Core::AddonRegistry {
 public:
  explicit Registry(bool take) : take_(take) {}
  void Add(std::unique_ptr<Core::Addon>& holder) override {
    ++calls;
    offered = holder.get();
    if (take_) taken = std::move(holder);
  }
  int calls = 0;
  const void* offered = nullptr;
  std::unique_ptr<Core::Addon> taken;

 private:
  bool take_;
};

TEST(PluginEntry, TheAddOnGoesToAHostThatTakesItAndIsDestroyedOtherwise) {
  Registry taking(true), leaving(false);
  LoadAddons(taking);
  LoadAddons(leaving);
  EXPECT_EQ(taking.calls, 1);
  EXPECT_EQ(leaving.calls, 1);
  ASSERT_NE(taking.taken, nullptr);
  EXPECT_EQ(taking.taken.get(), taking.offered);
  EXPECT_NE(taking.taken->Cast("PN14FileManagement5Addon8VfsAddonE"), nullptr);
  EXPECT_NE(taking.taken->Cast("PN6Common13DynamicCasterE"), nullptr);
  EXPECT_EQ(taking.taken->Cast("PN19ComponentManagement9ComponentE"), nullptr);
  // The add-on a host left is gone with the call (checked under ASan).
  EXPECT_EQ(leaving.taken, nullptr);
}

TEST(PluginEntry, AnAddFailureReachesTheHostAfterTheAddOnIsGone) {
  class Refusing : public Core::AddonRegistry {
   public:
    void Add(std::unique_ptr<Core::Addon>& holder) override {
      offered = holder != nullptr;
      throw Common::Error(0, 0x8F0001);
    }
    bool offered = false;
  } refusing;
  try {
    LoadAddons(refusing);
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x8F0001u);
  }
  EXPECT_TRUE(refusing.offered);
}

}  // namespace
