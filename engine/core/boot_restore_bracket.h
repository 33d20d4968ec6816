#pragma once
// Brackets the real change of a volume move with the boot-restore engine of
// the OS-detection layer: making the bracket records the boot configuration
// of every computer of the stage, closing it repairs what the change broke.
//
// The move makes one bracket on its stack before its change and calls Close
// once the change has succeeded, so a failed repair fails the move. When the
// change fails, the bracket goes out of scope unclosed: the repair still runs
// then, and its own failure is traced, since the change's failure is already
// on its way to the caller.
#include <cstdint>
#include <memory>

#include "common/noncopyable.h"
#include "engine/core/base/object_bases.h"

namespace qir {
class BootRestoreHolder;
}  // namespace qir

namespace Fdisk {

class StageImpl;

class BootRestoreBracket : Common::NonCopyable {
 public:
  // A non-zero `skip` makes an empty bracket that never touches the stage.
  // Otherwise the stage's self reference must be alive (BadWeakPtr 0x100C01)
  // and name the stage itself (0x10047F); the failures of creating the
  // holder and of its recording pass on, and no bracket exists then.
  BootRestoreBracket(StageImpl& stage, uint32_t skip);
  // Runs the repair when Close was not called; never throws.
  ~BootRestoreBracket();

  // Runs the repair once and frees the holder, also when the repair fails;
  // that failure is thrown. A closed or empty bracket does nothing.
  void Close();

  // Tells the repair that portion `now` stands in for `before`; an empty
  // or closed bracket ignores it.
  void PairPortions(const ObjectHandle& now, const ObjectHandle& before);

  // True until the bracket has been closed or destroyed; false for an empty
  // bracket.
  bool IsOpen() const noexcept { return holder_ != nullptr; }

 private:
  std::unique_ptr<qir::BootRestoreHolder> holder_;
};

}  // namespace Fdisk
