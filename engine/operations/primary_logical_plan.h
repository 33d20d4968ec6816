#pragma once
// A partition turning primary or logical, planned on a copy of its
// computer's director before anything is written. A logical partition gets
// an EBR of its own, which the table puts at the partition's first sector
// when nothing free lies before it; the partition itself then starts past
// the EBR's track, inside what the file system holds. Such a file system
// moves to the planned extent first, and the table follows it.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/operations/algorithm_base.h"

namespace Fdisk {

class PortionImpl;

namespace Operations {

struct PrimaryLogicalPlan {
  // The partition as the converted table holds it, absolute sectors.
  uint64_t start = 0;
  uint64_t size = 0;
  // The sector of its EBR when it is logical; 0 for a primary one.
  uint64_t tableSector = 0;
  // The partition's extent before the change.
  uint64_t oldStart = 0;
  uint64_t oldSize = 0;

  // The new table would leave the file system where it is not a whole
  // volume any more: its start moves, its end shrinks or its EBR lies in it.
  bool MovesFileSystem() const;
};

// The conversion the bag's "PrimaryFlag" asks of the bag's portion, with
// "PreservePortionSize" set so that the partition keeps its sectors where
// the table allows. The driver's refusal is thrown.
PrimaryLogicalPlan PlanPrimaryLogical(const PortionImpl& portion, const NamedVars::VarContainer& parameters);

// The resize request of the conversion: `parameters` with
// "PreservePortionSize", and with the plan's "Start" and "Size" when the
// file system has to move there. A file system that cannot take the planned
// extent throws 0x10303C; nothing is written either way.
NamedVars::VarContainer PreparePrimaryLogicalResize(const PortionImpl& portion,
                                                    const NamedVars::VarContainer& parameters);

class AbstractFactory;

// The conversion through the resize algorithm of the portion's scheme that
// `factory` makes: `parameters` are its algorithm parameters, the prepared
// request its resize parameters. Answers the resize's result; a scheme
// without an algorithm of its own throws 0x100C07.
AlgorithmResult ConvertPrimaryLogical(AbstractFactory& factory, const PortionImpl& portion,
                                      const NamedVars::VarContainer& parameters);

}  // namespace Operations
}  // namespace Fdisk
