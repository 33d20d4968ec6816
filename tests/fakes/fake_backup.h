#pragma once
// Replaced by the archive operations' backup run (Fdisk::Operations::BackupImpl
// built by the stage's MakeBackup): a run installed as the backup maker for
// as long as the fixture lives, which writes a scripted image stream into
// the output its bag names under "BackupOutput", flushes it when told to,
// and answers as the script says. An error the output recorded comes back
// wrapped twice, as the run passes its writer's failure on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "engine/core/base/named_vars.h"
#include "engine/operations/backup_output.h"
#include "tests/fakes/fake_operations.h"

namespace Fakes {

struct BackupScript {
  // What each run writes, in pieces of `piece` bytes (0: at once).
  std::vector<uint8_t> stream;
  uint32_t piece = 0;
  bool flush = true;
  // The answer when the output recorded no error.
  Common::Error answer;
  // The codes the output's error is wrapped in.
  uint32_t outerCode = 0x1030F0;
  uint32_t writerCode = 0x40003;
  // 2: the output's error is the reason of the answer's reason; 1: the
  // answer's reason.
  int depth = 2;
  // Called as a run starts, before it writes.
  std::function<void()> onExecute;

  OperationScript operations;
  std::vector<Fdisk::NamedVars::VarContainer> bags;
  std::vector<Fdisk::Operations::Observer*> observers;
  std::vector<o_file*> outputs;
  int runs = 0;
};

class FakeBackup : public FakeOperation<Fdisk::Operations::Backup> {
 public:
  FakeBackup(BackupScript& script, const Fdisk::NamedVars::VarContainer& bag, Fdisk::Operations::Observer* observer)
      : FakeOperation(&script.operations, "Backup", bag, observer), script_(script), bag_(bag) {
    script_.bags.push_back(bag);
    script_.observers.push_back(observer);
  }

  Common::Error Execute() override {
    ++script_.runs;
    if (script_.onExecute) script_.onExecute();
    o_file* output = bag_.GetOr(Fdisk::Operations::BackupKeys::Output, static_cast<o_file*>(nullptr));
    script_.outputs.push_back(output);
    if (output == nullptr) return script_.answer;
    const uint32_t piece = script_.piece == 0 ? static_cast<uint32_t>(script_.stream.size()) : script_.piece;
    for (size_t at = 0; at < script_.stream.size() && !output->HasError(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, script_.stream.size() - at));
      uint32_t count = 0;
      output->Write(script_.stream.data() + at, n, count);
    }
    if (script_.flush && !output->HasError()) output->Flush();
    if (output->HasError()) {
      Common::Error writer(COMMON_LINE_TAG, script_.writerCode, u"scripted writer failure");
      writer.SetReason(output->LastError());
      Common::Error outer(COMMON_LINE_TAG, script_.outerCode, u"scripted backup failure");
      outer.SetReason(script_.depth == 2 ? writer : output->LastError());
      return outer;
    }
    return script_.answer;
  }

 private:
  BackupScript& script_;
  Fdisk::NamedVars::VarContainer bag_;
};

// Installs the recording run as the backup maker; the one before comes
// back when it goes.
class InstalledBackup {
 public:
  InstalledBackup() : before_(Fdisk::Operations::InstalledBackupMaker()) {
    BackupScript* script = &script_;
    Fdisk::Operations::InstalledBackupMaker() = [script](Fdisk::StageImpl&, const Fdisk::NamedVars::VarContainer& bag,
                                                         Fdisk::Operations::Observer* observer) {
      return std::unique_ptr<Fdisk::Operations::Backup>(new FakeBackup(*script, bag, observer));
    };
  }
  ~InstalledBackup() { Fdisk::Operations::InstalledBackupMaker() = before_; }
  InstalledBackup(const InstalledBackup&) = delete;
  InstalledBackup& operator=(const InstalledBackup&) = delete;

  BackupScript& Script() noexcept { return script_; }

 private:
  BackupScript script_;
  Fdisk::Operations::BackupMaker before_;
};

}  // namespace Fakes
