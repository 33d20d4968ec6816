#pragma once
// What the engine needs of the backup run of a source computer when it
// copies through one: the run writes its image stream into the output it
// is handed under "BackupOutput" (not owned; the caller keeps it alive
// until the run ends) and flushes it before it answers. The archive
// operations build the run; start-up or a test may install a maker for it,
// which then takes the place of the stage's own factory.
#include <functional>
#include <memory>

#include "common/file.h"
#include "engine/core/base/named_vars.h"
#include "engine/operations/archive_operations.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

class Observer;

namespace BackupKeys {
extern const NamedVars::VarKey<o_file*> Output;
}  // namespace BackupKeys

using BackupMaker =
    std::function<std::unique_ptr<Backup>(StageImpl& stage, const NamedVars::VarContainer& bag, Observer* observer)>;

// The installed maker, or empty.
BackupMaker& InstalledBackupMaker();

// The installed maker's run, or the stage's MakeBackup when none is
// installed.
std::unique_ptr<Backup> MakeBackupRun(StageImpl& stage, const NamedVars::VarContainer& bag, Observer* observer);

}  // namespace Operations
}  // namespace Fdisk
