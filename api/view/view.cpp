#include "api/view/view.h"

#include <boost/make_shared.hpp>
#include <vector>

#include "api/commands/macro.h"
#include "api/model/disk_space_detection.h"
#include "api/model/interaction_hooks.h"
#include "api/serialization/command_serializer.h"
#include "api/view/api_error.h"
#include "api/view/executor.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace {

template <class T>
using Ptr = boost::shared_ptr<T>;

// Each computer's own list of Child, asked for when the chain reaches it.
template <class Child, class ComputerPtr>
Enumerator<Ptr<Child>> ChainOverComputers(const Enumerator<ComputerPtr>& computers) {
  return OrvCommon::MakeChainEnumerator(OrvCommon::MakeTransformEnumerator(computers, Functors::GetEnumerator<Child>()));
}

// The computer kinds a view holds, enumerated as computers.
Enumerator<Ptr<const Computer>> EnumerateAllComputers(const View::Holder& holder) {
  auto parts = boost::make_shared<std::vector<Enumerator<Ptr<const Computer>>>>();
  if (holder.localComputer)
    parts->push_back(OrvCommon::MakeSingleEnumerator(Ptr<const Computer>(holder.localComputer)));
  const ArchiveList archives(holder.archives);
  parts->push_back(OrvCommon::MakeConvertingEnumerator<Ptr<const Computer>>(OrvCommon::MakeChainEnumerator(
      OrvCommon::MakeTransformEnumerator(OrvCommon::MakeContainerEnumerator(archives),
                                         Functors::GetEnumerator<const ArchiveComputer>()))));
  const ForeignComputerList foreign(holder.foreignComputers);
  parts->push_back(
      OrvCommon::MakeConvertingEnumerator<Ptr<const Computer>>(OrvCommon::MakeContainerEnumerator(foreign)));
  return OrvCommon::MakeChainEnumerator(OrvCommon::MakeContainerEnumerator(*parts));
}

struct Changeable {
  Ptr<Computer> operator()(const Ptr<const Computer>& computer) const {
    return boost::const_pointer_cast<Computer>(computer);
  }
};

// A computer's answer for an object it does not hold.
bool NotHeld(const Error& error) {
  return error.Code() == Codes::kDiskSpaceNotFound || error.Code() == Codes::kDiskNotFound;
}

template <class Result, class ComputerPtr, class Lookup>
Result FindInComputers(Enumerator<ComputerPtr> computers, Lookup lookup) {
  for (; computers.IsValid(); computers.Next()) {
    try {
      if (Result found = lookup(*computers.Current())) return found;
    } catch (const Error& error) {
      if (!NotHeld(error)) throw;
    }
  }
  ThrowError(COMMON_LINE_TAG, Codes::kDiskSpaceNotFound, Messages::kDiskSpaceNotFound);
}

}  // namespace

View::Holder::Holder(uint32_t real, const StoredCommandList& storedCommands)
    : executor(Executor::GetInstance()),
      id(Symbol::Null),
      storedCommands(storedCommands),
      real(real),
      notifyRedirector(new NotifyRedirector()) {}

View::View(uint32_t real, const StoredCommandList& storedCommands) : holder_(new Holder(real, storedCommands)) {
  RandomSymbolGenerator generator;
  holder_->id = generator.Generate();
}

View::~View() = default;

CommandPtr View::ApplyCommand(const CommandPtr& command) {
  bool volatile cancel = false;
  CommandObserver observer;
  return ApplyCommand(command, &cancel, observer);
}

Enumerator<Ptr<const Computer>> View::EnumerateComputers() const { return EnumerateAllComputers(*holder_); }

// Through the const walk, so a view standing its own computers in hands out
// the same ones either way.
Enumerator<Ptr<Computer>> View::EnumerateComputers() {
  const View& constant = *this;
  return OrvCommon::MakeTransformEnumerator(constant.EnumerateComputers(), Changeable());
}

Enumerator<Ptr<const OperatingSystem>> View::EnumerateOperatingSystems() const {
  return ChainOverComputers<const OperatingSystem>(EnumerateComputers());
}

Enumerator<Ptr<OperatingSystem>> View::EnumerateOperatingSystems() {
  return ChainOverComputers<OperatingSystem>(EnumerateComputers());
}

Enumerator<Ptr<const DiskGroup>> View::EnumerateDiskGroups() const {
  return ChainOverComputers<const DiskGroup>(EnumerateComputers());
}

Enumerator<Ptr<DiskGroup>> View::EnumerateDiskGroups() { return ChainOverComputers<DiskGroup>(EnumerateComputers()); }

Enumerator<Ptr<const DiskSpace>> View::EnumerateDiskSpaces() const {
  return ChainOverComputers<const DiskSpace>(EnumerateComputers());
}

Enumerator<Ptr<DiskSpace>> View::EnumerateDiskSpaces() { return ChainOverComputers<DiskSpace>(EnumerateComputers()); }

Enumerator<Ptr<const Device>> View::EnumerateDevices() const {
  return OrvCommon::MakeConvertingEnumerator<Ptr<const Device>>(ChainOverComputers<const Disk>(EnumerateComputers()));
}

