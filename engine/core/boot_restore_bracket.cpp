/*
 * Holds one holder from construction until Close or the destructor takes it. A null holder_ stands
 * for both the empty and the closed bracket, so each method tests it before acting. The destructor
 * goes through Close, so both ways out share one repair and differ only in where its failure ends
 * up.
 */
#include "engine/core/boot_restore_bracket.h"

#include <exception>
#include <utility>

#include "boot/qir/boot_restore_holder.h"
#include "common/error.h"
#include "common/trace.h"
#include "engine/core/base/log.h"
#include "engine/core/stage.h"

namespace Fdisk {
namespace {
constexpr int32_t kCleanupTraceLevel = 4;
}  // namespace

BootRestoreBracket::BootRestoreBracket(StageImpl& stage, uint32_t skip) {
  if (skip != 0) return;
  std::unique_ptr<qir::BootRestoreHolder> holder;
  {
    const WiseObject<StageImpl> self = stage.WiseFromThis();
    holder = qir::BootRestoreHolder::Create(self);
  }
  // A failed recording frees the holder here: nothing is left to repair.
  holder->RecordBefore();
  // Stored only once RecordBefore has returned, so an open bracket always has a finished recording
  // behind it.
  holder_ = std::move(holder);
}

BootRestoreBracket::~BootRestoreBracket() {
  if (!holder_) return;
  // An exception leaving a destructor, which is noexcept by default, would end the process through
  // std::terminate.
  try {
    Close();
  } catch (const Common::Error& error) {
    Common::TraceError(kCleanupTraceLevel, error);
  } catch (const std::exception& error) {
    Common::TraceA(kCleanupTraceLevel, Log::kEngineComponent, 0, error.what());
  } catch (...) {
    Common::TraceA(kCleanupTraceLevel, Log::kEngineComponent, 0, "boot restore failed after a move");
  }
}

void BootRestoreBracket::PairPortions(const ObjectHandle& now, const ObjectHandle& before) {
  if (holder_) holder_->PairPortions(now, before);
}

void BootRestoreBracket::Close() {
  // Taken out first, so the repair runs once whatever it throws.
  std::unique_ptr<qir::BootRestoreHolder> holder = std::move(holder_);
  if (holder) holder->RestoreAfter();
}

}  // namespace Fdisk
