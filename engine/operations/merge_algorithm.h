#pragma once
// The merge of two neighbouring table volumes: the file mover empties the
// source into the target, the source's entry is deleted and the target is
// resized over both. The real form writes; the virtual form predicts the
// target's file system in the model.
#include <cstdint>
#include <memory>

#include "engine/core/base/named_vars.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/file_mover.h"
#include "engine/operations/operation_data.h"

namespace Fdisk {

class LocationImpl;

namespace Operations {

// How the target takes over both extents once the source is gone.
class MergeFinalResize {
 public:
  virtual ~MergeFinalResize() = default;
  virtual void Run(Mover& mover, AbstractFactory& factory) = 0;
};

// The target starts at the lower of the two starts and covers both
// extents, at most its file system's largest size.
class PlainMergeFinalResize : public MergeFinalResize {
 public:
  PlainMergeFinalResize(uint64_t start, uint64_t size) : start_(start), size_(size) {}
  void Run(Mover& mover, AbstractFactory& factory) override;
  uint64_t GetNewStart() const noexcept { return start_; }
  uint64_t GetNewSize() const noexcept { return size_; }
  // The start and size the plain volumes of `data` give; 0x10047F unless
  // both have one extent of a table location.
  static std::unique_ptr<PlainMergeFinalResize> Plan(const OperationData& data);

 private:
  uint64_t start_;
  uint64_t size_;
};

// The resize bag that places a table entry at `start` with `size`: "Start"
// for MBR and GPT, "APPLE_Start" for the Apple map, "Size" for all three.
// False for any other location, which the merge cannot resize.
bool FormMergeParameters(LocationImpl& location, uint64_t start, uint64_t size, NamedVars::VarContainer& parameters);

class MergeBase::ExecutionStrategy {
 public:
  ExecutionStrategy(std::unique_ptr<OperationData> data, std::unique_ptr<AbstractFactory> factory,
                    std::unique_ptr<MergeFinalResize> finalResize, std::unique_ptr<Mover> mover);
  virtual ~ExecutionStrategy();
  virtual void Run(ProgressObserver* observer) = 0;
  Mover& GetMover() const { return *mover_; }

 protected:
  std::unique_ptr<OperationData> data_;
  std::unique_ptr<AbstractFactory> factory_;
  std::unique_ptr<MergeFinalResize> finalResize_;
  std::unique_ptr<Mover> mover_;
};

// Builds the merge of the stage kind: 0x100401 unless the two volumes are
// table neighbours; without a copy list "MergeDirectoryPath" is required.
std::unique_ptr<MergeBase> MakeMergeAlgorithm(bool virtualStage, StageImpl* stage, const StrategyArguments& arguments,
                                              Files::Callback* callback);

}  // namespace Operations
}  // namespace Fdisk
