// An installed Windows system of the real stage writes its primary dynamic
// group and its boot driver's start type to its own registry (keys in
// memory here); its virtual copy and other systems touch no registry.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/os/os_objects.h"
#include "boot/osobjects/dynamic_boot_info.h"
#include "boot/osobjects/offline_os_registry.h"
#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/windows_identity.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/operation_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/fakes/fake_reg_key.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::InternalID;
using Fdisk::OperatingSystemImpl;
using Fdisk::WiseObject;
using Fdisk::WinRegistry::Data;
using TestSupport::ErrorOf;

constexpr uint32_t kXp = 20;
constexpr uint32_t kSeven = 23;
constexpr uint32_t kLinux = 33;

// The installation's registry is the shared keys in memory; its reader
// works on a copy of them. Every change is logged, and its flush may be
// made to fail.
class FakeRegistryChange : public Fdisk::RegistryChange {
 public:
  FakeRegistryChange(Fakes::FakeAccessProvider& registry, bool failFlush) : failFlush_(failFlush) {
    writer_.hives = registry.hives;
    reader_.hives = registry.hives;
  }
  Fdisk::WinRegistry::AccessProvider& Writer() override { return writer_; }
  Fdisk::WinRegistry::AccessProvider& Reader() override {
    for (auto& entry : reader_.hives) entry.second = writer_.hives[entry.first]->Clone();
    return reader_;
  }
  void Flush() override {
    if (failFlush_) Fdisk::Error::Throw(COMMON_LINE_TAG, 0x10047F, u"An internal error.");
  }

 private:
  bool failFlush_;
  Fakes::FakeAccessProvider writer_;
  Fakes::FakeAccessProvider reader_;
};

class RegistrySystem : public Fdisk::OperatingSystemOfflineOsReal {
 public:
  RegistrySystem(Fdisk::ComputerImpl* computer, const Fdisk::OperatingSystemDescription& description,
                 Fakes::FakeAccessProvider* registry)
      : OperatingSystemOfflineOsReal(computer, description), registry_(registry) {}
  int openings = 0;
  bool failFlush = false;

 protected:
  std::unique_ptr<Fdisk::RegistryChange> OpenRegistry() override {
    ++openings;
    return std::unique_ptr<Fdisk::RegistryChange>(new FakeRegistryChange(*registry_, failFlush));
  }

 private:
  Fakes::FakeAccessProvider* registry_;
};

Common::Guid GuidOf(uint8_t seed) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return Common::Guid::FromBytes(bytes);
}

class OfflineRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = StageTests::MakeTestStage();
    computer_ = WiseObject<Fakes::FakeComputer>(new Fakes::FakeComputer(stage_.get()));
    for (int i = 0; i < 3; ++i) {
      portions_.push_back(WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(computer_.get(), false)));
      computer_->AddPortion(portions_.back());
    }
    first_ = Dynamic(GuidOf(0x10), "WinDg0", {0});
    second_ = Dynamic(GuidOf(0x40), "OtherDg", {1});
    plain_ = Fdisk::PortionGroupImpl::Make(computer_.get(), {}, {},
                                           std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::MbrGroupImpl()));
    computer_->AddPortionGroup(plain_);
    System().Set(u"Select", u"Current", Data(uint32_t(1)), Common::RegistryTypes::kDword);
    System().Set(u"ControlSet001\\Services\\dmboot", u"Start", Data(uint32_t(4)), Common::RegistryTypes::kDword);
  }
  void TearDown() override {
    portions_.clear();
    computer_.reset();
  }
  WiseObject<Fdisk::PortionGroupImpl> Dynamic(const Common::Guid& guid, const std::string& name,
                                              const std::vector<size_t>& members) {
    Fdisk::LdmGroupImpl::GroupInfo info;
    info.guid = guid;
    info.name = name;
    Fdisk::PortionGroupImpl::PortionIdMap portions;
    for (size_t i : members) portions[portions_[i]->GetId()] = Fdisk::WeakObject<Fdisk::PortionImpl>(portions_[i]);
    const WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::PortionGroupImpl::Make(
        computer_.get(), {}, portions, std::unique_ptr<Fdisk::PortionGroupImpl::TypeImpl>(new Fdisk::LdmGroupImpl(info)));
    computer_->AddPortionGroup(group);
    return group;
  }
  WiseObject<RegistrySystem> Make(uint32_t kind, size_t systemPortion = 0) {
    const Fdisk::OperatingSystemDescription description(
        u"system", {portions_[systemPortion]->GetId(), u"\\WINDOWS"}, InternalID(), kind, {}, false);
    return WiseObject<RegistrySystem>(new RegistrySystem(computer_.get(), description, &registry_));
  }
  Fakes::FakeHive& System() { return *registry_.Hive(u"SYSTEM"); }
  uint32_t Start() {
    return boost::get<uint32_t>(System().Find(u"ControlSet001\\Services\\dmboot", u"Start")->data);
  }
  std::u16string Text(const std::u16string& path, const std::u16string& name) {
    const Fakes::FakeRegNode::Value* value = System().Find(path, name);
    return value == nullptr ? u"<none>" : boost::get<std::u16string>(value->data);
  }

  WiseObject<StageTests::TestStage> stage_;
  WiseObject<Fakes::FakeComputer> computer_;
  std::vector<WiseObject<Fdisk::PortionImpl>> portions_;

 public:
  WiseObject<Fdisk::PortionGroupImpl> first_, second_, plain_;

 protected:
  Fakes::FakeAccessProvider registry_;
};

