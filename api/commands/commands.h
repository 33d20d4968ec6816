#pragma once
// The command classes bound to engine operations. Most differ only in
// their name and the stage factory that builds their operation; the rest
// keep what their operation produced or add what it needs.
#include <list>
#include <vector>

#include "api/commands/fdisk_command.h"
#include "engine/operations/operations.h"

namespace Zoapi {
namespace Commands {

#define ZOAPI_COMMAND_NAME(Name) static const char* CommandName();

#define ZOAPI_PLAIN_COMMAND(Name, Op)                                                                \
  class Name : public FdiskCommand<Name, Fdisk::Operations::Op, &Fdisk::Stage::Make##Op> {           \
   public:                                                                                           \
    using FdiskCommand::FdiskCommand;                                                                \
    ZOAPI_COMMAND_NAME(Name)                                                                         \
  };

#define ZOAPI_RESULT_COMMAND(Name, Op)                                                               \
  class Name : public ResultSymbolCommand<Name, Fdisk::Operations::Op, &Fdisk::Stage::Make##Op> {    \
   public:                                                                                           \
    using ResultSymbolCommand::ResultSymbolCommand;                                                  \
    ZOAPI_COMMAND_NAME(Name)                                                                         \
  };

// Forces its own request flag, in every copy too.
#define ZOAPI_MIRROR_COMMAND(Name, Base, Op)                                                         \
  class Name : public Base<Name, Fdisk::Operations::Op, &Fdisk::Stage::Make##Op> {                   \
   public:                                                                                           \
    explicit Name(const Fdisk::NamedVars::VarContainer& parameters) : Base(parameters) {             \
      (void)GetParameters().Set(Fdisk::LdmKeys::Name, true);                                         \
    }                                                                                                \
    ZOAPI_COMMAND_NAME(Name)                                                                         \
  };

ZOAPI_RESULT_COMMAND(Create, Create)
ZOAPI_RESULT_COMMAND(Delete, Delete)
ZOAPI_MIRROR_COMMAND(AddMirror, FdiskCommand, Change)
ZOAPI_MIRROR_COMMAND(BreakMirror, ResultSymbolCommand, Create)
ZOAPI_MIRROR_COMMAND(RemoveMirror, FdiskCommand, Change)
ZOAPI_PLAIN_COMMAND(ReplaceColumn, Change)
ZOAPI_PLAIN_COMMAND(SetActive, Change)
ZOAPI_PLAIN_COMMAND(SetVolumeLabel, SetVolumeLabel)
ZOAPI_PLAIN_COMMAND(SetVolumeLetter, SetVolumeLetter)
ZOAPI_PLAIN_COMMAND(SetVolumePath, SetVolumePath)
ZOAPI_PLAIN_COMMAND(Hide, Hide)
ZOAPI_PLAIN_COMMAND(Show, Show)
ZOAPI_PLAIN_COMMAND(Change, Change)
ZOAPI_PLAIN_COMMAND(CheckVolume, CheckVolume)
ZOAPI_PLAIN_COMMAND(Resize, Resize)
ZOAPI_RESULT_COMMAND(Copy, Copy)
ZOAPI_PLAIN_COMMAND(InitDisk, InitDisk)
ZOAPI_PLAIN_COMMAND(Remove, Remove)
ZOAPI_PLAIN_COMMAND(CopyMbr, CopyZeroTrack)
ZOAPI_RESULT_COMMAND(Split, Split)
ZOAPI_PLAIN_COMMAND(Merge, Merge)
// Checks the archive its "ArchiveHandle" names or, without one, the
// archive opened under its "VmTagArchiveExternalID".
class CheckArchive : public FdiskCommand<CheckArchive, Fdisk::Operations::CheckArchive, &Fdisk::Stage::MakeCheckArchive> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(CheckArchive)
  std::unique_ptr<Fdisk::Operations::CheckArchive> PrepareParameters(ProviderPtr provider,
                                                                     Fdisk::Operations::Observer* observer) override;
};
ZOAPI_PLAIN_COMMAND(Retain, Retain)
ZOAPI_RESULT_COMMAND(MigrateDisks, MigrateDisks)
ZOAPI_PLAIN_COMMAND(ChangePrimaryDynamicGroup, ChangePrimaryDynamicGroup)
ZOAPI_PLAIN_COMMAND(ChangeDiskOnlineStatus, ChangeDiskOnlineStatus)
ZOAPI_PLAIN_COMMAND(Evacuate, Evacuate)

