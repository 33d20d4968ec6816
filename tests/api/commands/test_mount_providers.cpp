// The volume and operating-system providers over the recording mounter:
// the volume's provider finds its engine portion through the view's stored
// commands (a real load of MBR images), and both refuse a path that climbs
// with ".." before the mounter is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/commandbase/simple_disk.h"
#include "api/commandbase/stored_command_list.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/model/mount_providers.h"
#include "engine/core/base/log.h"
#include "tests/api/model/model_fixture.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/support/command_execution.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;
namespace C = Zoapi::Commands;

// A view whose stored commands are the test's.
class StoredView : public ApiTest::FakeView {
 public:
  // Reads the member at the time of the call, so a command that a test queues after setup is seen
  // by the provider's next lookup.
  Zoapi::StoredCommandList GetStoredCommandList() const override { return commands; }
  Zoapi::StoredCommandList commands;
};

class MountProvidersOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string path = dir_ / "disk0.img";
    PlatformTest::MakeSparse(path, 32u << 20);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path}, "label: dos\nstart=2048, size=8192, type=83\n");
    // Stops the setup before the load, and gtest then skips the test body.
    ASSERT_EQ(made.status, 0) << made.err;
    SetManifest({path + " 512"});
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
    master_ = Fdisk::GetMaster();
    stage_ = master_->GetRealStage();

    // The load, stored as a view stores it.
    Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
    // Copied before Execute, which fills mapping with symbols. The list needs both states: the one
    // it starts from and the one the load leaves.
    const Zoapi::SymbolMapping before = mapping;
    bool volatile cancel = false;
    ExecutionTests::RecordingObserver observer;
    load_.reset(new C::LoadLocalComputer(VarContainer()));
    try {
      load_->Execute(Zoapi::DefaultCommandExecutionDataProvider::Create(stage_, &mapping, &cancel, &observer));
    } catch (const Common::Error& error) {
      FAIL() << Fdisk::Log::ErrorToString(error);
    }
    view_->commands = Zoapi::MakeStoredCommandList(stage_, before);
    // Stored with the mapping as it stands after the load, since the provider must later turn the
    // volume's symbol back into a handle with that state.
    Zoapi::StoreCommand(view_->commands, stage_, mapping, load_);

    // The partition's portion and its symbol.
    const auto real = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage_);
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = real->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    // Each entry pairs a handle with a weak reference, which has to be locked before use and may
    // be empty.
    for (const auto& entry : computer->EnumeratePortions()) {
      const Fdisk::WiseObject<Fdisk::Portion> portion = entry.second.Lock();
      const auto impl = Fdisk::DynamicPointerCast<Fdisk::PortionImpl>(portion);
      // The size picks out the partition, which sfdisk made 8192 sectors long; other portions of
      // the disk have to differ in size for this to find the right one.
      if (impl && impl->GetSize() == 8192) {
        portion_ = portion;
        // Looked up in the mapping the load filled; a portion without a symbol gives a null one
        // and fails the assertion below.
        portionSymbol_ = mapping.FindSymbol(entry.first);
      }
    }
    ASSERT_TRUE(portion_);
    // Held strongly by the fixture, so the raw computer pointer that a test passes to its fake
    // system stays valid.
    computer_ = computer;
    ASSERT_FALSE(portionSymbol_.IsNull());

    // The model side: the volume in a group of the loaded computer, owned
    // by the view, with the provider under test.
    provider_.reset(new Zoapi::BackSearchVolumeMountProvider());
    // The volume takes its provider in the constructor, while the provider must know its volume,
    // so the provider is made first and given its owner afterwards.
    volume_.reset(new Zoapi::MbrVolume(portionSymbol_, {}, provider_, {}, Zoapi::PS::Mbr::VolumeParams()));
    provider_->SetOwner(boost::static_pointer_cast<Zoapi::Volume>(volume_));
    const auto group = ApiTest::MakeGroup(ApiTest::Sym(20), {volume_}, {});
    const auto local = ApiTest::MakeLocal(load_->GetResultSymbol(), {}, {group});
    // The provider climbs from volume to group to computer to view to reach the stored commands.
    // The computer therefore carries the symbol that the load gave, and the view as its owner.
    local->SetOwner(boost::shared_ptr<Zoapi::View>(view_));
    view_->computers.push_back(local);
  }

  Fdisk::WiseObject<Fdisk::Stage> stage_;
  boost::shared_ptr<StoredView> view_{new StoredView()};
  boost::shared_ptr<C::LoadLocalComputer> load_;
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  Fdisk::WiseObject<Fdisk::Portion> portion_;
  Zoapi::Symbol portionSymbol_;
  boost::shared_ptr<Zoapi::BackSearchVolumeMountProvider> provider_;
  boost::shared_ptr<Zoapi::DiskSpace> volume_;
};

