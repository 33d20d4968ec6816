#pragma once
// The resize of a partition-table entry (MBR or GPT): the requested and
// current extents, the cases tried in order until one is done, and the
// shared steps they use (the table's alignment of an extent, the change of
// the entry, the file-system resize at absolute sectors). All sector
// numbers are absolute on the disk.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/resize_base.h"

namespace Fdisk {
namespace Operations {

class ChangeJournal;

class PlainResize : public virtual ResizeBase {
 public:
  using Bag = NamedVars::VarContainer;
  using CaseList = std::list<WiseObject<Case<PlainResize>>>;
  using HandleMap = std::map<ObjectHandle, ObjectHandle>;

  // What the table's alignment takes and gives.
  struct Extent {
    uint64_t start = 0;
    uint64_t size = 0;
    bool beginAligned = true;
    uint64_t End() const noexcept { return start + size; }
  };

  class IncludeCase;
  class ExcludeCase;
  class GenericCase;
  class CopyDeleteCase;
  class DoubleResizeCase;
  class WinResizeIncludeCase;

  void Resize() override;
  // "AnalysisPlacement" and "AnalysisSize" of the portion "Source" names
  // placed as the analysed portion, under "AnalyzeResult"; a size range the
  // file system cannot meet answers 0x10303C, a file system that cannot be
  // read its own error.
  Common::Error Analyze(const std::map<std::string, std::string>& requests, Bag& parameters) override;
  // The extent as the table would place it; when the aligned size drops
  // below the file system's smallest, aligned again from the request with
  // "PreservePortionSize". The driver's refusal is thrown.
  virtual void AlignExtent(Extent& extent, const Bag& parameters);
  virtual AlgorithmResult ChangeExtent(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters);
  virtual void SetChangeParameters(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters);
  // The bag of the next change, completed with the file system's options.
  Bag GetChangeParameters() override;
  HandleMap GetReplacedPortions() const { return replaced_; }
  HandleMap& ReplacedPortions() { return replaced_; }
  virtual std::unique_ptr<ResizeBase> MakeAnother(const Bag& parameters, const Bag& resizeParameters) = 0;

  // The live extent of the portion's plain location (another kind:
  // 0x100C06).
  uint64_t GetCurrentStart() const;
  uint64_t GetCurrentLength() const;
  uint64_t GetNewStart() const noexcept { return newStart_; }
  uint64_t GetNewSize() const noexcept { return newSize_; }
  uint32_t GetSchemeType() const noexcept { return schemeType_; }
  const Bag& GetChangeParameterBag() const noexcept { return changeParameters_; }
  // The file system from (old start, old size) to (new start, new size),
  // absolute; `shift` takes how far past the new start it ended up. On the
  // real stage the data reach the medium before the next table write.
  void ResizeFileSystemAt(uint64_t oldStart, uint64_t oldSize, uint64_t newStart, uint64_t newSize, uint64_t& shift);
  // The one debug line of a case that applies.
  void LogCase(const char* name) const;
  // "BeginAligned" of the request, true when absent.
  bool RequestBeginAligned() const;

 protected:
  PlainResize() = default;
  // Builds the case list and zeroes the extents; the MBR and GPT forms add
  // their own first case and then read the extents.
  virtual void Init();
  void AppendCase(Case<PlainResize>* made);
  void ReplaceChangeParameters(const Bag& parameters) { changeParameters_ = parameters; }
  void SetExtents(uint64_t currentStart, uint64_t currentSize, uint64_t newStart, uint64_t newSize,
                  uint32_t schemeType);
  // The real stage's barrier over the devices the portion lies on.
  void FlushPortionDevices();
  // The copy/delete case's volume for the copy, made by the target computer.
  virtual Common::Error CreateCopyVolume(ComputerImpl& computer, const PortionImpl& copy, const Bag& parameters);

 private:
  void AppendPlainCases();

  uint64_t newStart_ = 0;
  uint64_t newSize_ = 0;
  uint64_t currentStart_ = 0;
  uint64_t currentSize_ = 0;
  uint32_t schemeType_ = 0;
  CaseList cases_;
  Bag changeParameters_;
  HandleMap replaced_;
  // The real run's journal while Resize runs.
  ChangeJournal* journal_ = nullptr;
};

class PlainResizeReal : public ResizeBaseReal, public virtual PlainResize {
 public:
  PlainResizeReal(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters)
      : ResizeBaseReal(stage, parameters, resizeParameters) {}
};

class PlainResizeVirtual : public ResizeBaseVirtual, public virtual PlainResize {
 public:
  PlainResizeVirtual(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters)
      : ResizeBaseVirtual(stage, parameters, resizeParameters) {}
};

}  // namespace Operations
}  // namespace Fdisk
