#pragma once
// The splits of MBR and GPT entries: the bags with which an entry is
// resized and the new one created. An MBR split keeps one granule free in
// front of the new partition, a logical one unless "PrimaryFlag" says
// otherwise, and copies the source's type byte only for a file system of
// the same kind; a GPT split copies the source's type GUID unless one is
// given.
#include <cstdint>
#include <memory>

#include "engine/operations/split_framework.h"

namespace Fdisk {
namespace Operations {

class MbrSplit : public virtual PlainSplit {
 public:
  explicit MbrSplit(const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters) {}
  void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize, NamedVars::VarContainer& source,
                            NamedVars::VarContainer& resize) override;
  NamedVars::VarContainer MakeCreateParameters(uint64_t start, uint64_t length, bool beginAligned,
                                               const IdObject* object) override;
};

class GptSplit : public virtual PlainSplit {
 public:
  explicit GptSplit(const NamedVars::VarContainer& splitParameters)
      : SplitBase(splitParameters), PlainSplit(splitParameters) {}
  void FillResizeParameters(ObjectHandle portion, uint64_t newStart, uint64_t newSize, NamedVars::VarContainer& source,
                            NamedVars::VarContainer& resize) override;
  NamedVars::VarContainer MakeCreateParameters(uint64_t start, uint64_t length, bool beginAligned,
                                               const IdObject* object) override;
};

#define CORVANE_TABLE_SPLIT_FORM(Name, Family, Stage)                                                       \
  class Name : public Family, public Stage {                                                                \
   public:                                                                                                  \
    Name(StageImpl* stage, const NamedVars::VarContainer& parameters,                                       \
         const NamedVars::VarContainer& splitParameters)                                                    \
        : SplitBase(splitParameters), PlainSplit(splitParameters), Family(splitParameters),                 \
          Stage(stage, parameters, splitParameters) {                                                       \
      Initialize(ComputeAlignmentGranule(*this));                                                           \
    }                                                                                                       \
  };
CORVANE_TABLE_SPLIT_FORM(MbrSplitReal, MbrSplit, PlainSplitReal)
CORVANE_TABLE_SPLIT_FORM(MbrSplitVirtual, MbrSplit, PlainSplitVirtual)
CORVANE_TABLE_SPLIT_FORM(GptSplitReal, GptSplit, PlainSplitReal)
CORVANE_TABLE_SPLIT_FORM(GptSplitVirtual, GptSplit, PlainSplitVirtual)
#undef CORVANE_TABLE_SPLIT_FORM

// The table's split of the stage kind.
std::unique_ptr<SplitBase> MakeTableSplitAlgorithm(bool virtualStage, bool gpt, StageImpl* stage,
                                                   const NamedVars::VarContainer& parameters,
                                                   const NamedVars::VarContainer& splitParameters);

}  // namespace Operations
}  // namespace Fdisk
