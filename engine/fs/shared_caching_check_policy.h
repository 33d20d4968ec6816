#pragma once
// The last record read for one device, shared by the device's real policy
// and every virtual policy derived from it: requests at a cached level are
// served under the shared lock, refills and the real policy's writes run
// under the exclusive one. The lock is also the policy's lock target.
// A record read while the provider gave a source stamp outlives Clear:
// the next request takes it again only for the same region and announced
// kind while the provider still gives that stamp, and reads anew
// otherwise.
#include <memory>

#include "engine/core/base/locking.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/fs/check_policy.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"

namespace Fdisk {
namespace FS {

class SharedCachingCheckPolicy : public ThreadSafeCheckPolicy,
                                 public EnableWiseFromThis<SharedCachingCheckPolicy> {
 public:
  SharedCachingCheckPolicy(const WiseObject<IOProvider>& provider, const WiseObject<CheckPolicy>& inner);

  // Unguarded: for a caller that holds the exclusive lock.
  void Check(const CheckRequest& request, Information& out) override;
  void DoCheck(const CheckRequest& request, Information& out) override;
  // Serves the request when the cached level suffices; else leaves `out`.
  // A record kept across Clear is served only after Check has found its
  // source unchanged.
  virtual bool TryCached(const CheckRequest& request, Information& out);
  // Replaces the cache under the exclusive lock.
  void Store(const Information& record);
  // Replaces the cache; the caller holds the exclusive lock.
  void StoreLocked(const Information& record);
  // Empties the cache under the exclusive lock; an empty one is not
  // written again. A record with a source stamp is kept to be checked
  // against its source by the next request.
  void Clear();

  const WiseObject<Locking::Mutex<Locking::ExclusiveOrShared>>& GetLock() const noexcept { return lock_; }

 private:
  WiseObject<SharedCachingCheckPolicy> Self();
  void Serve(const CheckRequest& request, Information& out) const;
  // The cache := `record`, its block reused when it has one.
  void Keep(const Information& record);
  // After a Clear: keeps the record when the request's region and the
  // announced kind are those it was read for and the source still gives
  // the stamp taken before the read; drops it otherwise.
  void Revalidate(const CheckRequest& request);

  WiseObject<Locking::Mutex<Locking::ExclusiveOrShared>> lock_;
  WiseObject<CheckPolicy> inner_;
  WiseObject<IOProvider> provider_;
  // Null while nothing is stored or read since the cache was last emptied:
  // most devices never hold a record, and a record is about a kilobyte.
  std::unique_ptr<Information> cache_;
  // What the cached record was read from: the source stamp before the read
  // (0: none, or the record came from a write), the region and the kind
  // the provider announced then.
  uint64_t keptStamp_ = 0;
  CheckRequest keptRequest_;
  uint32_t keptHint_ = 0;
  // Cleared since the read: to be checked before it is served again.
  bool stale_ = false;
};

}  // namespace FS
}  // namespace Fdisk
