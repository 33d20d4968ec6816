#pragma once
// The least of the table-scheme split that the split hooks stand on: the
// split's own parameters, the two hooks a scheme's split implements and the
// common parameters they start from, and the planning of a portion. The
// per-scheme layout algorithms bring the full forms.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/operations/resize_base.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "common/error.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/portion_planning.h"
#include "engine/schemes/ps_portion.h"
#include "filecopy/copy_request.h"

namespace Fdisk {

class ComputerImpl;
class IdObject;
class PortionImpl;
class StageImpl;

namespace Files {
struct CopyJob;
class Interactor;
}  // namespace Files

namespace PS {
class Driver;
}  // namespace PS

namespace Operations {


class SplitBase : public virtual Base {
 public:
  class AnalyzeCacheImpl;

  explicit SplitBase(const NamedVars::VarContainer& splitParameters) : splitParameters_(splitParameters) {}
  // The split's own parameters, filled when the split was built.
  const NamedVars::VarContainer& GetSplitParameters() const noexcept { return splitParameters_; }
  NamedVars::VarContainer& SplitParameters() noexcept { return splitParameters_; }

  // The whole split on the algorithm's stage; the table splits bring it.
  virtual void Run();
  // Whether the sizes asked leave room for both parts.
  virtual Common::Error Check() { return CheckSpace(); }
  virtual Common::Error CheckSpace();
  const HandleMap& GetReplacementMap() const noexcept { return replacementMap_; }
  HandleMap& ReplacementMap() noexcept { return replacementMap_; }

  // The new part's handle; the source's own until the new part exists.
  ObjectHandle GetNewPartHandle() const noexcept { return newPartHandle_; }
  bool HasNewPart() const;
  uint64_t GetNewPartSize() const noexcept { return newPartSize_; }
  uint64_t GetGranule() const noexcept { return granule_; }
  Files::CopyRequest& GetCopyRequest() noexcept { return copyRequest_; }
  const Files::CopyStatistics& GetMoveStatistics() const noexcept { return moveStatistics_; }
  // Sectors for files that are copied rather than moved: they keep names
  // outside the moved set.
  uint64_t GetSharedFileSectors() const noexcept { return sharedFileSectors_; }

  // Whole granules, never less than one; the size itself without a granule.
  uint64_t AlignUpToGranule(uint64_t size) const noexcept;
  // The granule kept free in front of a new logical partition behind an MBR
  // source; none elsewhere.
  uint64_t GetMbrGap(const PortionImpl& portion) const;
  // True when a new part of `newPartSize` with `gap` in front of it takes
  // the whole source (or more): nothing would be left to shrink it to, and
  // the sizes derived from it would wrap.
  static bool LeavesSourceNothing(uint64_t sourceSize, uint64_t newPartSize, uint64_t gap) noexcept;

  // What the operation hands the file moves: the notifications of copied
  // files, the filter of files that stay (none keeps the current one) and
  // the cancel flag; the caller keeps all three alive.
  void SetFileHandling(Files::Callback* callback, const WiseObject<FileFilter>& filter, volatile bool* cancel);
  Files::Callback* GetFileCallback() const noexcept { return fileCallback_; }
  volatile bool* GetFileCancel() const noexcept { return fileCancel_; }

 protected:
  void SetNewPartHandle(ObjectHandle handle) noexcept { newPartHandle_ = handle; }
  void SetNewPartSize(uint64_t size) noexcept { newPartSize_ = size; }
  void SetGranule(uint64_t granule) noexcept { granule_ = granule; }
  void SetMoveStatistics(const Files::CopyStatistics& statistics) noexcept { moveStatistics_ = statistics; }
  // The algorithm's "CopyFileQueryList" (another type: 0x100802) becomes the
  // request; its figures come from the split's analysis cache, else from a
  // count over the source.
  void ReadCopyQueries(const PortionImpl& source);
  // The portion's file system becomes a planned one with `freeSectors`
  // free (at most all of it), to be committed before it is read.
  static void SetVirtualFigures(PortionImpl& portion, uint64_t freeSectors);
  // The same from the record `from` instead of the portion's own.
  static void SetVirtualFigures(PortionImpl& portion, resizer::PartitionInformation from, uint64_t freeSectors);
  // Sectors of the source's data the move takes off it: the moved files'
  // bytes less those of files that keep a name outside the moved set, at
  // most what the source uses.
  uint64_t LeavingSectors(const resizer::PartitionInformation& info) const;
  // 0x10303A: the parts do not fit.
  static Common::Error NoRoomForParts(uint64_t lineTag);

 private:
  NamedVars::VarContainer splitParameters_;
  Files::CopyRequest copyRequest_;
  Files::CopyStatistics moveStatistics_;
  uint64_t sharedFileSectors_ = 0;
  ObjectHandle newPartHandle_;
  uint64_t newPartSize_ = 0;
  HandleMap replacementMap_;
  uint64_t granule_ = 0;
  Files::Callback* fileCallback_ = nullptr;  // not owned
  volatile bool* fileCancel_ = nullptr;      // not owned
};

// The table-scheme split: it shrinks the portion with a Resize and makes a
// new one in the freed space with a Create, asking the scheme's split for
// the parameters of each, then moves the chosen files into it and repeats
// shrinking the source and growing the new part backwards until every file
// has moved.
class PlainSplit : public virtual SplitBase {
 public:
  explicit PlainSplit(const NamedVars::VarContainer& splitParameters);
  ~PlainSplit() override;
  virtual void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                    NamedVars::VarContainer& source, NamedVars::VarContainer& resize) = 0;
  virtual NamedVars::VarContainer MakeCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                       const IdObject* object) = 0;

