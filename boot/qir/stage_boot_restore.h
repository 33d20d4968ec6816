#pragma once
// The least boot-restore holder: it knows where every operating system of
// the stage's computers lies before a change and refuses, after it, any
// change that moved or removed one of those places, since this build cannot
// rewrite a boot configuration. A change that leaves every system where it
// was passes.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/qir/boot_restore_holder.h"
#include "engine/core/base/id_object.h"

namespace qir {

class StageBootRestoreHolder : public BootRestoreHolder {
 public:
  // The disk and first sector of each extent of a portion; empty for a
  // system that names no portion of that role.
  using Place = std::vector<std::pair<uint32_t, uint64_t>>;

  struct SystemRecord {
    Fdisk::InternalID computer;
    Fdisk::InternalID system;
    std::u16string name;
    std::u16string root;
    Place systemPlace;
    Place bootPlace;
  };

  explicit StageBootRestoreHolder(const Fdisk::WiseObject<Fdisk::StageImpl>& stage);
  ~StageBootRestoreHolder() override;

  void RecordBefore() override;
  // A system whose portion moved, vanished or went with its computer
  // throws 0x100401 with the system's name and root in its reason.
  void RestoreAfter() override;

  const std::vector<SystemRecord>& GetRecords() const noexcept { return records_; }

  static std::unique_ptr<BootRestoreHolder> Make(const Fdisk::WiseObject<Fdisk::StageImpl>& stage);

 private:
  Fdisk::WiseObject<Fdisk::StageImpl> stage_;
  std::vector<SystemRecord> records_;
};

// Installs StageBootRestoreHolder::Make unless a maker is installed already
// (a test's fake, or a fuller OS-detection layer); safe to call again.
void InstallStageBootRestore() noexcept;
// Takes StageBootRestoreHolder::Make out again unless another maker
// replaced it meanwhile.
void RemoveStageBootRestore() noexcept;

}  // namespace qir
