#pragma once
// Empties one portion into its neighbour. The mover works in passes: it
// shrinks the source to its data, gives the freed sectors to the target,
// moves as many files as the target now has room for, and starts again
// until the copy queries cover nothing more. Every resize comes from the
// stage's factory and every batch of files goes through the interactor;
// the portions the resizes replace are tracked so that both algorithm
// objects always name the current portions.
#include <cstdint>
#include <map>
#include <memory>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/operation_data.h"
#include "filecopy/copy_request.h"
#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"

namespace Fdisk {
namespace Operations {

namespace MoverKeys {
extern const NamedVars::VarKey<Files::CopyQueryList> CopyQueryList;
extern const NamedVars::VarKey<Files::IgnoreList> IgnoreList;
}  // namespace MoverKeys

class Mover {
 public:
  // The encrypted and compressed collectors and the ignore filter, in the
  // order the compound filter asks them.
  struct FileFiltersStorage {
    FileFiltersStorage();
    WiseObject<FileCollectingFilter> encrypted;
    WiseObject<FileCollectingFilter> compressed;
    WiseObject<GlobalIgnoreFileFilter> ignored;
  };

  // Bag 0 names the source, bag 1 the target and its "CopyQueryList". The
  // factory is taken over (the caller's pointer is left empty).
  Mover(OperationData& data, std::unique_ptr<AbstractFactory>& factory, Files::Callback* callback,
        volatile bool* cancel);
  ~Mover();
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  Base& GetSource() const;
  Base& GetTarget() const;
  Base& GetAlgorithm(uint32_t index) const { return index == 0 ? GetSource() : GetTarget(); }
  static uint32_t OtherIndex(uint32_t index);
  static uint32_t NextIndex(uint32_t index) { return index + 1; }

  // Byte figures of portion 0 (source) or 1 (target).
  uint32_t GetSectorSize(uint32_t index) const;
  uint64_t GetTotalBytes(uint32_t index) const;
  uint64_t GetFreeBytes(uint32_t index) const;
  uint64_t GetUsedBytes(uint32_t index) const;
  uint64_t GetMinBytes(uint32_t index) const;
  uint64_t GetMaxBytes(uint32_t index) const;

  // 0x10303A when the source's data with its margin cannot fit into the
  // target grown to its largest, or when the two volumes together lack the
  // working room; never thrown here.
  Common::Error CheckFreeSpace() const;

  bool IsSystemRestoreEnabled(uint32_t index) const;
  void SetSystemRestore(uint32_t index, bool enable) const;

  // All passes; returns when no file is left to move.
  void Move(ProgressObserver* observer);

  const HandleMap& GetReplacements() const noexcept { return replacements_; }
  void ApplyReplacements(const HandleMap& map);

  // The steps the passes are built from.
  void Analyze();
  void MoveFiles(ProgressObserver* observer);
  void CheckFilteredFiles() const;
  void ResizePortion(uint32_t index, uint64_t bytes, ProgressObserver* observer, uint32_t mode);
  void Redistribute(uint64_t sourceBytes, ProgressObserver* observer, uint32_t mode);
  void RefreshParameters(const HandleMap& map);
  void CheckDevices();

  uint64_t GetRemainingBytes() const noexcept { return remainingBytes_; }
  uint64_t GetRemainingFiles() const noexcept { return remainingFiles_; }
  const Files::CopyJob& GetJob() const noexcept { return job_; }

 private:
  struct SizeFigures {
    uint64_t freeSectors = 0;
    uint64_t minSectors = 0;
    uint64_t maxSectors = 0;
  };
  SizeFigures GetFigures(uint32_t index) const;
  WiseObject<PortionImpl> PortionOf(uint32_t index) const;
  void Count();

  std::unique_ptr<Base> source_;
  std::unique_ptr<Base> target_;
  std::unique_ptr<AbstractFactory> factory_;
  Files::Callback* callback_;  // not owned
  // What is left to move; the interactor hands it back after each batch.
  Files::CopyJob job_;
  uint64_t remainingBytes_ = 0;
  uint64_t remainingFiles_ = 0;
  HandleMap replacements_;
  volatile bool* cancel_;  // not owned
  WiseObject<FileFiltersStorage> filters_;
};

}  // namespace Operations
}  // namespace Fdisk
