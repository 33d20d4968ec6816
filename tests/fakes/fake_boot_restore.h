#pragma once
// Stand-in for the boot-restore holder of the OS-detection layer (qir::BootRestoreHolder of the OS-detection subsystem replaces it).
//
// While a ScopedFakeBootRestore lives, qir::BootRestoreHolder::Create builds
// FakeBootRestoreHolders, which log their calls into the scope's Log and
// throw the scripted errors.
#include <atomic>
#include <string>
#include <vector>

#include "boot/qir/boot_restore_holder.h"
#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/stage.h"

namespace Fakes {

struct BootRestoreLog {
  // "create", "record", "restore", "destroy" in call order.
  std::vector<std::string> calls;
  Common::Error recordError;
  Common::Error restoreError;
  // The stage each holder was made for.
  std::vector<Fdisk::StageImpl*> stages;
  // Strong references the holders keep; checked by the tests.
  int liveHolders = 0;
};

class FakeBootRestoreHolder : public qir::BootRestoreHolder {
 public:
  FakeBootRestoreHolder(BootRestoreLog& log, const Fdisk::WiseObject<Fdisk::StageImpl>& stage)
      : log_(log), stage_(stage) {
    log_.calls.push_back("create");
    log_.stages.push_back(stage.get());
    ++log_.liveHolders;
  }
  ~FakeBootRestoreHolder() override {
    log_.calls.push_back("destroy");
    --log_.liveHolders;
  }

  void RecordBefore() override {
    log_.calls.push_back("record");
    if (log_.recordError.Failed()) Fdisk::Error::Throw(log_.recordError);
  }
  void RestoreAfter() override {
    log_.calls.push_back("restore");
    if (log_.restoreError.Failed()) Fdisk::Error::Throw(log_.restoreError);
  }

 private:
  BootRestoreLog& log_;
  Fdisk::WiseObject<Fdisk::StageImpl> stage_;
};

class ScopedFakeBootRestore {
 public:
  ScopedFakeBootRestore() {
    Current().store(&log);
    qir::BootRestoreHolder::SetMaker(&Make);
  }
  ~ScopedFakeBootRestore() {
    qir::BootRestoreHolder::SetMaker(nullptr);
    Current().store(nullptr);
  }
  ScopedFakeBootRestore(const ScopedFakeBootRestore&) = delete;
  ScopedFakeBootRestore& operator=(const ScopedFakeBootRestore&) = delete;

  BootRestoreLog log;

 private:
  static std::atomic<BootRestoreLog*>& Current() {
    static std::atomic<BootRestoreLog*> current{nullptr};
    return current;
  }
  static std::unique_ptr<qir::BootRestoreHolder> Make(const Fdisk::WiseObject<Fdisk::StageImpl>& stage) {
    return std::unique_ptr<qir::BootRestoreHolder>(new FakeBootRestoreHolder(*Current().load(), stage));
  }
};

}  // namespace Fakes