const char16_t kDmio[] = u"ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";

TEST_F(OfflineRegistry, AnOlderSystemRecordsTheGroupAndSwitchesItsBootDriver) {
  const WiseObject<RegistrySystem> system = Make(kXp);
  ASSERT_FALSE(system->SetPrimaryDynamicGroup(*first_).Failed());
  EXPECT_EQ(system->GetPrimaryDynamicGroupId(), first_->GetId());
  EXPECT_EQ(Text(kDmio, u"ID"), Fdisk::WinRegistry::GuidToRegistryText(GuidOf(0x10), false));
  EXPECT_EQ(Text(kDmio, u"Name"), u"WinDg0");
  system->EnableDynamicBoot();
  EXPECT_EQ(Start(), 0u);
  system->DisableDynamicBoot();
  EXPECT_EQ(Start(), 4u);
  ASSERT_FALSE(system->ClearPrimaryDynamicGroup().Failed());
  EXPECT_FALSE(System().HasKey(kDmio));
  // The record keeps its group: the registry no longer names one.
  EXPECT_EQ(system->GetPrimaryDynamicGroupId(), first_->GetId());
  // Every change opened the registry once.
  EXPECT_EQ(system->openings, 4);
}

TEST_F(OfflineRegistry, ALaterSystemKeepsThePackIdAndHasNoBootDriverToSwitch) {
  const WiseObject<RegistrySystem> system = Make(kSeven);
  ASSERT_FALSE(system->SetPrimaryDynamicGroup(*second_).Failed());
  EXPECT_EQ(Text(u"ControlSet001\\Services\\volmgrx", u"PrimaryPackId"),
            Fdisk::WinRegistry::GuidToRegistryText(GuidOf(0x40), true));
  System().changes = 0;
  system->EnableDynamicBoot();
  system->DisableDynamicBoot();
  EXPECT_EQ(System().changes, 0);
  EXPECT_EQ(Start(), 4u);
  EXPECT_EQ(system->openings, 1);
}

