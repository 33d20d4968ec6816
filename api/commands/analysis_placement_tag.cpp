// The placement tag lives apart from the others: only the analysis uses it.
#include "api/commands/command_data_holder.h"

namespace Zoapi {

const Fdisk::NamedVars::VarKey<DiskRangeSet> VmTagAnalysisPlacement("VmTagAnalysisPlacement");

}  // namespace Zoapi
