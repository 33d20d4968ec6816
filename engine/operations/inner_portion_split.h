#pragma once
// The split of a portion that lies inside another partition scheme (the
// dynamic-disk split derives from it): the parameters of its shrinking
// Resize and of its Create, and the size a split of it can have.
#include <cstdint>
#include <memory>

#include "engine/core/base/wise_ptr.h"
#include "engine/fs/fs_holder.h"
#include "engine/operations/split_framework.h"

namespace Fdisk {
namespace Operations {

// Keys of this split's resize bag.
extern const NamedVars::VarKey<uint64_t> kNewStart;
extern const NamedVars::VarKey<uint64_t> kNewSize;

// Every file-system step of the plain split runs on two holders inside the
// unchanged portion: one over the whole source, one over the new part's
// region. Only the closing step splits the portion itself, so the new
// portion gets exactly the region the new-part holder formatted and filled.
class InnerPortionSplit : public virtual PlainSplit {
 public:
  explicit InnerPortionSplit(const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters) {}
  ~InnerPortionSplit() override;

  // The common parameters, then "NewStart" and "NewSize", the algorithm's
  // "CancelFlag" when it has one, and the low 32 bits of the format start
  // of the portion's scheme location as "FormatExtPartitionStart". What was
  // written before a failure stays in the bags.
  void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize, NamedVars::VarContainer& source,
                            NamedVars::VarContainer& resize) override;
  // The common create parameters, unchanged.
  NamedVars::VarContainer MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                               const IdObject* object) override;
  // The portion's size less the length of a portion planned, as a split,
  // with the given size: what the source really keeps when asked to keep
  // `size`. A plan longer than the portion answers 0.
  virtual uint64_t GetSourceSizeAfterSplit(uint64_t size);

  // The plain cases on the holders, then the closing split, also when no
  // case did anything. Files to move are refused (0x100401) before any
  // step: the move cannot reach the new part inside the portion yet.
  void Split() override;
  // The source holder's file system to the size a split would leave.
  void ResizeSource(uint64_t size) override;
  // A new part must begin exactly where a split would end the source
  // (else 0x10047F, nothing formatted); it is formatted with the source's
  // kind.
  void CreateNewPart(uint64_t start, uint64_t length, bool beginAligned) override;
  // The new part's start moves to where a split would end the source; its
  // end stays.
  void ResizeNewPart(uint64_t start, uint64_t length) override;
  // The plain move, then both holders read afresh.
  void MoveFiles() override;
  // The holders' regions, not the portion's extent.
  uint64_t GetSourceStart() const override;
  uint64_t GetSourceEnd() const override;
  uint64_t GetSourceSize() const override;
  uint64_t GetNewStart() const;
  uint64_t GetNewSize() const;
  // The closing split through the director: "Size" the source holder's
  // length and "Split" true, with the split's "SetMountPoints" and
  // "VolumeLabel". The algorithm's bag names the source again afterwards.
  virtual void SplitPortion();
  // A holder over [start, end) of the portion; 0 and 0 for all of it.
  virtual WiseObject<FS::Holder> CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) = 0;

  const WiseObject<FS::Holder>& GetSourceHolder() const noexcept { return sourceHolder_; }
  const WiseObject<FS::Holder>& GetNewPartHolder() const noexcept { return newHolder_; }

 protected:
  // PlanSchemePortion over the algorithm's stage, without a driver.
  virtual PS::Portion Plan(const NamedVars::VarContainer& parameters);
  // Built by the most derived class, once its CreateFsHolder can answer.
  void MakeSourceHolder() { sourceHolder_ = CreateFsHolder(0, 0, 0); }
  // The plain initialisation, with the holders' frame: the split's extent
  // is the whole portion from its own sector 0, not the portion's place on
  // a disk.
  void InitializeInside(uint64_t granule);
  // The plain split's cached minimal sizes no longer hold.
  void ForgetCachedSizes() { ForgetMinimalSizes(); }

 private:
  WiseObject<FS::Holder> sourceHolder_;
  WiseObject<FS::Holder> newHolder_;
};

class InnerPortionSplitReal : public virtual PlainSplitReal, public virtual InnerPortionSplit {
 public:
  InnerPortionSplitReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                        const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitReal(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters) {}
  WiseObject<FS::Holder> CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) override;
};

class InnerPortionSplitVirtual : public virtual PlainSplitVirtual, public virtual InnerPortionSplit {
 public:
  InnerPortionSplitVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                           const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitVirtual(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters) {}
  WiseObject<FS::Holder> CreateFsHolder(uint64_t start, uint64_t end, uint32_t flag) override;
  // No case loop: the source holder is resized once, the portion split, and
  // both portions get planned file systems with the free room the moved
  // files leave. A new part that leaves the source nothing is refused with
  // 0x10303A before anything changes.
  void Run() override;
};

// The split of a dynamic volume: the inner-portion split with the plain
// initialisation alone, and, when the volume also has partition-table
// entries, its active flag set again after the closing split.
class LdmSplit : public virtual InnerPortionSplit {
 public:
  explicit LdmSplit(const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), InnerPortionSplit(splitParameters) {}
  // A portion without a dynamic-disk location: 0x10047F, left unsplit. An
  // error of the change after the split is thrown; the split stays.
  void SplitPortion() override;

 protected:
  // The change that sets the active flag again; the computer's by default.
  virtual Common::Error RequestChange(const NamedVars::VarContainer& bag);
};

class LdmSplitReal : public InnerPortionSplitReal, public virtual LdmSplit {
 public:
  LdmSplitReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
               const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), PlainSplitReal(stage, parameters, splitParameters),
        InnerPortionSplit(splitParameters), LdmSplit(splitParameters),
        InnerPortionSplitReal(stage, parameters, splitParameters) {
    MakeSourceHolder();
    // Without it the case loop holds no case: the source would keep its
    // file system's size and the closing split refuse it.
    InitializeInside(ComputeAlignmentGranule(*this));
  }
};

class LdmSplitVirtual : public InnerPortionSplitVirtual, public virtual LdmSplit {
 public:
  LdmSplitVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                  const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters),
        PlainSplitVirtual(stage, parameters, splitParameters), InnerPortionSplit(splitParameters),
        LdmSplit(splitParameters), InnerPortionSplitVirtual(stage, parameters, splitParameters) {
    MakeSourceHolder();
    InitializeInside(ComputeAlignmentGranule(*this));
  }
};

// The dynamic-volume split of the stage kind.
std::unique_ptr<SplitBase> MakeLdmSplitAlgorithm(bool virtualStage, StageImpl* stage,
                                                 const NamedVars::VarContainer& parameters,
                                                 const NamedVars::VarContainer& splitParameters);

}  // namespace Operations
}  // namespace Fdisk
