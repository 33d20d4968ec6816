/*
 * Each run is built by the maker held in one shared, replaceable slot, or by the stage while that
 * slot is empty.
 */
#include "engine/operations/backup_output.h"

#include "engine/core/stage.h"

namespace Fdisk {
namespace Operations {

namespace BackupKeys {
const NamedVars::VarKey<o_file*> Output("BackupOutput");
}  // namespace BackupKeys

BackupMaker& InstalledBackupMaker() {
  // Constructed on first call, so even another file's static initialiser can assign a maker here.
  static BackupMaker maker;
  return maker;
}

std::unique_ptr<Backup> MakeBackupRun(StageImpl& stage, const NamedVars::VarContainer& bag, Observer* observer) {
  const BackupMaker& maker = InstalledBackupMaker();
  // Calling an empty std::function would throw std::bad_function_call.
  if (maker) return maker(stage, bag, observer);
  return stage.MakeBackup(bag, observer);
}

}  // namespace Operations
}  // namespace Fdisk
