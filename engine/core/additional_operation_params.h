#pragma once
// Parameters of a partition re-created elsewhere (a volume copied or moved)
// that follow from the partition it comes from and from where it goes,
// rather than from the client: whether a new MBR partition is to be active
// and how it is hidden. Beside that, the carrying of four parameters from
// one bag to another when an algorithm hands its parameters on to a nested
// step.
#include <memory>

#include "common/noncopyable.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"

namespace Fdisk {

class StageImpl;

// The keys of the partition-creation parameters this reads and writes.
namespace PartitionCreationKeys {
extern const NamedVars::VarKey<bool>& kActiveFlag;
extern const NamedVars::VarKey<bool>& kPrimaryFlag;
extern const NamedVars::VarKey<Mbr::HiddenMode>& kHiddenFlag;
extern const NamedVars::VarKey<bool>& kCreateMsReserved;
extern const NamedVars::VarKey<bool volatile*>& kCancelFlag;
}  // namespace PartitionCreationKeys

class AdditionalOperationParametersBuilder : Common::NonCopyable {
 public:
  class Impl;

  // Keeps the stage alive (its self reference must be alive: BadWeakPtr
  // 0x100C01, and name the stage: 0x10047F) and a copy of the operation's
  // parameters.
  AdditionalOperationParametersBuilder(StageImpl& stage, const NamedVars::VarContainer& parameters);
  ~AdditionalOperationParametersBuilder();

  // Adds "ActiveFlag" and "HiddenFlag" for a source on an MBR disk (the
  // portion the nested "Source" names, else the one the parameters name)
  // to `output`. Parameters without "Source" fail with 0x100803; no portion
  // adds nothing; a target without a group fails with 0x10047F. What was
  // stored before a failure stays.
  void Build(NamedVars::VarContainer& output) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Copies "CreateMsReserved", "CancelFlag", "OSRecommendedAlignmentFactory"
// and "OnlineOSRecommendedAlignmentFactory", those the source has, into the
// target; a name the source lacks leaves the target's variable alone. A
// source variable of another type throws 0x100802 after the earlier ones
// are copied.
void CopyAdditionalOperationParameters(const NamedVars::VarContainer& source, NamedVars::VarContainer& target);

// A new bag with the four parameters of `source`.
NamedVars::VarContainer MakeAdditionalOperationParameters(const NamedVars::VarContainer& source);

}  // namespace Fdisk
