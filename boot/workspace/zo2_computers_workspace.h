#pragma once
// The workspace over one stage of the engine, and the bracket that layout
// changes hold around their change: a snapshot of the unchanged layout
// (a virtual copy of the stage, taken at once) goes to the boot repair
// before the change, the changed stage itself after it.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "boot/qir/boot_restore_holder.h"
#include "boot/workspace/workspace_model.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
class Stage;
class StageImpl;
}  // namespace Fdisk

namespace qir {

class boot_restore;

class zo2_computers_workspace : public computers_workspace_base {
 public:
  // With `snapshot` the workspace works on a new virtual copy of the stage
  // made now; otherwise on the stage itself.
  zo2_computers_workspace(const Fdisk::WiseObject<Fdisk::StageImpl>& stage, bool snapshot);

  boost::shared_ptr<computer_iterator> get_computers() const override;
  // Makes the partition the retained, active one of its disk through the
  // stage's Retain operation; what that operation answers is not examined.
  void retain_partition(const partition_info* partition, uint32_t slot) override;
  // Shares the stage: no second snapshot. The caller owns the copy.
  virtual zo2_computers_workspace* clone() const;

  const Fdisk::WiseObject<Fdisk::StageImpl>& GetStage() const noexcept { return stage_; }

 private:
  struct SharedStage {};
  zo2_computers_workspace(const Fdisk::WiseObject<Fdisk::StageImpl>& stage, SharedStage) : stage_(stage) {}

  Fdisk::WiseObject<Fdisk::StageImpl> stage_;
};

class zo2_computer_iterator : public computer_iterator {
 public:
  using ComputerMap = std::map<Fdisk::InternalID, Fdisk::WeakObject<Fdisk::ComputerImpl>>;

  zo2_computer_iterator(ComputerMap computers, const Fdisk::ObjectHandle& current);
  bool is_valid() const override { return cursor_ != computers_.end(); }
  void next() override { ++cursor_; }
  // A computer that went throws BadWeakPtr 0x100C01.
  boost::shared_ptr<computer_info> get() const override;

 private:
  ComputerMap computers_;
  ComputerMap::const_iterator cursor_;
  Fdisk::ObjectHandle current_;
};

// A stage of any kind; one that is not the engine's own stage is refused
// with 0x10047F.
boost::shared_ptr<computers_workspace> CreateComputersWorkspace(const Fdisk::WiseObject<Fdisk::Stage>& stage,
                                                                bool snapshot);

// The OS detection of a computer's partitions holds one while it runs;
// making and dropping it changes nothing.
class FdiskErrorCallBackPreserver {
 public:
  virtual ~FdiskErrorCallBackPreserver() = default;
};
FdiskErrorCallBackPreserver* CreateFdiskErrorCallBackPreserver();

// The bracket's holder over the stage and its boot repair.
class WorkspaceBootRestoreHolder : public BootRestoreHolder {
 public:
  explicit WorkspaceBootRestoreHolder(const Fdisk::WiseObject<Fdisk::StageImpl>& stage);
  ~WorkspaceBootRestoreHolder() override;
  void RecordBefore() override;
  void RestoreAfter() override;
  void PairPortions(const Fdisk::ObjectHandle& now, const Fdisk::ObjectHandle& before) override;

  static std::unique_ptr<BootRestoreHolder> Make(const Fdisk::WiseObject<Fdisk::StageImpl>& stage);

 private:
  boost::shared_ptr<boot_restore> restore_;
  Fdisk::WiseObject<Fdisk::StageImpl> stage_;
  std::vector<std::pair<Fdisk::ObjectHandle, Fdisk::ObjectHandle>> pairs_;
};

// Installs WorkspaceBootRestoreHolder::Make unless a maker is installed
// already (a test's fake); safe to call again.
void InstallWorkspaceBootRestore() noexcept;
// Takes it out again unless another maker replaced it meanwhile.
void RemoveWorkspaceBootRestore() noexcept;

}  // namespace qir
