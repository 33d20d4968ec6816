#pragma once
// A stage over an in-memory copy of the real stage's model. The master makes
// them on request (planning stages, and the lock-checking run before a
// commit), and any stage makes one of itself through CreateVirtualCopy. The
// operations it builds only change the model. It never reads anything: it
// copies what the real stage has read (stage_copies.cpp).
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/stage.h"

namespace Fdisk {

class ProgressObserver;

class StageVirtual : public StageImpl {
 public:
  // The stage's local computer and archives.
  struct Impl {
    // A virtual copy of a computer; empty until loaded or copied.
    WiseObject<ComputerImpl> localComputer;
    // Virtual archives over the real stage's archives, by their ids.
    std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  };

  // A new stage without computers or archives.
  StageVirtual(MasterImpl* master, uint32_t mode);
  // A stage with virtual copies of the source's local computer, foreign
  // computers and archives, under the same ids.
  StageVirtual(MasterImpl* master, StageImpl& source, uint32_t mode);
  ~StageVirtual() override;

  WeakObject<ComputerImpl> GetLocalComputerImpl() const override;
  ArchiveIdMap GetArchiveImpls() const override;
  bool IsVirtual() const override { return true; }
  void Accept(Visitor& visitor) override;
  void Accept(ConstVisitor& visitor) const override;

  std::unique_ptr<StageVirtual> CreateVirtualCopy(uint32_t mode) override;
  void LoadLocalComputer(ProgressObserver* progress) override;
  void ResetLocalComputer() override;
  InternalID AddArchive(const WiseObject<ArchiveImpl>& archive,
                        const NamedVars::VarContainer& parameters) override;
  void RemoveArchive(InternalID id) override;

 protected:
  FDISK_STAGE_OPERATIONS(FDISK_STAGE_MAKE_IMPL_OVERRIDE)

 private:
  // The data block; a missing one is an internal error.
  Impl& Data();
  const Impl& Data() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace Fdisk