  class GenericCase;

  // Reads "Size" (rounded up to whole granules of `granule`) and the
  // source's extent; without "Size" the split has nothing to do. A wrongly
  // typed "Size" throws 0x100802.
  void Initialize(uint64_t granule);
  // The cases in order until one is done.
  virtual void Split();
  // 0x10303A when the new part cannot hold the files, or the source would
  // keep less than its data after the move (or nothing at all).
  Common::Error CheckSpace() override;
  // "AnalysisSize": the sizes the new part can take, from what its files
  // need to what the source's file system leaves after its own data and the
  // MBR gap, under "AnalyzeResult"; 0x10303A when no such size exists. The
  // portion is the one "Source" names.
  Common::Error Analyze(const std::map<std::string, std::string>& requests,
                        NamedVars::VarContainer& parameters) override;
  // The range Analyze answers, each minimum with a 1 % margin in whole
  // granules; false when it holds no size above one granule.
  bool NewPartRange(uint64_t newForFiles, uint64_t sourceAfterMove, uint64_t fsSize, uint64_t gap, uint64_t& minNew,
                    uint64_t& maxNew) const;

  // The steps the cases are built from; the engine's forms work through
  // the algorithm's stage, tests script them.
  virtual uint64_t GetSourceSize() const;
  virtual uint64_t GetSourceStart() const;
  virtual uint64_t GetSourceEnd() const { return GetSourceStart() + GetSourceSize(); }
  virtual uint64_t GetSourceMinimalSize();
  virtual uint64_t GetSourceMinimalSizeAfterMove() const;
  virtual uint64_t GetNewMinimalSizeForFiles() const;
  virtual uint64_t GetSourceMbrGap() const;
  // Whether the source lies in one extent, the only place a prediction
  // starts from.
  virtual bool SourceHasOneExtent() const;
  virtual void ResizeSource(uint64_t size);
  virtual void CreateNewPart(uint64_t start, uint64_t length, bool beginAligned);
  virtual void ResizeNewPart(uint64_t start, uint64_t length);
  // The devices of both parts take what the last step changed, data
  // first: what the step wrote is flushed before the table is.
  virtual void ApplyChanges();
  virtual void MoveFiles();
  virtual bool HasQueriesLeft() const { return !const_cast<PlainSplit*>(this)->GetCopyRequest().GetQueries().empty(); }

  uint64_t GetInitialStart() const noexcept { return initialStart_; }
  uint64_t GetInitialEnd() const noexcept { return initialStart_ + initialLength_; }
  // "split portion <handle>:", the prefix of the split's log lines.
  std::string LogPrefix() const;

 protected:
  // The identities of stage, computer and portion, and the observer the
  // algorithm's parameters hold (another type: 0x100802). The sizes are not
  // read.
  virtual void FillCommonResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize,
                                          NamedVars::VarContainer& source, NamedVars::VarContainer& resize);
  // The create step's bag: a copy of the split's own parameters with the
  // identities of stage and computer. Nothing of the arguments is read.
  virtual NamedVars::VarContainer MakeCommonCreateParameters(uint64_t first, uint64_t second, bool flag,
                                                             const IdObject* object);
  // "FSType" (the source's kind unless the split names one) and the space
  // the new part is made in or grows from: the new part once it exists,
  // else the free space right behind the source (none: 0x103008).
  void AddCreateTarget(NamedVars::VarContainer& bag);
  void SetInitialExtent(uint64_t start, uint64_t length) noexcept {
    initialStart_ = start;
    initialLength_ = length;
  }
  void ForgetMinimalSizes() noexcept { sourceMinimum_ = newMinimum_ = ~uint64_t(0); }
  // The interactor of one pass of the move onto the volume `target` names.
  virtual std::unique_ptr<Files::Interactor> MakeMoveInteractor(const NamedVars::VarContainer& target);

 private:
  uint64_t initialStart_ = 0;
  uint64_t initialLength_ = 0;
  uint64_t sourceMinimum_ = ~uint64_t(0);
  uint64_t newMinimum_ = ~uint64_t(0);
  std::list<std::shared_ptr<Case<PlainSplit>>> cases_;
  // The move's job from one pass to the next: a file left half moved in
  // chunks, and the hard links already carried, resume where they stopped.
  std::unique_ptr<Files::CopyJob> moveJob_;
};

// The split of the whole procedure: shrink, create behind, move, repeat.
class PlainSplit::GenericCase : public Case<PlainSplit> {
 public:
  void Run(PlainSplit& split) override;
};

// On the real stage System Restore is off while the split runs, and back
// on for both parts afterwards.
class PlainSplitReal : public virtual PlainSplit, public BaseReal {
 public:
  PlainSplitReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                 const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), BaseReal(stage, parameters) {
    TakeDriveLetter();
  }
  void Run() override;

 private:
  // "SetLetter" := the drive letter of the source's volume, when it has one.
  void TakeDriveLetter();
};

// On a virtual stage the outcome is predicted with one resize and one
// create, and file-system figures computed from the counted files.
class PlainSplitVirtual : public virtual PlainSplit, public BaseVirtual {
 public:
  PlainSplitVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                    const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters), BaseVirtual(stage, parameters) {}
  void Run() override;
};

// The alignment step of the algorithm's portion in sectors: 1 MiB where
// the parameters ask for the recommended alignment, else none (0).
uint64_t ComputeAlignmentGranule(const Base& algorithm);

}  // namespace Operations
}  // namespace Fdisk
