#pragma once
// What a client of the API holds: one picture of the disk layout of one
// engine stage (the local computer, foreign computers, archives with their
// computers) and the chain of commands queued against it. The view object
// itself carries only its links and a holder with everything else, so two
// views can exchange their whole content in one step while each client
// keeps its view object and identifier.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "api/commands/symbol.h"
#include "api/model/computer.h"
#include "api/model/interaction_hooks.h"
#include "api/commandbase/stored_command_list.h"

namespace Zoapi {

class CommandObserver;
class Executor;

using ArchiveList = std::list<boost::shared_ptr<Archive>>;
using ForeignComputerList = std::list<boost::shared_ptr<ForeignComputer>>;
using CommandList = std::list<CommandPtr>;

class View : public NonCopyAble_::NonCopyAble,
             public Detail::OwnedBy<View, Executor>,
             public Detail::EnumerableVia<Computer, View>,
             public Detail::EnumerableVia<OperatingSystem, View>,
             public Detail::EnumerableVia<DiskGroup, View>,
             public Detail::EnumerableVia<DiskSpace, View>,
             public Detail::EnumerableVia<Device, View>,
             public Detail::EnumerableVia<ForeignComputer, View>,
             public Detail::EnumerableVia<Archive, View> {
 public:
  struct Holder {
    using NotifyRedirector = Zoapi::NotifyRedirector;
    using CommandNotifyRedirector = Zoapi::CommandNotifyRedirector;
    using DefaultErrorReplyingRedirector = Zoapi::DefaultErrorReplyingRedirector;

    explicit Holder(uint32_t real, const StoredCommandList& storedCommands);

    // Declared first so it goes last: the stages, computers and objects
    // below are released while the engine master still exists.
    boost::shared_ptr<Executor> executor;
    Symbol id;
    StoredCommandList storedCommands;
    ArchiveList archives;
    uint32_t real;
    boost::shared_ptr<LocalComputer> localComputer;
    ForeignComputerList foreignComputers;
    boost::shared_ptr<NotifyRedirector> notifyRedirector;
  };

  // `real` is 1 for a view on the engine's real stage. The view gets a new
  // random identifier.
  View(uint32_t real, const StoredCommandList& storedCommands);
  virtual ~View();

  // Probes and runs a clone of the command and refreshes the view's objects
  // in place; answers the clone, whose result symbol names what it made.
  // A virtual view keeps the clone with the new stage it made; a real view
  // runs it on the devices and keeps only the real stage. The command's
  // errors pass to the caller with the view's chain as it was. Virtual so
  // tests can stand a view in over hand-built computers.
  virtual CommandPtr ApplyCommand(const CommandPtr& command, bool volatile* cancelFlag, CommandObserver& observer);
  // With a cancel flag that stays false and an observer that does nothing.
  CommandPtr ApplyCommand(const CommandPtr& command);

  // The local computer, then the archives' computers archive by archive,
  // then the foreign computers. Virtual so the model's tests can stand a
  // list of computers in for a built view.
  virtual Enumerator<boost::shared_ptr<const Computer>> EnumerateComputers() const;
  // The view owns its objects: through a view one may change, the same
  // computers are handed out changeable.
  Enumerator<boost::shared_ptr<Computer>> EnumerateComputers();
  // Computer by computer, each in the computer's own order; a computer's
  // own list is asked for only when the walk reaches it.
  Enumerator<boost::shared_ptr<const OperatingSystem>> EnumerateOperatingSystems() const;
  Enumerator<boost::shared_ptr<OperatingSystem>> EnumerateOperatingSystems();
  Enumerator<boost::shared_ptr<const DiskGroup>> EnumerateDiskGroups() const;
  Enumerator<boost::shared_ptr<DiskGroup>> EnumerateDiskGroups();
  Enumerator<boost::shared_ptr<const DiskSpace>> EnumerateDiskSpaces() const;
  Enumerator<boost::shared_ptr<DiskSpace>> EnumerateDiskSpaces();
  // The disks of every computer.
  Enumerator<boost::shared_ptr<const Device>> EnumerateDevices() const;
  Enumerator<boost::shared_ptr<Device>> EnumerateDevices();
  // Snapshots: an enumerator handed out does not see later list changes.
  Enumerator<boost::shared_ptr<const ForeignComputer>> EnumerateForeignComputers() const;
  Enumerator<boost::shared_ptr<ForeignComputer>> EnumerateForeignComputers();
  Enumerator<boost::shared_ptr<const Archive>> EnumerateArchives() const;
  Enumerator<boost::shared_ptr<Archive>> EnumerateArchives();

  // The enumerable mix-ins' bodies.
  Enumerator<boost::shared_ptr<Computer>> EnumerateChildren(Computer*) { return EnumerateComputers(); }
  Enumerator<boost::shared_ptr<const Computer>> EnumerateChildren(Computer*) const { return EnumerateComputers(); }
  Enumerator<boost::shared_ptr<OperatingSystem>> EnumerateChildren(OperatingSystem*) { return EnumerateOperatingSystems(); }
  Enumerator<boost::shared_ptr<const OperatingSystem>> EnumerateChildren(OperatingSystem*) const { return EnumerateOperatingSystems(); }
  Enumerator<boost::shared_ptr<DiskGroup>> EnumerateChildren(DiskGroup*) { return EnumerateDiskGroups(); }
  Enumerator<boost::shared_ptr<const DiskGroup>> EnumerateChildren(DiskGroup*) const { return EnumerateDiskGroups(); }
  Enumerator<boost::shared_ptr<DiskSpace>> EnumerateChildren(DiskSpace*) { return EnumerateDiskSpaces(); }
  Enumerator<boost::shared_ptr<const DiskSpace>> EnumerateChildren(DiskSpace*) const { return EnumerateDiskSpaces(); }
  Enumerator<boost::shared_ptr<Device>> EnumerateChildren(Device*) { return EnumerateDevices(); }
  Enumerator<boost::shared_ptr<const Device>> EnumerateChildren(Device*) const { return EnumerateDevices(); }
  Enumerator<boost::shared_ptr<ForeignComputer>> EnumerateChildren(ForeignComputer*) { return EnumerateForeignComputers(); }
  Enumerator<boost::shared_ptr<const ForeignComputer>> EnumerateChildren(ForeignComputer*) const { return EnumerateForeignComputers(); }
  Enumerator<boost::shared_ptr<Archive>> EnumerateChildren(Archive*) { return EnumerateArchives(); }
  Enumerator<boost::shared_ptr<const Archive>> EnumerateChildren(Archive*) const { return EnumerateArchives(); }

  Symbol GetId() const { return holder_->id; }
  // 0x3600CB when the view has none.
  boost::shared_ptr<LocalComputer> GetLocalComputer();
  boost::shared_ptr<const LocalComputer> GetLocalComputer() const;
  bool HasLocalComputer() const noexcept { return static_cast<bool>(holder_->localComputer); }
  void SetLocalComputer(const boost::shared_ptr<LocalComputer>& computer);
  void SetArchives(const ArchiveList& archives);
  void SetForeignComputers(const ForeignComputerList& computers);

  // Never empty: the last record holds the end-of-list command and the
  // view's current stage.
  StoredCommandList& GetStoredCommands() noexcept { return holder_->storedCommands; }
  const StoredCommandList& GetStoredCommands() const noexcept { return holder_->storedCommands; }
  // A copy of the chain with its states, for walks that must not see it
  // change; virtual so tests can stand a chain in.
  virtual StoredCommandList GetStoredCommandList() const;
  // The queued commands in chain order, end-of-list records left out.
  CommandList GetCommands() const;
  // The queued commands as one script, which the executor's replay reads
  // back; 0x360065 for a command that has no text.
  std::string GetCommandsText() const;
  Fdisk::WiseObject<Fdisk::Stage> GetLastStage() const;
  bool IsReal() const noexcept { return holder_->real == 1; }

  // No duplicate check.
  void AddObserver(const boost::weak_ptr<ViewObserver>& observer);
  template <class Iterator>
  void AddObservers(Iterator begin, Iterator end) {
    for (; begin != end; ++begin) AddObserver(*begin);
  }
  // Takes out the first entry naming the observer.
  void RemoveObserver(const boost::weak_ptr<ViewObserver>& observer);
  NotifyRedirector& GetNotifyRedirector() const noexcept { return *holder_->notifyRedirector; }

  // The chain is kept as it is.
  void OptimizeCommands() {}
  // A new, independent view built over a copy of the chain.
  boost::shared_ptr<View> Rebuild() const;

  // Both views keep their identifiers and take over each other's chain,
  // objects, flag, observers and executor hold; each local computer is
  // then owned by the view that holds it.
  static void ExchangeContents(const boost::shared_ptr<View>& a, const boost::shared_ptr<View>& b);

 private:
  boost::shared_ptr<Holder> holder_;
};

// Lookups by symbol over every computer of the view, in view order. A
// computer that does not hold the object (0x3600CA, 0x3600CC) passes to
// the next; any other failure ends the search. 0x3600CA when none has it.
boost::shared_ptr<const Volume> FindVolume(const View& view, Symbol symbol);
boost::shared_ptr<Volume> FindNonConstVolume(View& view, Symbol symbol);
boost::shared_ptr<FreeSpace> FindNonConstFreeSpace(View& view, Symbol symbol);
boost::shared_ptr<Disk> FindNonConstDisk(View& view, Symbol symbol);
// A volume or a free space of any computer.
boost::shared_ptr<DiskSpace> FindDiskSpace(View& view, Symbol symbol);
// 0x3600D1 when no operating system of the view has the symbol.
boost::shared_ptr<const OperatingSystem> FindOperatingSystem(const View& view, Symbol symbol);

}  // namespace Zoapi
