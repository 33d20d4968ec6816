#pragma once
// Replaced by the real and virtual operation policies of engine/fs.
//
// FakeFsPolicy answers every read with the script's record (at the level
// asked for, or throws `readFailure`), keeps a copy of each request with its
// filled parameters, and counts Invalidate and CreateVirtual. Its lock
// target records every (mode, acquire) it is given. The change requests
// run the test's hook when one is set, else they leave a planned-looking
// record at level 3. FakeFsHolder is a holder over a fresh FakeFsPolicy.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/fs/fs_holder.h"

namespace Fakes {

class RecordingLockTarget : public Fdisk::FS::LockTarget {
 public:
  void Lock(Fdisk::Locking::ExclusiveOrShared mode, bool acquire) override {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.emplace_back(mode, acquire);
  }
  std::vector<std::pair<Fdisk::Locking::ExclusiveOrShared, bool>> Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Fdisk::Locking::ExclusiveOrShared, bool>> calls_;
};

class FakeFsPolicy : public Fdisk::FS::OperationPolicy {
 public:
  void Read(Fdisk::FS::ReadRequest& request) override {
    reads.push_back(request);
    if (readFailure.Failed()) throw Common::Error(readFailure);
    if (onRead) return onRead(request);
    *request.info = answer;
    request.info->level = request.level;
  }
  void Format(Fdisk::FS::FormatRequest& request) override {
    formats.push_back(request);
    if (onFormat) return onFormat(request);
    Plan(request, request.parameters.FSType);
  }
  void Resize(Fdisk::FS::ResizeRequest& request) override {
    resizes.push_back(request);
    if (onResize) return onResize(request);
    Fdisk::FS::Information planned;
    planned.level = Fdisk::FS::Levels::kChecked;
    planned.info = request.target;
    planned.info.CancelFlag = request.cancel;
    *request.info = planned;
  }
  void SetLabel(Fdisk::FS::FormatRequest& request) override {
    labels.push_back(request);
    if (onLabel) return onLabel(request);
    Plan(request, request.info->info.FSType);
    request.info->level = Fdisk::FS::Levels::kRead;
  }
  void Invalidate() override { ++invalidates; }
  Fdisk::WiseObject<Fdisk::FS::OperationPolicy> CreateVirtual() override {
    ++virtuals;
    FakeFsPolicy* copy = new FakeFsPolicy();
    copy->answer = answer;
    return Fdisk::WiseObject<Fdisk::FS::OperationPolicy>(copy);
  }
  Fdisk::WiseObject<Fdisk::FS::LockTarget> GetLockTarget() override { return lockTarget; }

  Fdisk::FS::Information answer;
  Common::Error readFailure;
  std::function<void(Fdisk::FS::ReadRequest&)> onRead;
  std::function<void(Fdisk::FS::FormatRequest&)> onFormat;
  std::function<void(Fdisk::FS::ResizeRequest&)> onResize;
  std::function<void(Fdisk::FS::FormatRequest&)> onLabel;

  std::vector<Fdisk::FS::ReadRequest> reads;
  std::vector<Fdisk::FS::FormatRequest> formats;
  std::vector<Fdisk::FS::ResizeRequest> resizes;
  std::vector<Fdisk::FS::FormatRequest> labels;
  int invalidates = 0;
  int virtuals = 0;
  Fdisk::WiseObject<RecordingLockTarget> lockTarget{new RecordingLockTarget()};

 private:
  // The record a format over the request's range would leave, with the
  // request's cancel flag as a policy hands it back.
  static void Plan(Fdisk::FS::FormatRequest& request, uint32_t fsType) {
    Fdisk::FS::Information planned;
    planned.level = Fdisk::FS::Levels::kChecked;
    planned.info.Start = request.range.begin;
    planned.info.Size = request.range.end - request.range.begin;
    planned.info.FSType = fsType;
    planned.info.CancelFlag = request.cancel;
    std::copy(request.parameters.VolumeLabel, request.parameters.VolumeLabel + resizer::PartitionInformation::kLabelUnits,
              planned.info.VolumeLabel);
    *request.info = planned;
  }
};

// The policy is built before the holder takes it.
struct FakeFsPolicyMember {
  Fdisk::WiseObject<FakeFsPolicy> policy{new FakeFsPolicy()};
};

class FakeFsHolder : public FakeFsPolicyMember, public Fdisk::FS::Holder {
 public:
  explicit FakeFsHolder(const Fdisk::FS::SectorRange& range = Fdisk::FS::SectorRange())
      : Fdisk::FS::Holder(Fdisk::WiseObject<Fdisk::FS::OperationPolicy>(policy), range) {}
};

}  // namespace Fakes
