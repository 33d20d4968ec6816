#include "engine/fs/shared_caching_check_policy.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace FS {

namespace {
constexpr uint32_t kBusyCode = 0x100C0F;
using Guard = Locking::ScopedGuard<Locking::ExclusiveOrShared>;

// A region identified as holding no file system, or as holding none of the
// kinds its entry's type names, reads at the read level as it was
// identified: there is nothing deeper to read, and a read would probe every
// kind again only to find the same. A full check still runs.
int32_t CachedLevel(const Information* cache) {
  if (!cache) return Levels::kNothing;
  if (cache->level == Levels::kIdentified && cache->info.FSType == 0 &&
      (!cache->info.Error.Failed() || resizer::FoundNoKind(cache->info.Error)))
    return Levels::kRead;
  // A kind whose identification reads all its quick read does is not
  // read again either.
  if (cache->level == Levels::kIdentified && !cache->info.Error.Failed() &&
      resizer::IdentifiedIsRead(cache->info.FSType))
    return Levels::kRead;
  return cache->level;
}

}  // namespace

SharedCachingCheckPolicy::SharedCachingCheckPolicy(const WiseObject<IOProvider>& provider,
                                                   const WiseObject<CheckPolicy>& inner)
    : lock_(new Locking::Mutex<Locking::ExclusiveOrShared>()), inner_(inner), provider_(provider) {}

void SharedCachingCheckPolicy::Serve(const CheckRequest& request, Information& out) const {
  out = cache_ ? *cache_ : Information();
  out.info.Start = request.begin;
}

bool SharedCachingCheckPolicy::TryCached(const CheckRequest& request, Information& out) {
  if (stale_ || CachedLevel(cache_.get()) < request.level) return false;
  Serve(request, out);
  if (out.level < request.level) out.level = request.level;
  return true;
}

void SharedCachingCheckPolicy::Revalidate(const CheckRequest& request) {
  stale_ = false;
  if (!cache_) return;
  const bool sameRegion = request.begin == keptRequest_.begin && request.end == keptRequest_.end &&
                          request.extra == keptRequest_.extra;
  if (keptStamp_ != 0 && sameRegion && provider_ && provider_->GetSourceStamp() == keptStamp_ &&
      provider_->GetFileSystemHint() == keptHint_)
    return;
  cache_.reset();
  keptStamp_ = 0;
}

void SharedCachingCheckPolicy::Check(const CheckRequest& request, Information& out) {
  if (stale_) Revalidate(request);
  if (TryCached(request, out)) return;
  // Taken before the read: a change after it moves the stamp.
  const uint64_t stamp = provider_ ? provider_->GetSourceStamp() : 0;
  const uint32_t hint = stamp != 0 ? provider_->GetFileSystemHint() : 0;
  Information read;
  try {
    inner_->Check(request, read);
  } catch (const Fdisk::Error& error) {
    // A busy device is no failure: the caller gets what is cached.
    if (error.Code() != kBusyCode) throw;
    Serve(request, out);
    return;
  }
  // Kept records carry no pointer into the operation that read them.
  read.info.CancelFlag = nullptr;
  Keep(read);
  // A read that failed for another reason than finding no kind may fail
  // otherwise next time (a device error), and one the source changed under
  // may hold bytes of either state: neither is kept past a Clear.
  const bool settled = !read.info.Error.Failed() || resizer::FoundNoKind(read.info.Error);
  keptStamp_ = settled && stamp != 0 && provider_->GetSourceStamp() == stamp ? stamp : 0;
  keptRequest_ = request;
  keptHint_ = hint;
  out = read;
}

WiseObject<SharedCachingCheckPolicy> SharedCachingCheckPolicy::Self() {
  WiseObject<SharedCachingCheckPolicy> self = WiseFromThis();
  if (self.get() != this) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return self;
}

void SharedCachingCheckPolicy::DoCheck(const CheckRequest& request, Information& out) {
  const WiseObject<SharedCachingCheckPolicy> self = Self();
  {
    Guard shared(lock_, Locking::ExclusiveOrShared::Shared);
    if (TryCached(request, out)) return;
  }
  Guard exclusive(lock_, Locking::ExclusiveOrShared::Exclusive);
  Check(request, out);
}

void SharedCachingCheckPolicy::Store(const Information& record) {
  const WiseObject<SharedCachingCheckPolicy> self = Self();
  Guard exclusive(lock_, Locking::ExclusiveOrShared::Exclusive);
  StoreLocked(record);
}

void SharedCachingCheckPolicy::Keep(const Information& record) {
  if (cache_)
    *cache_ = record;
  else
    cache_.reset(new Information(record));
}

void SharedCachingCheckPolicy::StoreLocked(const Information& record) {
  Keep(record);
  keptStamp_ = 0;
  stale_ = false;
  cache_->info.CancelFlag = nullptr;
  cache_->info.Drive = nullptr;
}

void SharedCachingCheckPolicy::Clear() {
  const WiseObject<SharedCachingCheckPolicy> self = Self();
  Guard exclusive(lock_, Locking::ExclusiveOrShared::Exclusive);
  if (cache_ && keptStamp_ != 0) {
    stale_ = true;
    return;
  }
  cache_.reset();
  keptStamp_ = 0;
  stale_ = false;
}

}  // namespace FS
}  // namespace Fdisk