// Checks the file-system parameters it re-stores before the operation is
// made, so a value of the wrong type fails before anything runs.
class Format : public FdiskCommand<Format, Fdisk::Operations::Format, &Fdisk::Stage::MakeFormat> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Format)
  std::unique_ptr<Fdisk::Operations::Format> PrepareParameters(ProviderPtr provider,
                                                               Fdisk::Operations::Observer* observer) override;
  // Stores the file-system parameters again as read-write variables of
  // their own type.
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Format& operation) override;
};

// Names the run's stage, on which a virtual wipe formats the volume.
class Wipe : public FdiskCommand<Wipe, Fdisk::Operations::Wipe, &Fdisk::Stage::MakeWipe> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Wipe)
  std::unique_ptr<Fdisk::Operations::Wipe> PrepareParameters(ProviderPtr provider,
                                                             Fdisk::Operations::Observer* observer) override;
};

class Move : public ResultSymbolCommand<Move, Fdisk::Operations::Move, &Fdisk::Stage::MakeMove> {
 public:
  using ResultSymbolCommand::ResultSymbolCommand;
  ZOAPI_COMMAND_NAME(Move)
  Symbol GetSecondResultSymbol() const { return second_; }
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Move& operation) override;

 private:
  Symbol second_ = Symbol::Null;
};

class CopyDisk : public FdiskCommand<CopyDisk, Fdisk::Operations::CopyDisk, &Fdisk::Stage::MakeCopyDisk> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(CopyDisk)

 private:
  std::vector<Fdisk::NamedVars::VarContainer> containers_;
};

class SystemRestore
    : public FdiskCommand<SystemRestore, Fdisk::Operations::SystemRestore, &Fdisk::Stage::MakeSystemRestore> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(SystemRestore)
  bool GetResultFlag() const { return result_; }
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::SystemRestore& operation) override;

 private:
  bool result_ = false;
};

// The first object of the operation's result list; none gives the null
// symbol.
#define ZOAPI_FIRST_RESULT_COMMAND(Name, Op)                                                         \
  class Name : public FdiskCommand<Name, Fdisk::Operations::Op, &Fdisk::Stage::Make##Op> {           \
   public:                                                                                           \
    using FdiskCommand::FdiskCommand;                                                                \
    ZOAPI_COMMAND_NAME(Name)                                                                         \
    Symbol GetResultSymbol() const { return result_; }                                               \
    void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Op& operation) override;        \
                                                                                                     \
   private:                                                                                          \
    Symbol result_ = Symbol::Null;                                                                   \
  };

ZOAPI_FIRST_RESULT_COMMAND(Deploy, Deploy)
// The source: the disk of the archive opened under its
// "VmTagArchiveExternalID" read from the description "VmTagArchiveDiskRecord",
// or its partition backed up in the volume record "VmTagArchiveVolumeRecord",
// looked up on each stage it runs on (or "Source" as given without them);
// without a "ComputerHandle", the computer holding the target disk.
class Restore : public FdiskCommand<Restore, Fdisk::Operations::Restore, &Fdisk::Stage::MakeRestore> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Restore)
  Symbol GetResultSymbol() const { return result_; }
  std::unique_ptr<Fdisk::Operations::Restore> PrepareParameters(ProviderPtr provider,
                                                                Fdisk::Operations::Observer* observer) override;
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Restore& operation) override;

 private:
  Symbol result_ = Symbol::Null;
};

