#pragma once
// The file-system side of a portion or device: the holder reads what lies in
// its sector range in levels, keeps the model's file-system object of the
// matching kind in step with that record, and hands every read and change to
// an operation policy. The real policy writes through the resizer, a virtual
// one only plans, the null one does nothing; the holder itself never touches
// a device.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/file_system_kinds.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

namespace Fdisk {
namespace FS {

// Where the file system lies, relative to the holder's device. A range whose
// begin equals its end means the whole device of the policy.
struct SectorRange {
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
  // Travels with the model's disk ranges; stored and handed on, reset when a
  // resize moves the range.
  uint32_t extra = 0;
};

// How much of the file system is known: 0 nothing, 1 identified or the last
// read failed, 2 read, 3 read with a full check (also every planned or
// written result).
namespace Levels {
constexpr int32_t kNothing = 0;
constexpr int32_t kIdentified = 1;
constexpr int32_t kRead = 2;
constexpr int32_t kChecked = 3;
}  // namespace Levels

struct Information {
  int32_t level = Levels::kNothing;
  resizer::PartitionInformation info;
  // The kind the scheme's entry announced for the region when it was read;
  // 0 when none did, or when the read found that kind's version beyond this
  // build (the announcement then guides no later read).
  uint32_t hint = 0;
};

struct RequestHeader {
  Information* info = nullptr;  // read and updated in place by the policy
  SectorRange range;
  const volatile bool* cancel = nullptr;  // none in reads
};

struct ReadRequest : RequestHeader {
  int32_t level = 0;
};

// Format and SetLabel.
struct FormatRequest : RequestHeader {
  resizer::OperationParameters parameters;
};

struct ResizeRequest : RequestHeader {
  resizer::OperationParameters parameters;
  resizer::PartitionInformation source;
  resizer::PartitionInformation target;
};

using LockTarget = Locking::Target<Locking::ExclusiveOrShared>;

// A lock target whose Lock does nothing.
class NullLockTarget : public LockTarget {
 public:
  void Lock(Locking::ExclusiveOrShared, bool) override {}
};

class OperationPolicy {
 public:
  class Wrapper;
  class Null;
  class Real;
  class Virtual;

  virtual ~OperationPolicy() = default;
  // Brings the record up to at least the requested level.
  virtual void Read(ReadRequest& request) = 0;
  virtual void Format(FormatRequest& request) = 0;
  virtual void Resize(ResizeRequest& request) = 0;
  virtual void SetLabel(FormatRequest& request) = 0;
  // Forgets what the policy caches about the file system.
  virtual void Invalidate() = 0;
  // The policy of a virtual copy of the holder.
  virtual WiseObject<OperationPolicy> CreateVirtual() = 0;
  // What callers hold around work on this file system.
  virtual WiseObject<LockTarget> GetLockTarget() = 0;

 protected:
  OperationPolicy() = default;
  OperationPolicy(const OperationPolicy&) = delete;
  OperationPolicy& operator=(const OperationPolicy&) = delete;
};

// Forwards every operation to the wrapped policy.
class OperationPolicy::Wrapper : public OperationPolicy {
 public:
  explicit Wrapper(const WiseObject<OperationPolicy>& inner) : inner_(inner) {}
  void Read(ReadRequest& request) override { inner_->Read(request); }
  void Format(FormatRequest& request) override { inner_->Format(request); }
  void Resize(ResizeRequest& request) override { inner_->Resize(request); }
  void SetLabel(FormatRequest& request) override { inner_->SetLabel(request); }
  void Invalidate() override { inner_->Invalidate(); }
  WiseObject<OperationPolicy> CreateVirtual() override { return inner_->CreateVirtual(); }
  WiseObject<LockTarget> GetLockTarget() override { return inner_->GetLockTarget(); }

 protected:
  const WiseObject<OperationPolicy>& Inner() const noexcept { return inner_; }

 private:
  WiseObject<OperationPolicy> inner_;
};

class OperationPolicy::Null : public OperationPolicy {
 public:
  void Read(ReadRequest&) override {}
  void Format(FormatRequest&) override {}
  void Resize(ResizeRequest&) override {}
  void SetLabel(FormatRequest&) override {}
  void Invalidate() override {}
  WiseObject<OperationPolicy> CreateVirtual() override { return WiseObject<OperationPolicy>(new Null()); }
  WiseObject<LockTarget> GetLockTarget() override { return WiseObject<LockTarget>(new NullLockTarget()); }
};

class Holder {
 public:
  class Impl;

  Holder(const WiseObject<OperationPolicy>& policy, const SectorRange& range);
  // The null policy.
  explicit Holder(const SectorRange& range = SectorRange());
  // A virtual copy: the other's range and record, the policy its policy's
  // CreateVirtual gives, and a file-system object of its own.
  explicit Holder(const Holder& other);
  Holder& operator=(const Holder&) = delete;
  virtual ~Holder();

  WiseObject<Holder> CreateVirtualCopy() const;
  // The virtual copy as CreateVirtualCopy, SetRange(`range` when given) and
  // Reset leave it, without the record the reset drops. Null where that
  // sequence would throw: the caller takes it step by step.
  WiseObject<Holder> CreateResetCopy(const SectorRange* range) const;

  // Read failures of these four are kept in the record (level 1), not thrown.
  resizer::PartitionInformation GetInfo();
  resizer::PartitionInformation GetInfoAt(int32_t level);
  WiseObject<FileSystemImpl> GetFileSystem();
  WiseObject<FileSystemImpl> GetFileSystemAt(int32_t level);

  // These pass read failures on.
  void Identify();
  void Check();
  // Reads `level` unless the record already holds an error; throws the
  // error the read leaves in the record.
  void Require(int32_t level);

  void Reset();
  // Zeroes the range, then resets.
  void Clear();
  SectorRange GetRange() const;
  // Nothing is read.
  void SetRange(uint64_t begin, uint64_t end, uint32_t extra);
  int32_t GetLevel() const;

  WiseObject<LockTarget> GetLockTarget() const;

  void Format(const NamedVars::VarContainer& parameters);
  void SetLabel(const NamedVars::VarContainer& parameters);
  // In place.
  void Resize(const NamedVars::VarContainer& parameters);
  // A copy of the file system `source` describes into this range.
  void Resize(const NamedVars::VarContainer& parameters, const resizer::PartitionInformation& source);

 private:
  WiseObject<Impl> impl_;
};

// The operation parameters a bag describes, for the kind `defaultType` when
// the bag names none.
resizer::OperationParameters ParametersFromVars(const NamedVars::VarContainer& parameters, uint32_t defaultType);

// The processors' `ExtPartitionStart` for a bag's "FormatExtPartitionStart":
// its two's complement.
constexpr uint32_t ExtPartitionStartFromVar(uint32_t value) noexcept { return 0u - value; }

// Throws the record's error (commit-required lifted first) as Fdisk::Error
// when it failed.
void ThrowResultError(const resizer::PartitionInformation& info);

// Why a file system may not be relabelled: a pending commit, or a failed read
// of a known kind (0x10040C with the read's error as reason); else no error.
Common::Error CheckLabelTarget(const resizer::PartitionInformation& info);

// A cleared parameter record for `fsType` with 64K clusters enabled.
resizer::OperationParameters OperationParametersFor(uint32_t fsType);

}  // namespace FS
}  // namespace Fdisk
