#include "boot/restore_linux/loader_recovery.h"

#include <memory>

#include "boot/activation/activator_bios.h"
#include "boot/activation/loader_presence.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kRecoveryFolderMissing = 0x39000E;
constexpr uint32_t kRecoveryFileNotOpened = 0x390015;
constexpr uint32_t kRecoveryUefiFirmware = 1;

struct RecoveryRootRelease {
  void operator()(rio_dir* root) const { qir::ReleaseMountedDirectory(root); }
};
using RecoveryRoot = std::unique_ptr<rio_dir, RecoveryRootRelease>;

// A directory opened by name is only one when its own entry says so: some
// trees open a missing name without error.
std::unique_ptr<rio_dir> OpenRecoveryFolder(rio_dir& root, const char16_t* name) {
  std::unique_ptr<rio_dir> folder(root.OpenDirectory(name));
  if (!folder) return nullptr;
  const std::unique_ptr<i_dir::iterator> self(folder->GetSelfIterator());
  if (!self || self->HasError() || !EntryKinds::IsDirectory(self->GetFileType())) return nullptr;
  return folder;
}

}  // namespace

bool IsLoaderActivated(const boost::shared_ptr<qir::computer_info>& computer,
                       const LoaderActivator::BiosDiskLookup& lookup) {
  if (!computer) return false;
  try {
    const bool uefi = qir::GetFirmwareType(*computer) == kRecoveryUefiFirmware;
    return LoaderActivator::IsLoaderPresent(computer, 0, uefi, lookup);
  } catch (const Common::Error&) {
    return false;
  }
}

qir::RecoveryLoaderRecord FindRecoveryLoaderFile(const boost::shared_ptr<qir::computer_info>& computer,
                                                 const LoaderActivator::BiosDiskLookup& lookup) {
  const qir::RecoveryLoaderRecord none;
  if (!IsLoaderActivated(computer, lookup)) return none;
  boost::shared_ptr<qir::partition_info> partition;
  try {
    uint32_t firstSector = 0;
    uint32_t offset = 0;
    partition = LoaderActivator::FindLoaderBootPartition(computer, firstSector, offset, lookup);
  } catch (const Common::Error&) {
    return none;
  }
  if (!partition) return none;
  const boost::shared_ptr<qir::partition_identifier> id = partition->get_identifier();
  if (!id) return none;
  RecoveryRoot root(partition->mount());
  if (!root) return none;
  const std::unique_ptr<rio_dir> folder = OpenRecoveryFolder(*root, kLoaderFolder);
  if (!folder) return none;
  {
    const std::unique_ptr<i_dir::iterator> file(folder->GetEntryIterator(kRecoveryLoaderFile));
    if (!file || file->HasError()) return none;
  }
  // The root goes last: the folder is read through its mount.
  const std::unique_ptr<i_dir::iterator> self(folder->GetSelfIterator());
  if (!self || self->HasError()) return none;
  const char16_t* stored = self->GetName();
  if (stored == nullptr || *stored == 0) return none;
  qir::RecoveryLoaderRecord record;
  record.partitionId = id;
  record.directoryName = stored;
  record.fileName = kRecoveryLoaderFile;
  return record;
}

Common::Error RecoverLoaderActivation(const boost::shared_ptr<qir::computer_info>& computer,
                                      const boost::shared_ptr<qir::partition_info>& partition,
                                      const qir::RecoveryLoaderRecord& record,
                                      const LoaderActivator::BiosDiskLookup& lookup) {
  if (IsLoaderActivated(computer, lookup)) return Common::Error();
  RecoveryRoot root(partition ? partition->mount() : nullptr);
  if (!root) return Common::Error(COMMON_LINE_TAG, kRecoveryFolderMissing);
  const std::unique_ptr<rio_dir> folder = OpenRecoveryFolder(*root, record.directoryName.c_str());
  if (!folder) return Common::Error(COMMON_LINE_TAG, kRecoveryFolderMissing);
  std::unique_ptr<rio_file> file(folder->OpenFileReadWrite(record.fileName.c_str(), false));
  if (!file) return Common::Error(COMMON_LINE_TAG, kRecoveryFileNotOpened);
  return LoaderActivator::RecoverActivation(computer, *folder, file, partition, lookup);
}

void InstallLoaderRecovery() noexcept {
  qir::SetLoaderRecoveryPasses(
      [](const boost::shared_ptr<qir::computer_info>& computer) { return FindRecoveryLoaderFile(computer); },
      [](const boost::shared_ptr<qir::computer_info>& computer) { return IsLoaderActivated(computer); },
      [](const boost::shared_ptr<qir::computer_info>& computer, const boost::shared_ptr<qir::partition_info>& partition,
         const qir::RecoveryLoaderRecord& record) { return RecoverLoaderActivation(computer, partition, record); });
}

}  // namespace RestoreAnywhere
