#pragma once
// The one place that chooses between an algorithm's real-stage and
// virtual-stage forms, and for resize and split also the algorithm of the
// portion's scheme. A strategy makes the factory of its stage kind, asks it
// for what it needs and deletes it when done.
//
// The create, resize, split, merge, copy and zero-track algorithms belong
// to later layers. Their interfaces are here; their
// classes reach the factory through the makers below, and a maker not
// installed refuses with 0x100401.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/resize_base.h"
#include "engine/operations/split_framework.h"
#include "engine/schemes/ps_aligner_range.h"
#include "filecopy/interactor.h"

namespace Fdisk {

class PortionImpl;
class ProgressObserver;
class StageImpl;


namespace Operations {

class CreateBase : public virtual Base {
 public:
  // The operation's parameters and the boot flags; "CreateQVK" makes a
  // partition without a volume, FAT32 unless a kind is given. The new
  // volume's file system comes from the parameters only.
  NamedVars::VarContainer GetVolumeParameters() override;
};
// Merges a volume (bag 0, the source) into its neighbour (bag 1, the
// target) through the strategy of its stage kind.
class MergeBase : public virtual Base {
 public:
  class ExecutionStrategy;
  MergeBase();
  ~MergeBase() override;
  // The observer follows the real stage's file moves; no strategy: 0x10047F.
  virtual void Execute(Fdisk::ProgressObserver* observer);
  // Never called by the merge operation: 0x100401.
  virtual void Reserved();
  // Every portion a resize replaced, mapped to its replacement.
  std::map<ObjectHandle, ObjectHandle> GetReplacements() const;
  // What the merge operation takes over: the replacements.
  std::map<ObjectHandle, ObjectHandle> GetReplacedObjects() const override { return GetReplacements(); }

 protected:
  void SetStrategy(std::unique_ptr<ExecutionStrategy> strategy);

 private:
  std::unique_ptr<ExecutionStrategy> strategy_;
};
// Copies the file system of the portion "Source" names into the
// algorithm's own portion, making a volume there first when it is free
// space.
// The stage through its reference to itself: a stage being torn down has
// none left (0x100C01).
WiseObject<StageImpl> HoldStage(StageImpl& stage);

class CopyBase : public virtual Base {
 public:
  // The parameters with "FSType" 0 and without "VolumeLabel": the data
  // bring their own file system, the label comes after them.
  NamedVars::VarContainer GetVolumeParameters() override;
  virtual AlgorithmResult Copy();
  // A plain algorithm of this stage kind over the source's parameters.
  virtual std::unique_ptr<Base> MakeSourceAlgorithm() = 0;
  // Where, how large and of which kinds the copy may be, under
  // "AnalyzeResult"; the source file system's own error is answered.
  Common::Error Analyze(const std::map<std::string, std::string>& requests,
                        NamedVars::VarContainer& parameters) override;

  // The nested "Source" parameters; empty when absent.
  NamedVars::VarContainer GetSourceParameters() const;
  static AlgorithmResult InvokeCopy(CopyBase& algorithm) { return algorithm.Copy(); }
  // Either end of one range lies in the other; both ends count.
  static bool RangesOverlap(
      const OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint>& first,
      const OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint>& second);
};
// Copies the source disk's first track onto the target disk, which keeps
// its partition entries and disk signature. This form does nothing.
class CopyZeroTrackBase : public virtual Base {
 public:
  virtual void Copy() {}
};

// The stage and the two bags that the merge and zero-track algorithms are
// built from.
struct StrategyArguments {
  StrategyArguments(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& first,
                    const NamedVars::VarContainer& second, uint32_t flag = 0)
      : stage(stage), first(first), second(second), flag(flag) {}
  WiseObject<StageImpl> stage;
  NamedVars::VarContainer first;
  NamedVars::VarContainer second;
  uint32_t flag;
};

// The split's second value: the object it splits towards and one more word.
struct SplitTarget {
  ObjectHandle handle;
  uint32_t word = 0;
};

// The scheme kinds that have resize and split algorithms of their own.
enum class AlgorithmScheme { kMbr, kGpt, kLdm };

// How the algorithms of one stage kind are made.
struct AlgorithmMakers {
  using Bag = NamedVars::VarContainer;
  std::function<std::unique_ptr<CreateBase>(StageImpl*, const Bag&)> create;
  std::function<std::unique_ptr<ResizeBase>(AlgorithmScheme, StageImpl*, const Bag&, const Bag&)> resize;
  std::function<std::unique_ptr<SplitBase>(AlgorithmScheme, StageImpl*, const Bag&, const Bag&, uint32_t,
                                           const SplitTarget&)>
      split;
  std::function<std::unique_ptr<MergeBase>(StageImpl*, const StrategyArguments&, uint32_t)> merge;
  std::function<std::unique_ptr<CopyBase>(StageImpl*, const Bag&)> copy;
  std::function<std::unique_ptr<CopyZeroTrackBase>(StageImpl*, const StrategyArguments&)> copyZeroTrack;
  // Over the two portions found for the bags; the maker mounts them.
  std::function<std::unique_ptr<Files::Interactor>(StageImpl*, const WiseObject<PortionImpl>&,
                                                   const WiseObject<PortionImpl>&, Files::Callback*,
                                                   volatile bool*)>
      interactor;
};

// Installs the makers of one stage kind and answers those installed before.
// Set only while no strategy runs (start-up, a test's set-up).
AlgorithmMakers InstallAlgorithmMakers(bool virtualStage, AlgorithmMakers makers);

class AbstractFactory {
 public:
  using Bag = NamedVars::VarContainer;
  virtual ~AbstractFactory() = default;

  // Bags are read, never changed. Every answer is the caller's.
  virtual std::unique_ptr<Base> MakeBase(const Bag& parameters) = 0;
  // "ComputerHandle" and "PortionHandle" must name a live portion
  // (0x101C05, 0x101C09).
  virtual std::unique_ptr<CreateBase> MakeCreateBase(const Bag& parameters) = 0;
  // By the portion's scheme: MBR, GPT and dynamic disks have algorithms;
  // raw, Apple and md refuse with 0x100401; an archive or unsupported
  // location answers none.
  virtual std::unique_ptr<ResizeBase> MakeResizeBase(const Bag& parameters, const Bag& second) = 0;
  virtual std::unique_ptr<SplitBase> MakeSplitBase(const Bag& parameters, const Bag& second, uint32_t value,
                                                   const SplitTarget& target) = 0;
  // A stage being torn down throws 0x100C01.
  virtual std::unique_ptr<MergeBase> MakeMergeBase(const Bag& parameters, const Bag& second, uint32_t word) = 0;
  virtual std::unique_ptr<CopyBase> MakeCopyBase(const Bag& parameters) = 0;
  virtual std::unique_ptr<CopyZeroTrackBase> MakeCopyZeroTrackBase(const Bag& parameters, const Bag& second) = 0;
  // A target bag without "ComputerHandle" takes the source's. The
  // callback and the cancel flag are handed to the interactor.
  virtual std::unique_ptr<Files::Interactor> MakeInteractor(const Bag& source, const Bag& target,
                                                            Files::Callback* callback, volatile bool* cancel) = 0;
};

// The factory keeps the stage pointer only; the stage outlives it.
std::unique_ptr<AbstractFactory> CreateRealFactory(StageImpl* stage);
std::unique_ptr<AbstractFactory> CreateVirtualFactory(StageImpl* stage);

}  // namespace Operations
}  // namespace Fdisk