// Appends the symbols of every run's results.
class Convert : public FdiskCommand<Convert, Fdisk::Operations::Convert, &Fdisk::Stage::MakeConvert> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Convert)
  std::list<Symbol> GetResultSymbols() const { return results_; }
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::Convert& operation) override;

 private:
  std::list<Symbol> results_;
};

// Holds the objects of the last run.
class Clear : public FdiskCommand<Clear, Fdisk::Operations::ClearGroup, &Fdisk::Stage::MakeClearGroup> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Clear)
  std::list<Fdisk::ObjectHandle> GetResultObjects() const { return results_; }
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::ClearGroup& operation) override;

 private:
  std::list<Fdisk::ObjectHandle> results_;
};

// Hands the operation the image builder the host registered for the
// archive being created.
class CreateArchive : public FdiskCommand<CreateArchive, Fdisk::Operations::Backup, &Fdisk::Stage::MakeBackup> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(CreateArchive)
  std::unique_ptr<Fdisk::Operations::Backup> PrepareParameters(ProviderPtr provider,
                                                               Fdisk::Operations::Observer* observer) override;
};

// Copies a source disk's volumes, streamed as its backup, onto whole
// target disks that the copy empties and lays out itself: the source disk
// named by "VmTagDeviceSymbol", the targets by "VmTagDeviceSymbolList",
// "ProportionalCopy" to scale the copies to the targets' room (else each
// keeps its start and size). The command makes the operation's source bag
// (the source's stage and computer) and names the targets' computer.
class Copy2 : public FdiskCommand<Copy2, Fdisk::Operations::Copy2, &Fdisk::Stage::MakeCopy2> {
 public:
  using FdiskCommand::FdiskCommand;
  ZOAPI_COMMAND_NAME(Copy2)
  std::unique_ptr<Fdisk::Operations::Copy2> PrepareParameters(ProviderPtr provider,
                                                              Fdisk::Operations::Observer* observer) override;
};

// The loading commands hand their bag to the operation untranslated: a
// computer or archive that is not open yet has no handle to name.
class LoadLocalComputer : public ResultSymbolCommand<LoadLocalComputer, Fdisk::Operations::OpenLocalComputer,
                                                     &Fdisk::Stage::MakeOpenLocalComputer> {
 public:
  using ResultSymbolCommand::ResultSymbolCommand;
  ZOAPI_COMMAND_NAME(LoadLocalComputer)
  std::unique_ptr<Fdisk::Operations::OpenLocalComputer> PrepareParameters(
      ProviderPtr provider, Fdisk::Operations::Observer* observer) override;
};

class LoadForeignComputer
    : public ResultSymbolCommand<LoadForeignComputer, Fdisk::Operations::OpenForeignComputer,
                                 &Fdisk::Stage::MakeOpenForeignComputer> {
 public:
  using ResultSymbolCommand::ResultSymbolCommand;
  ZOAPI_COMMAND_NAME(LoadForeignComputer)
  std::unique_ptr<Fdisk::Operations::OpenForeignComputer> PrepareParameters(
      ProviderPtr provider, Fdisk::Operations::Observer* observer) override;
};

class OpenArchive : public ResultSymbolCommand<OpenArchive, Fdisk::Operations::OpenArchive,
                                               &Fdisk::Stage::MakeOpenArchive> {
 public:
  using ResultSymbolCommand::ResultSymbolCommand;
  ZOAPI_COMMAND_NAME(OpenArchive)
  std::unique_ptr<Fdisk::Operations::OpenArchive> PrepareParameters(ProviderPtr provider,
                                                                    Fdisk::Operations::Observer* observer) override;
  // Also registers the opened archive with the executor under its id.
  void UpdateResultSymbol(ProviderPtr provider, Fdisk::Operations::OpenArchive& operation) override;
};

#undef ZOAPI_FIRST_RESULT_COMMAND
#undef ZOAPI_MIRROR_COMMAND
#undef ZOAPI_RESULT_COMMAND
#undef ZOAPI_PLAIN_COMMAND
#undef ZOAPI_COMMAND_NAME

}  // namespace Commands
}  // namespace Zoapi