TEST_F(OfflineRegistry, RefusedGroupsChangeNeitherTheRegistryNorTheRecord) {
  using Group = WiseObject<Fdisk::PortionGroupImpl> OfflineRegistry::*;
  struct Case {
    const char* what;
    Group before;  // null: none
    Group after;
    size_t systemPortion;
    uint32_t code;
  };
  const Case cases[] = {
      {"not a dynamic group", nullptr, &OfflineRegistry::plain_, 0, 0x10047F},
      {"away from the group that holds the system", &OfflineRegistry::first_, &OfflineRegistry::second_, 0, 0x100C07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    registry_.hives.clear();
    SetUp();
    const WiseObject<RegistrySystem> system = Make(kXp, c.systemPortion);
    if (c.before) {
      ASSERT_FALSE(system->SetPrimaryDynamicGroup(*(this->*c.before)).Failed());
    }
    const InternalID kept = system->GetPrimaryDynamicGroupId();
    const std::u16string id = Text(kDmio, u"ID");
    System().changes = 0;
    EXPECT_EQ(ErrorOf([&] { system->SetPrimaryDynamicGroup(*(this->*c.after)); }).Code(), c.code);
    EXPECT_EQ(System().changes, 0);
    EXPECT_EQ(Text(kDmio, u"ID"), id);
    EXPECT_EQ(system->GetPrimaryDynamicGroupId(), kept);
  }
  // A system outside its primary group may take another one.
  const WiseObject<RegistrySystem> elsewhere = Make(kXp, 2);
  ASSERT_FALSE(elsewhere->SetPrimaryDynamicGroup(*first_).Failed());
  ASSERT_FALSE(elsewhere->SetPrimaryDynamicGroup(*second_).Failed());
  EXPECT_EQ(Text(kDmio, u"Name"), u"OtherDg");
}

TEST_F(OfflineRegistry, RegistryFailuresReachTheCaller) {
  const WiseObject<RegistrySystem> system = Make(kXp);
  // No dmio record to remove.
  EXPECT_EQ(ErrorOf([&] { system->ClearPrimaryDynamicGroup(); }).Code(), 0x10047Fu);
  System().refuseWrites = true;
  EXPECT_EQ(ErrorOf([&] { system->SetPrimaryDynamicGroup(*first_); }).Code(), 0x10047Fu);
  EXPECT_FALSE(system->GetPrimaryDynamicGroupId().IsValid());
  EXPECT_EQ(ErrorOf([&] { system->EnableDynamicBoot(); }).Code(), 0x10047Fu);
  EXPECT_EQ(Start(), 4u);
  // A change whose flush fails is no change: the record keeps its group.
  System().refuseWrites = false;
  ASSERT_FALSE(system->SetPrimaryDynamicGroup(*first_).Failed());
  system->failFlush = true;
  const WiseObject<RegistrySystem> elsewhere = Make(kXp, 2);
  elsewhere->failFlush = true;
  EXPECT_EQ(ErrorOf([&] { elsewhere->SetPrimaryDynamicGroup(*second_); }).Code(), 0x10047Fu);
  EXPECT_FALSE(elsewhere->GetPrimaryDynamicGroupId().IsValid());
  EXPECT_EQ(ErrorOf([&] { system->DisableDynamicBoot(); }).Code(), 0x10047Fu);
  EXPECT_EQ(ErrorOf([&] { system->ClearPrimaryDynamicGroup(); }).Code(), 0x10047Fu);
}

TEST_F(OfflineRegistry, VirtualCopiesAndOtherSystemsTouchNoRegistry) {
  const WiseObject<RegistrySystem> linux = Make(kLinux);
  ASSERT_FALSE(linux->SetPrimaryDynamicGroup(*first_).Failed());
  ASSERT_FALSE(linux->ClearPrimaryDynamicGroup().Failed());
  linux->EnableDynamicBoot();
  linux->DisableDynamicBoot();
  EXPECT_EQ(linux->openings, 0);

  const WiseObject<RegistrySystem> xp = Make(kXp);
  const WiseObject<OperatingSystemImpl> copy = xp->CreateVirtual(computer_.get());
  ASSERT_TRUE(copy);
  ASSERT_FALSE(copy->SetPrimaryDynamicGroup(*first_).Failed());
  EXPECT_EQ(copy->GetPrimaryDynamicGroupId(), first_->GetId());
  copy->EnableDynamicBoot();
  ASSERT_FALSE(copy->ClearPrimaryDynamicGroup().Failed());
  EXPECT_FALSE(copy->GetPrimaryDynamicGroupId().IsValid());
  EXPECT_EQ(xp->openings, 0);
  EXPECT_EQ(System().changes, 0);
}

TEST_F(OfflineRegistry, TheGroupTheRegistryNamesIsLookedUpByItsGuid) {
  struct Case {
    const char* what;
    uint32_t kind;
    Common::Guid guid;
    bool found;
  };
  const Case cases[] = {
      {"older system, a group of the computer", kXp, GuidOf(0x40), true},
      {"later system, a group of the computer", kSeven, GuidOf(0x10), true},
      {"a GUID of no group", kXp, GuidOf(0x70), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    registry_.hives.clear();
    SetUp();
    Fdisk::WinRegistry::WriteDynamicBootInfo(registry_, {c.guid, u"named"}, c.kind);
    const WiseObject<RegistrySystem> system = Make(c.kind);
    const WiseObject<Fdisk::PortionGroupImpl> group = Fdisk::ReadPrimaryDynamicGroup(*system, registry_);
    ASSERT_EQ(static_cast<bool>(group), c.found);
    if (group) {
      const Fdisk::LdmGroupImpl* type = dynamic_cast<const Fdisk::LdmGroupImpl*>(&group->GetTypeImpl());
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type->GetGuid(), c.guid);
    }
  }
  EXPECT_FALSE(Fdisk::FindDynamicGroupByGuid(*computer_, Common::Guid()));
}

// The version block, the name and the primary group a system takes from its
// SOFTWARE and SYSTEM hives when it is made; the alignment it then asks for
// follows the version.
TEST_F(OfflineRegistry, TheIdentityGivesTheVersionBlockAndTheNameAndTheAlignmentFollows) {
  using Fdisk::WinRegistry::VersionNumber;
  const char16_t version[] = u"Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    const char* what;
    uint32_t kind;
    std::vector<std::pair<const char16_t*, Data>> software;
    std::optional<VersionNumber> os;
    std::optional<VersionNumber> pack;
    std::u16string name;
    bool vista;
  };
  const auto text = [](const char16_t* t) { return Data(std::u16string(t)); };
  const Case cases[] = {
      {"XP SP3",
       kXp,
       {{u"CurrentVersion", text(u"5.1")},
        {u"CurrentBuildNumber", text(u"2600")},
        {u"CSDVersion", text(u"Service Pack 3")},
        {u"ProductName", text(u"Microsoft Windows XP")}},
       VersionNumber{5, 1, 2600},
       VersionNumber{3, 0, 0},
       u"",
       false},
      {"7 SP1 with an empty product name",
       kSeven,
       {{u"CurrentVersion", text(u"6.1")},
        {u"CurrentBuildNumber", text(u"7601")},
        {u"CSDVersion", text(u"Service Pack 1")},
        {u"ProductName", text(u"")}},
       VersionNumber{6, 1, 7601},
       VersionNumber{1, 0, 0},
       u"Microsoft Windows",
       true},
      {"a version of another type", kSeven, {{u"CurrentVersion", Data(uint32_t(6))}}, std::nullopt, std::nullopt,
       u"Microsoft Windows", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    registry_.hives.clear();
    SetUp();
    for (const auto& value : c.software)
      registry_.Hive(u"SOFTWARE")
          ->Set(version, value.first, value.second,
                value.second.which() == Data(uint32_t(0)).which() ? Common::RegistryTypes::kDword
                                                                  : Common::RegistryTypes::kString);
    Fdisk::WinRegistry::WriteDynamicBootInfo(registry_, {GuidOf(0x40), u"OtherDg"}, c.kind);
    const WiseObject<RegistrySystem> system = Make(c.kind);
    // Made over a portion without a volume: the registry cannot be opened.
    EXPECT_EQ(system->GetName(), u"system");
    EXPECT_FALSE(system->GetWindowsVersion().OSVersion.has_value());
    system->ReadFromRegistry(registry_);
    const Fdisk::WinRegistry::VersionInformation block = system->GetWindowsVersion();
    EXPECT_EQ(block.OSVersion.has_value(), c.os.has_value());
    if (block.OSVersion && c.os) EXPECT_TRUE(*block.OSVersion == *c.os);
    EXPECT_EQ(block.ServicePackVersion.has_value(), c.pack.has_value());
    if (block.ServicePackVersion && c.pack) EXPECT_EQ(block.ServicePackVersion->Major, c.pack->Major);
    // The name is the identity's product name, whatever suffixes it takes.
    if (c.name.empty())
      EXPECT_EQ(system->GetName(), Fdisk::WinRegistry::ReadVersionInformation(registry_, c.kind).productName);
    else
      EXPECT_EQ(system->GetName(), c.name);
    EXPECT_NE(system->GetName(), u"");
    // The group is read whatever became of the version.
    EXPECT_EQ(system->GetPrimaryDynamicGroupId(), second_->GetId());
    const auto factory = Fdisk::CreateAlignerFactoryForOs(*system);
    EXPECT_EQ(dynamic_cast<const Fdisk::VistaAlignerFactory*>(factory.get()) != nullptr, c.vista);
  }
}

TEST_F(OfflineRegistry, ANonWindowsSystemKeepsItsNameAndAnEmptyBlock) {
  registry_.Hive(u"SOFTWARE")->Set(u"Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion",
                                   Data(std::u16string(u"6.1")), Common::RegistryTypes::kString);
  const WiseObject<RegistrySystem> system = Make(kLinux);
  EXPECT_EQ(system->GetName(), u"system");
  EXPECT_FALSE(system->GetWindowsVersion().OSVersion.has_value());
  EXPECT_FALSE(system->GetWindowsVersion().Capabilities.has_value());
}

// Which registry a system opens: none for another kind and none without a
// system portion, nothing mounted; the online one for the running system,
// nothing mounted; the offline one over the mounted system root, which a
// root missing on the volume refuses.
TEST_F(OfflineRegistry, TheOpenerGivesEachSystemItsOwnRegistry) {
  const WiseObject<RegistrySystem> linux = Make(kLinux);
  const WiseObject<RegistrySystem> installed = Make(kSeven);
  const WiseObject<OperatingSystemImpl> running(new Fdisk::OperatingSystemActiveOsReal(
      computer_.get(), Fdisk::OperatingSystemDescription(u"host", {InternalID(), u"\\WINDOWS"}, InternalID(), kSeven,
                                                          {}, false)));
  const WiseObject<OperatingSystemImpl> unplaced(new Fdisk::OperatingSystemOfflineOsReal(
      computer_.get(), Fdisk::OperatingSystemDescription(u"x", {InternalID(), u"\\WINDOWS"}, InternalID(), kSeven,
                                                          {}, false)));
  Fakes::ScopedFakeMounter mounter;
  struct Case {
    const char* what;
    const OperatingSystemImpl* system;
    bool missingRoot;
    uint32_t code;
    size_t mounts;
  };
  const Case cases[] = {
      {"a Linux system", linux.get(), false, 0x10047F, 0},
      {"an installation without a system portion", unplaced.get(), false, 0x10047F, 0},
      {"the running system", running.get(), false, 0, 0},
      {"an installation", installed.get(), false, 0, 1},
      {"an installation whose root is not on the volume", installed.get(), true, 0x10047F, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mounter.log.calls.clear();
    mounter.log.missing.clear();
    // The description keeps the root folded to lower case.
    if (c.missingRoot) mounter.log.missing.push_back(u"windows");
    std::unique_ptr<Fdisk::WinRegistry::AccessProvider> provider;
    EXPECT_EQ(TestSupport::CodeOf([&] { provider = Fdisk::OpenWinRegistry(*c.system, true); }), c.code);
    EXPECT_EQ(mounter.log.calls.size(), c.mounts);
    for (const auto& call : mounter.log.calls) EXPECT_TRUE(call.writable);
    if (c.code != 0) continue;
    ASSERT_TRUE(provider);
    const auto* online = dynamic_cast<const Fdisk::WinRegistry::OnlineAccessProvider*>(provider.get());
    EXPECT_EQ(online != nullptr, c.system == running.get());
    if (online == nullptr) continue;
    EXPECT_EQ(online->GetRootKey(), 0x80000002u);
    EXPECT_TRUE(online->IsWritable());
    EXPECT_EQ(TestSupport::CodeOf([&] { provider->OpenHive(u"SYSTEM"); }), 0x100C07u);
  }
}

}  // namespace
