#pragma once
// The resize of a dynamic volume. In place the dynamic-disk driver gives the
// volume its new size and the file system follows: shrunk before the
// volume, grown after it. A resize whose target is another portion copies
// the volume there and deletes the source. Both stage forms share the
// logic; the base primitives of each stage do the work.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/operations/resize_base.h"

namespace Fdisk {

class StageImpl;

namespace Operations {

class LdmResize : public virtual ResizeBase {
 public:
  class IncludeCase;
  class ExcludeCase;
  class CopyDeleteCase;

  // The reboot check, the file system's own read error, then the first of
  // include, exclude and copy/delete that applies.
  void Resize() override;
  // "AnalysisSize" and "AnalysisPlacement" for the target portion of the
  // analysis parameters, the source's file-system restrictions, all under
  // "AnalyzeResult". An empty request set writes nothing.
  Common::Error Analyze(const std::map<std::string, std::string>& requests,
                        NamedVars::VarContainer& parameters) override;
  // The algorithm's parameters with the requested "Size", the resize
  // request's "OpRequest" (none: removed) and the file system's "FSType";
  // a read-only variable keeps its value.
  NamedVars::VarContainer GetChangeParameters() override;

  // The volume's size when the algorithm was built.
  uint64_t GetCurrentSize() const noexcept { return currentSize_; }
  // "Size" of the request until a size step ran, then what the driver gave.
  uint64_t GetRequestedSize() const noexcept { return requestedSize_; }

  // The file system's size as its file-system object reports it; 0 for
  // none.
  uint64_t GetFileSystemSize() const;
  // What the driver would give the volume for `size`, planned on a copy of
  // the director; its refusal is thrown.
  uint64_t PlanSize(uint64_t size);
  // Asks the driver for `size`; the requested size becomes what the driver
  // gave, and the changed portion the result.
  void ChangeSize(uint64_t size);

 protected:
  LdmResize() = default;
  // Reads the volume's size and the request's: run by the stage forms once
  // their bases hold the bags. A portion that is no dynamic volume throws
  // 0x100C06.
  void Init();

 private:
  NamedVars::VarContainer ChangeParametersFor(uint64_t size);

  uint64_t currentSize_ = 0;
  uint64_t requestedSize_ = 0;
};

class LdmResizeReal : public LdmResize, public ResizeBaseReal {
 public:
  LdmResizeReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                const NamedVars::VarContainer& resizeParameters);
};

class LdmResizeVirtual : public LdmResize, public ResizeBaseVirtual {
 public:
  LdmResizeVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                   const NamedVars::VarContainer& resizeParameters);
};

std::unique_ptr<ResizeBase> MakeLdmResize(bool virtualStage, StageImpl* stage, const NamedVars::VarContainer& parameters,
                                          const NamedVars::VarContainer& resizeParameters);

}  // namespace Operations
}  // namespace Fdisk