Enumerator<Ptr<Device>> View::EnumerateDevices() {
  return OrvCommon::MakeConvertingEnumerator<Ptr<Device>>(ChainOverComputers<Disk>(EnumerateComputers()));
}

Enumerator<Ptr<const ForeignComputer>> View::EnumerateForeignComputers() const {
  return Detail::EnumerateConstList<ForeignComputer>(ForeignComputerList(holder_->foreignComputers));
}

Enumerator<Ptr<ForeignComputer>> View::EnumerateForeignComputers() {
  return Detail::EnumerateList(ForeignComputerList(holder_->foreignComputers));
}

Enumerator<Ptr<const Archive>> View::EnumerateArchives() const {
  return Detail::EnumerateConstList<Archive>(ArchiveList(holder_->archives));
}

Enumerator<Ptr<Archive>> View::EnumerateArchives() { return Detail::EnumerateList(ArchiveList(holder_->archives)); }

Ptr<LocalComputer> View::GetLocalComputer() {
  if (!holder_->localComputer) ThrowError(COMMON_LINE_TAG, Codes::kMachineNotFound, Messages::kMachineNotFound);
  return holder_->localComputer;
}

Ptr<const LocalComputer> View::GetLocalComputer() const {
  if (!holder_->localComputer) ThrowError(COMMON_LINE_TAG, Codes::kMachineNotFound, Messages::kMachineNotFound);
  return holder_->localComputer;
}

void View::SetLocalComputer(const Ptr<LocalComputer>& computer) { holder_->localComputer = computer; }

void View::SetArchives(const ArchiveList& archives) { holder_->archives = archives; }

void View::SetForeignComputers(const ForeignComputerList& computers) { holder_->foreignComputers = computers; }

StoredCommandList View::GetStoredCommandList() const { return holder_->storedCommands; }

CommandList View::GetCommands() const { return Zoapi::GetStoredCommands(holder_->storedCommands); }

std::string View::GetCommandsText() const {
  return Serialization::SerializeMacro(Commands::Macro(GetCommands()));
}

Fdisk::WiseObject<Fdisk::Stage> View::GetLastStage() const { return GetCurrentStage(holder_->storedCommands); }

void View::AddObserver(const boost::weak_ptr<ViewObserver>& observer) { holder_->notifyRedirector->Add(observer); }

void View::RemoveObserver(const boost::weak_ptr<ViewObserver>& observer) {
  if (const Ptr<ViewObserver> target = observer.lock()) holder_->notifyRedirector->Remove(target.get());
}

Ptr<View> View::Rebuild() const {
  const StoredCommandList copy(holder_->storedCommands);
  return Executor::GetInstance()->BuildView(holder_->real == 1, copy);
}

void View::ExchangeContents(const Ptr<View>& a, const Ptr<View>& b) {
  a->holder_.swap(b->holder_);
  std::swap(a->holder_->id, b->holder_->id);
  for (const Ptr<View>& view : {a, b})
    if (view->holder_->localComputer) view->holder_->localComputer->SetOwner(view);
}

Ptr<const Volume> FindVolume(const View& view, Symbol symbol) {
  return FindInComputers<Ptr<const Volume>>(
      view.EnumerateComputers(), [&](const Computer& computer) { return FindVolumeOfComputer(computer, symbol); });
}

Ptr<Volume> FindNonConstVolume(View& view, Symbol symbol) {
  return FindInComputers<Ptr<Volume>>(view.EnumerateComputers(),
                                      [&](Computer& computer) { return FindVolumeOfComputer(computer, symbol); });
}

Ptr<FreeSpace> FindNonConstFreeSpace(View& view, Symbol symbol) {
  return FindInComputers<Ptr<FreeSpace>>(
      view.EnumerateComputers(), [&](Computer& computer) { return FindFreeSpaceOfComputer(computer, symbol); });
}

Ptr<Disk> FindNonConstDisk(View& view, Symbol symbol) {
  return FindInComputers<Ptr<Disk>>(view.EnumerateComputers(),
                                    [&](Computer& computer) { return FindDiskOfComputer(computer, symbol); });
}

Ptr<DiskSpace> FindDiskSpace(View& view, Symbol symbol) {
  return FindInComputers<Ptr<DiskSpace>>(view.EnumerateComputers(), [&](Computer& computer) -> Ptr<DiskSpace> {
    for (auto spaces = computer.GetDiskSpaces(); spaces.IsValid(); spaces.Next())
      if (spaces.Current()->GetSymbol() == symbol) return spaces.Current();
    return Ptr<DiskSpace>();
  });
}

Ptr<const OperatingSystem> FindOperatingSystem(const View& view, Symbol symbol) {
  for (auto systems = view.EnumerateOperatingSystems(); systems.IsValid(); systems.Next())
    if (systems.Current()->GetSymbol() == symbol) return systems.Current();
  ThrowError(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Messages::kOperatingSystemNotFound);
}

}  // namespace Zoapi