TEST_F(MountProvidersOnImages, TheVolumeHandsItsLoadedPortionAndPathToTheMounter) {
  Fakes::ScopedFakeMounter fake;
  // Mode 1 is handed on as it is, and the nonzero flags value 7 arrives at the mounter as
  // writable.
  const boost::shared_ptr<rio_dir> root = provider_->Mount(1, 7);
  ASSERT_TRUE(root);
  (void)provider_->Mount(2, 0);
  ASSERT_EQ(fake.log.calls.size(), 2u);
  EXPECT_EQ(fake.log.calls[0].what, "mount");
  // The very engine object is compared, which shows that the symbol was resolved to the loaded
  // portion and not to a copy.
  EXPECT_EQ(fake.log.calls[0].object, portion_.get());
  EXPECT_EQ(fake.log.calls[0].mode, 1u);
  EXPECT_TRUE(fake.log.calls[0].writable);
  EXPECT_EQ(fake.log.calls[1].mode, 2u);

  const boost::shared_ptr<rio_dir> dir = provider_->OpenDirectory(u"home/user", 1, 0);
  ASSERT_TRUE(dir);
  // The path is opened below the mounted root and arrives unchanged.
  EXPECT_EQ(dynamic_cast<Fakes::FakeDirectory&>(*dir).Path(), u"root|home/user");
  fake.log.missing = {u"absent"};
  // A directory that does not exist is a null result, not an exception.
  EXPECT_FALSE(provider_->OpenDirectory(u"absent", 1, 0));

  const size_t asked = fake.log.calls.size();
  // The climbing part is tried alone, in the middle, at the end and at the start, with both kinds
  // of slash.
  for (const char16_t* path : {u"..", u"a/../b", u"a\\..", u"../etc"})
    EXPECT_EQ(CodeOf([&] { provider_->OpenDirectory(path, 1, 0); }), 0x104007u) << std::u16string(path).size();
  // An unchanged call count shows that the refusal came before the mounter was asked.
  EXPECT_EQ(fake.log.calls.size(), asked);
  // Dots that do not climb are names.
  EXPECT_TRUE(provider_->OpenDirectory(u"a/..b/.../c.", 1, 0));
}

// No fake is installed here, so the calls meet the default mounter.
TEST_F(MountProvidersOnImages, WithoutAMounterNothingIsReturned) {
  boost::shared_ptr<rio_dir> root;
  // The assignment sits inside the lambda, so root keeps its null value when Mount throws.
  const uint32_t code = CodeOf([&] { root = provider_->Mount(1, 0); });
  EXPECT_EQ(code, 0x104002u);
  EXPECT_FALSE(root);
  try {
    provider_->Mount(0, 0);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x104001u);
    // Mode 0 fails with a different code from mode 1, and the cause is carried as the error's
    // reason.
    EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kNotImplemented);
  }
}

TEST_F(MountProvidersOnImages, SectorAccessIsThePortionsOwn) {
  const boost::shared_ptr<Zoapi::SimpleDisk> disk = provider_->GetSimpleDisk(0);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->GetSectorSize(), 512u);
  // The last valid sector is 8192 - 1, counted from the partition's start; the whole image would
  // have ended at 65535.
  EXPECT_EQ(disk->GetMaxAbsSector(), 8191u);
  std::vector<uint8_t> sector(512);
  EXPECT_TRUE(disk->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Empty());
  // A refused write comes back as an error value, whereas an unknown disk index, as below, throws.
  EXPECT_EQ(disk->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1).Code(), 0x100402u);
  EXPECT_EQ(CodeOf([&] { provider_->GetSimpleDisk(9); }), 0x360002u);
}

TEST_F(MountProvidersOnImages, ContentChangedByQueuedCommandsCannotBeBrowsed) {
  Fakes::ScopedFakeMounter fake;
  VarContainer format;
  (void)format.Set(Zoapi::VmTagPortionSymbol, portionSymbol_);
  // The format is stored but never run, so the mapping is the current one unchanged. Its place
  // after the load is what matters: a search back from the newest command meets it first.
  Zoapi::StoreCommand(view_->commands, stage_, Zoapi::GetCurrentSymbolMapping(view_->commands),
                      boost::shared_ptr<Zoapi::CommandBase>(new C::Format(format)));
  EXPECT_EQ(CodeOf([&] { provider_->Mount(1, 0); }), 0x3602C0u);
  // The decision rests on the stored commands alone, without a call to the mounter.
  EXPECT_TRUE(fake.log.calls.empty());
  // A volume whose view has gone.
  view_->computers.clear();
  EXPECT_EQ(CodeOf([&] { provider_->GetSimpleDisk(0); }), 0x360002u);
}

TEST_F(MountProvidersOnImages, TheSystemAndPathGoThroughUnlessThePathClimbsOrTheSystemHasGone) {
  Fakes::ScopedFakeMounter fake;
  Fdisk::WiseObject<Fakes::FakeMountingSystem> system(new Fakes::FakeMountingSystem(computer_.get(), "os", nullptr));
  // The provider is built from a weak reference, so system stays the owner and can end the
  // object's life further down.
  Zoapi::OSMountProvider provider{Fdisk::WeakObject<Fdisk::OperatingSystem>(Fdisk::WiseObject<Fdisk::OperatingSystem>(system))};
  const boost::shared_ptr<rio_dir> dir = provider.OpenDirectory(u"C:\\Users", 2, 4);
  ASSERT_TRUE(dir);
  ASSERT_EQ(fake.log.calls.size(), 1u);
  EXPECT_EQ(fake.log.calls[0].what, "open");
  // Cast to the base class first, so that the comparison uses the same address the mounter was
  // given.
  EXPECT_EQ(fake.log.calls[0].object, static_cast<const Fdisk::OperatingSystem*>(system.get()));
  EXPECT_EQ(fake.log.calls[0].path, u"C:\\Users");
  EXPECT_EQ(fake.log.calls[0].mode, 2u);
  EXPECT_TRUE(fake.log.calls[0].writable);

  // Refused by its text, although the path starts from a drive.
  EXPECT_EQ(CodeOf([&] { provider.OpenDirectory(u"C:\\Users\\..\\..", 2, 0); }), 0x104007u);
  EXPECT_EQ(fake.log.calls.size(), 1u);
  system.reset();
  // With the owner gone the weak reference is empty: an ordinary path now fails with 0x360002, the
  // code used above for a volume without its view.
  EXPECT_EQ(CodeOf([&] { provider.OpenDirectory(u"C:\\Users", 2, 0); }), 0x360002u);
  EXPECT_EQ(fake.log.calls.size(), 1u);
}

}  // namespace
