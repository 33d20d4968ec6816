#pragma once
// Replaced by the file-level copy code's disk copy targets
// (Fdisk::SnapshotSupport::CopyTargetDiskReal / CopyTargetDiskVirtual): a
// target installed as their maker for as long as the fixture lives, which
// keeps its bag's names and values, owns the processor it receives, counts
// what reaches it and its flushes; the virtual kind stops the stream with
// 0x103024 at its first write, as a checked target does.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/operations/copy_target_disk.h"

namespace Fakes {

struct CopyTargetDiskScript {
  struct Made {
    bool isVirtual = false;
    std::set<std::string> names;
    Fdisk::NamedVars::VarContainer bag;
    // "Clone", "Proportional", "other" or "" when none came.
    std::string processor;
    uint64_t received = 0;
    int flushes = 0;
    bool destroyed = false;
  };
  std::vector<Made> made;
  // A failure every write of the real kind records.
  Common::Error writeError;
};

class FakeCopyTargetDisk : public Fdisk::SnapshotSupport::CopyTargetDisk {
 public:
  FakeCopyTargetDisk(CopyTargetDiskScript& script, bool isVirtual, const Fdisk::NamedVars::VarContainer& bag)
      : CopyTargetDisk(std::unique_ptr<DataReaderInfo>(new DataReaderInfo())),
        script_(script),
        index_(script.made.size()),
        isVirtual_(isVirtual) {
    CopyTargetDiskScript::Made made;
    made.isVirtual = isVirtual;
    for (const auto& entry : bag) made.names.insert(entry.first);
    made.bag = bag;
    Fdisk::CopyDataProcessor* processor = bag.GetOr(Fdisk::SnapshotSupport::CopyTargetDiskKeys::Processor,
                                                    static_cast<Fdisk::CopyDataProcessor*>(nullptr));
    processor_.reset(processor);
    if (processor != nullptr) {
      if (dynamic_cast<Fdisk::CopyDataProcessor::Clone*>(processor) != nullptr)
        made.processor = "Clone";
      else if (dynamic_cast<Fdisk::CopyDataProcessor::Proportional*>(processor) != nullptr)
        made.processor = "Proportional";
      else
        made.processor = "other";
    }
    script_.made.push_back(made);
  }
  ~FakeCopyTargetDisk() override { script_.made[index_].destroyed = true; }

  bool IsVirtual() const override { return isVirtual_; }
  void Write(const void*, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (isVirtual_) {
      SetError(Common::Error(COMMON_LINE_TAG, 0x103024, u"TEXT_FDISK_ERROR_OP_COPY2"));
      return;
    }
    if (script_.writeError.Failed()) {
      SetError(script_.writeError);
      return;
    }
    count = size;
    script_.made[index_].received += size;
  }
  void Flush() override {
    if (HasError()) return;
    ++script_.made[index_].flushes;
  }

 private:
  CopyTargetDiskScript& script_;
  size_t index_;
  bool isVirtual_;
  std::unique_ptr<Fdisk::CopyDataProcessor> processor_;
};

class InstalledCopyTargetDisk {
 public:
  InstalledCopyTargetDisk() : before_(Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker()) {
    CopyTargetDiskScript* script = &script_;
    Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker() = [script](bool isVirtual,
                                                                      const Fdisk::NamedVars::VarContainer& bag) {
      return std::unique_ptr<Fdisk::SnapshotSupport::CopyTargetDisk>(new FakeCopyTargetDisk(*script, isVirtual, bag));
    };
  }
  ~InstalledCopyTargetDisk() { Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker() = before_; }
  InstalledCopyTargetDisk(const InstalledCopyTargetDisk&) = delete;
  InstalledCopyTargetDisk& operator=(const InstalledCopyTargetDisk&) = delete;

  CopyTargetDiskScript& Script() noexcept { return script_; }

 private:
  CopyTargetDiskScript script_;
  Fdisk::SnapshotSupport::CopyTargetDiskMaker before_;
};

}  // namespace Fakes
