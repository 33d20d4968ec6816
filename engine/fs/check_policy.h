#pragma once
// How a holder's policy learns what lies in a region: a check request names
// the level and the region, a check policy fills an information record.
// The least forms here are what the policies need until the platform's own
// checks take their place: a policy that answers one known record, and one
// that reads the provider's disk through the resizer.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"

namespace Fdisk {

class SimpleDisk;

namespace FS {

struct CheckRequest {
  int32_t level = 0;
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
  uint32_t extra = 0;
};

class CheckPolicy {
 public:
  class PreChecked;
  class RealCheck;

  virtual void Check(const CheckRequest& request, Information& out) = 0;
  virtual ~CheckPolicy() = default;

 protected:
  CheckPolicy() = default;
  CheckPolicy(const CheckPolicy&) = delete;
  CheckPolicy& operator=(const CheckPolicy&) = delete;
};

// Check goes through DoCheck, which guards what the policy keeps.
class ThreadSafeCheckPolicy : public CheckPolicy {
 public:
  void Check(const CheckRequest& request, Information& out) override { DoCheck(request, out); }
  virtual void DoCheck(const CheckRequest& request, Information& out) = 0;
};

// Answers every request with its record, begin set to the request's.
class CheckPolicy::PreChecked : public ThreadSafeCheckPolicy {
 public:
  explicit PreChecked(const Information& record) : record_(record) {}
  void DoCheck(const CheckRequest& request, Information& out) override {
    out = record_;
    out.info.Start = request.begin;
  }

 private:
  const Information record_;
};

// Reads the provider's disk: level 1 identifies (looking), 2 reads (shared),
// 3 reads with the control structures, on a snapshot when the provider makes
// one, else on the disk opened for exclusive reading; other levels read
// nothing. A region whose first sector equals its end is the whole disk. A
// failed read is kept in the record, not thrown; a missing device or one
// without a sector size is thrown (0x100C10), and so is a busy device.
class CheckPolicy::RealCheck : public CheckPolicy {
 public:
  explicit RealCheck(const WiseObject<IOProvider>& provider) : provider_(provider) {}
  void Check(const CheckRequest& request, Information& out) override;

 private:
  WiseObject<SimpleDisk> OpenDisk(uint32_t mode);
  Common::Error ReadOnSnapshot(resizer::PartitionInformation& info, const CheckRequest& request, uint64_t& stamp);

  WiseObject<IOProvider> provider_;
};

}  // namespace FS
}  // namespace Fdisk
