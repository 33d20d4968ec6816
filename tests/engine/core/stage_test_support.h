#pragma once
// A stage of its own kind for the tests of the common stage code: it holds
// its local computer and archives as the real stage does, but loads a
// FakeComputer (or whatever `loader` makes) and needs no master. Its
// factories record what they were given.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/operations/operations.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_operations.h"

namespace StageTests {

#define STAGE_TESTS_FACTORIES(X)                                                                      \
  X(Retain) X(Create) X(Delete) X(Show) X(Hide) X(Wipe) X(Copy) X(Copy2) X(Move) X(CopyZeroTrack)    \
  X(CopyDisk) X(Resize) X(Merge) X(Split) X(Remove) X(Deploy) X(Convert) X(ClearGroup) X(Format)     \
  X(SetVolumeLabel) X(SystemRestore) X(SetVolumeLetter) X(SetVolumePath) X(CheckArchive)             \
  X(CheckVolume) X(InitDisk) X(CopyBootability) X(Backup) X(Restore) X(ChangeType) X(Change)         \
  X(OpenForeignComputer) X(OpenArchive) X(CloseArchive) X(OpenLocalComputer)                         \
  X(DetectOperatingSystems) X(MigrateDisks) X(ChangePrimaryDynamicGroup) X(ChangeDiskOnlineStatus)   \
  X(Evacuate)

class TestStage : public Fdisk::StageImpl {
 public:
  explicit TestStage(uint32_t mode = 0) : StageImpl(nullptr, mode) {}
  ~TestStage() override {
    archives.clear();
    local.reset();
  }

  Fdisk::WeakObject<Fdisk::ComputerImpl> GetLocalComputerImpl() const override {
    return Fdisk::WeakObject<Fdisk::ComputerImpl>(local);
  }
  ArchiveIdMap GetArchiveImpls() const override {
    ArchiveIdMap map;
    for (const auto& entry : archives) map.emplace(entry.first, Fdisk::WeakObject<Fdisk::ArchiveImpl>(entry.second));
    for (const auto& entry : ghosts) map.emplace(entry.first, entry.second);
    return map;
  }
  bool IsVirtual() const override { return false; }
  void Accept(Visitor&) override {}
  void Accept(ConstVisitor&) const override {}
  std::unique_ptr<Fdisk::StageVirtual> CreateVirtualCopy(uint32_t) override { return nullptr; }
  bool IsPlatformRebootRequired() const override {
    ++platformAsks;
    return platformReboot;
  }
  void LoadLocalComputer(Fdisk::ProgressObserver* progress) override {
    ++loads;
    if (local) return;
    if (loader) {
      loader(progress);
      return;
    }
    Fdisk::WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(this, u"local"));
    local = computer;
    computer->Refresh(progress);
  }
  void ResetLocalComputer() override {
    ++resets;
    local.reset();
  }
  Fdisk::InternalID AddArchive(const Fdisk::WiseObject<Fdisk::ArchiveImpl>& archive,
                               const Fdisk::NamedVars::VarContainer&) override {
    const Fdisk::InternalID id = archive->GetId();
    archives.emplace(id, archive);
    if (addArchiveError.Failed()) Fdisk::Error::Throw(addArchiveError);
    for (const auto& entry : archive->GetComputers()) entry.second.Lock()->RefreshLocked(nullptr);
    return id;
  }
  void RemoveArchive(Fdisk::InternalID id) override {
    ++removes;
    archives.erase(id);
  }

  // Public access to the stage's own foreign computers and proxy.
  ForeignComputerMap& Foreign() { return ForeignComputers(); }
  void Observe(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer) { AttachProxy(computer); }
  Fdisk::ComputerObserver* Proxy() { return static_cast<Fdisk::StageImplObserver*>(this); }

  Fdisk::WiseObject<Fdisk::ComputerImpl> local;
  std::function<void(Fdisk::ProgressObserver*)> loader;
  std::map<Fdisk::InternalID, Fdisk::WiseObject<Fdisk::ArchiveImpl>> archives;
  // Entries whose archive is gone.
  std::map<Fdisk::InternalID, Fdisk::WeakObject<Fdisk::ArchiveImpl>> ghosts;
  Common::Error addArchiveError;
  bool platformReboot = false;
  mutable int platformAsks = 0;
  int loads = 0;
  int resets = 0;
  int removes = 0;

  // What the protected factories were given.
  std::string lastFactory;
  const Fdisk::NamedVars::VarContainer* lastVars = nullptr;
  Fdisk::Operations::Observer* lastObserver = nullptr;
  Common::Error factoryError;

  // When set, the public factories hand out recording fakes of the public
  // operation interfaces instead of building the engine's operations.
  Fakes::OperationScript* fakeOperations = nullptr;

#define STAGE_TESTS_PUBLIC_FACTORY(Name)                                                              \
  std::unique_ptr<Fdisk::Operations::Name> Make##Name(const Fdisk::NamedVars::VarContainer& vars,    \
                                                      Fdisk::Operations::Observer* observer) override { \
    if (!fakeOperations) return StageImpl::Make##Name(vars, observer);                                \
    if (factoryError.Failed()) Fdisk::Error::Throw(factoryError);                                     \
    return std::unique_ptr<Fdisk::Operations::Name>(                                                  \
        new Fakes::FakeFor<Fdisk::Operations::Name>::Type(fakeOperations, #Name, vars, observer));     \
  }
  STAGE_TESTS_FACTORIES(STAGE_TESTS_PUBLIC_FACTORY)
#undef STAGE_TESTS_PUBLIC_FACTORY

 protected:
#define STAGE_TESTS_FACTORY(Name)                                                                 \
  std::unique_ptr<Fdisk::Operations::Name##Impl> Make##Name##Impl(const Fdisk::NamedVars::VarContainer& vars, \
                                                                  Fdisk::Operations::Observer* observer) override { \
    lastFactory = #Name;                                                                          \
    lastVars = &vars;                                                                             \
    lastObserver = observer;                                                                      \
    if (factoryError.Failed()) Fdisk::Error::Throw(factoryError);                                 \
    return nullptr;                                                                               \
  }
  STAGE_TESTS_FACTORIES(STAGE_TESTS_FACTORY)
#undef STAGE_TESTS_FACTORY
};

// A test stage held the way stages are held, with its self reference set.
inline Fdisk::WiseObject<TestStage> MakeTestStage(uint32_t mode = 0) {
  return Fdisk::WiseObject<TestStage>(new TestStage(mode));
}

// Runs `call` and answers the code of the Fdisk::Error it throws (0 when it
// throws none).
template <class F>
uint32_t FdiskErrorCode(F&& call) {
  try {
    call();
  } catch (const Fdisk::Error& error) {
    return error.Code();
  }
  return 0;
}

// The real stage's own operations over the test's computer: `local` is
// what the stage answers as its local computer.
class RealOperationStage : public Fdisk::StageReal {
 public:
  RealOperationStage() : StageReal(nullptr) {}
  Fdisk::WeakObject<Fdisk::ComputerImpl> GetLocalComputerImpl() const override {
    return Fdisk::WeakObject<Fdisk::ComputerImpl>(local);
  }
  Fdisk::WiseObject<Fdisk::ComputerImpl> local;
};

}  // namespace StageTests
