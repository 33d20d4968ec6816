#pragma once
// After an engine operation has run, the objects it made, replaced, copied
// or opened get their symbols, and the command records in its own bag which
// symbols it gave, so that a replay on another stage gives the new objects
// the same symbols.
#include <memory>

#include "api/commands/symbol.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {
class ExtIdQueryBatch;
namespace Operations {
class ModifyOperation;
class OpenOperation;
}  // namespace Operations
}  // namespace Fdisk

namespace Zoapi {

// A recorded list of another length than the new objects throws 0x360069
// before anything is bound; a replaced or copied object without a symbol
// throws 0x360258. Nothing is rolled back.
void AssignResultSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                         Fdisk::Operations::ModifyOperation& operation);
void AssignOpenedObjectSymbols(SymbolMapping& mapping, Fdisk::NamedVars::VarContainer& parameters,
                               Fdisk::Operations::OpenOperation& operation);

// While a hold lives on a thread, the identifier table the symbols of an
// opening command were given from stays shared after the command, until the
// hold ends or any command starts to run: the view built right after the
// command asks for the disks' identifiers of the same stage, which nothing in
// between changes, and need not build the table of every object again.
// Holds nest; a command starting releases what every hold of the thread kept.
class OpenedIdTableHold {
 public:
  OpenedIdTableHold() noexcept;
  ~OpenedIdTableHold();
  OpenedIdTableHold(const OpenedIdTableHold&) = delete;
  OpenedIdTableHold& operator=(const OpenedIdTableHold&) = delete;

  // Inside the batch the opened objects were asked in: keeps it open.
  static void KeepCurrentBatch();
  static void ReleaseAll() noexcept;
  // Whether a hold of this thread keeps a batch open.
  static bool KeepsBatch() noexcept;

 private:
  OpenedIdTableHold* outer_;
  std::unique_ptr<Fdisk::ExtIdQueryBatch> kept_;
};

}  // namespace Zoapi
