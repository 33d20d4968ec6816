#pragma once
// The stage over the devices of the machine. The master makes exactly one;
// the operations it builds change disks, partition tables and file systems.
// It reads the local computer and the archives itself (stage_copies.cpp).
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/stage.h"

namespace Fdisk {

class LocalComputerImpl;
class ProgressObserver;

class StageReal : public StageImpl {
 public:
  // The stage's local computer and archives.
  struct Impl {
    // Empty until LoadLocalComputer succeeds; the stage's reference keeps
    // the computer alive, everyone else gets weak ones.
    WiseObject<LocalComputerImpl> localComputer;
    // Keyed by the archive's own id; the stage owns the archives.
    std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  };

  explicit StageReal(MasterImpl* master);
  ~StageReal() override;

  WeakObject<ComputerImpl> GetLocalComputerImpl() const override;
  ArchiveIdMap GetArchiveImpls() const override;
  bool IsVirtual() const override { return false; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;

  std::unique_ptr<StageVirtual> CreateVirtualCopy(uint32_t mode) override;
  bool IsPlatformRebootRequired() const override;
  void LoadLocalComputer(ProgressObserver* progress) override;
  void ResetLocalComputer() override;
  InternalID AddArchive(const WiseObject<ArchiveImpl>& archive,
                        const NamedVars::VarContainer& parameters) override;
  void RemoveArchive(InternalID id) override;

  // Refreshes every computer of the stage in id order, each reporting its
  // progress as one n-th of the whole. The master's refresh calls it.
  void RefreshComputers(ProgressObserver* progress);

 protected:
  FDISK_STAGE_OPERATIONS(FDISK_STAGE_MAKE_IMPL_OVERRIDE)

 private:
  // The data block; a missing one is an internal error.
  Impl& Data();
  const Impl& Data() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace Fdisk
