// The device's shared information cache over a counting inner check.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/fs/shared_caching_check_policy.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::FS::CheckRequest;
using Fdisk::FS::Information;

// The inner check behind the cache counts its calls and builds each record from the request alone.
// Size is the request's level times 100, so a record filled by a level 3 read shows 300 even when
// a lower level asked for it.
class CountingCheck : public Fdisk::FS::CheckPolicy {
 public:
  void Check(const CheckRequest& request, Information& out) override {
    // The count goes up before any script runs, so a read that throws is counted as well.
    ++reads;
    // A script takes over completely: `out` arrives as the caller left it, so the script has to
    // reset it itself if it wants a fresh record.
    if (onCheck) return onCheck(request, out);
    out = Information();
    out.level = request.level;
    out.info.Start = request.begin;
    out.info.FSType = 6;
    out.info.Size = static_cast<uint64_t>(request.level) * 100;
  }
  // Atomic, so that the count stays exact if several threads get through to the inner check at
  // once.
  std::atomic<int> reads{0};
  std::function<void(const CheckRequest&, Information&)> onCheck;
};

struct CacheRig {
  WiseObject<CountingCheck> inner{new CountingCheck()};
  // The cache is held by a WiseObject because DoCheck refuses to run on one that has no owner. The
  // provider is empty: the inner check builds its records without a source.
  WiseObject<Fdisk::FS::SharedCachingCheckPolicy> cache{
      new Fdisk::FS::SharedCachingCheckPolicy(WiseObject<Fdisk::FS::IOProvider>(), inner)};
  // Each call starts from a fresh record, so whatever comes back was put there by DoCheck and not
  // left over from an earlier request.
  Information Ask(int32_t level, uint64_t begin = 0) {
    Information out;
    cache->DoCheck(CheckRequest{level, begin, 1000, 0}, out);
    return out;
  }
};

// The level 3 read also satisfies a level 2 request. The answer keeps the level and the size of
// that read (3 and 300, not 2 and 200), and only Start is replaced, by the 50 of the new request.
TEST(SharedCachingCheckPolicy, ALowerLevelIsServedFromTheCacheWithTheRequestsBegin) {
  CacheRig rig;
  EXPECT_EQ(rig.Ask(3, 10).level, 3);
  const Information served = rig.Ask(2, 50);
  EXPECT_EQ(rig.inner->reads, 1);
  EXPECT_EQ(served.level, 3);
  EXPECT_EQ(served.info.Start, 50u);
  EXPECT_EQ(served.info.Size, 300u);
  // The cache keeps the begin of the read that filled it.
  Information unguarded;
  ASSERT_TRUE(rig.cache->TryCached(CheckRequest{1, 10, 0, 0}, unguarded));
  EXPECT_EQ(unguarded.info.Start, 10u);
}

// A level 2 record cannot answer level 3, so the second request reads again. The third finds the
// level 3 record in place, which shows that the deeper read replaced the shallower one.
TEST(SharedCachingCheckPolicy, AHigherLevelReadsAndReplacesTheCache) {
  CacheRig rig;
  (void)rig.Ask(2);
  EXPECT_EQ(rig.Ask(3).info.Size, 300u);
  EXPECT_EQ(rig.inner->reads, 2);
  (void)rig.Ask(3);
  EXPECT_EQ(rig.inner->reads, 2);
}

// Each case asks at level 1 first, the identification, and then at `asked`. One read in total
// means that the level 1 record was raised to level 2 and served; two mean that the inner check
// ran again.
TEST(SharedCachingCheckPolicy, ARegionIdentifiedAsNoFileSystemIsNotReadAgainAtTheReadLevel) {
  const struct {
    const char* name;
    uint32_t fsType;
    uint32_t failure;  // the identification's error code, 0 for none
    int32_t asked;
    int reads;  // after the identification and the second request
    // The level of the second answer. It equals `asked` in each case, so a record served without a
    // second read has to report level 2 and not the 1 it was read at.
    int32_t served;
  } cases[] = {
      {"no file system, read level", 0, 0, 2, 1, 2},
      {"no file system, full check", 0, 0, 3, 2, 3},
      {"a file system, read level", 6, 0, 2, 2, 2},
      {"a failed identification", 0, 0x40001, 2, 2, 2},
      // The entry's type named a kind the region does not hold.
      {"no kind found, read level", 0, resizer::InvalidFileSystem::kCode, 2, 1, 2},
      {"no kind found, full check", 0, resizer::InvalidFileSystem::kCode, 3, 2, 3},
      {"a kind found, then failed", 6, resizer::InvalidFileSystem::kCode, 2, 2, 2},
      // ext4's identification reads the group bitmaps its quick read would.
      {"ext4, read level", 4, 0, 2, 1, 2},
      {"ext4, full check", 4, 0, 3, 2, 3},
      {"ext4 failed", 4, 0x40001, 2, 2, 2},
      {"ext2, read level", 2, 0, 2, 2, 2},
  };
  resizer::RegisterProcessors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheRig rig;
    // The script records its failure in the record instead of throwing, so the cache receives an
    // ordinary record whose Error is set. Size is 777 at both levels; only the level and the read
    // count tell the two reads apart.
    rig.inner->onCheck = [&](const CheckRequest& request, Information& out) {
      out = Information();
      out.level = request.level;
      out.info.Start = request.begin;
      out.info.FSType = c.fsType;
      out.info.Size = 777;
      if (c.failure != 0) out.info.Error = Common::Error(COMMON_LINE_TAG, c.failure, u"read");
    };
    EXPECT_EQ(rig.Ask(1, 5).level, 1);
    const Information second = rig.Ask(c.asked, 9);
    // With type 0 and no error, asking for level 2 leaves the count at 1, while level 3 brings it
    // to 2. With type 6 even level 2 needs the second read.
    EXPECT_EQ(rig.inner->reads, c.reads);
    EXPECT_EQ(second.level, c.served);
    // Start follows the second request, 9 and not 5, whether the record was kept or read anew.
    EXPECT_EQ(second.info.Start, 9u);
    EXPECT_EQ(second.info.Size, 777u);
    EXPECT_EQ(second.info.FSType, c.fsType);
  }
}

// Here the inner check throws instead of recording an error. The two codes differ by one: 0x100C0F
// is swallowed and the caller gets what the cache holds, while 0x100C10 reaches the caller.
// Neither may leave a record behind.
TEST(SharedCachingCheckPolicy, FailuresOfARefill) {
  const struct {
    const char* name;
    uint32_t code;
    bool throws;
  } cases[] = {{"busy device", 0x100C0F, false}, {"other error", 0x100C10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheRig rig;
    rig.inner->onCheck = [&](const CheckRequest&, Information&) {
      Fdisk::Error::Throw(COMMON_LINE_TAG, c.code, u"scripted");
    };
    Information out;
    // A level that no answer here can have, so the 0 expected below proves that DoCheck wrote to
    // `out`.
    out.level = 9;
    uint32_t thrown = 0;
    try {
      rig.cache->DoCheck(CheckRequest{2, 7, 100, 0}, out);
    } catch (const Fdisk::Error& error) {
      thrown = error.Code();
    }
    EXPECT_EQ(thrown, c.throws ? c.code : 0u);
    if (!c.throws) {
      EXPECT_EQ(out.level, 0) << "an empty cache serves a default record";
      EXPECT_EQ(out.info.Start, 7u);
    }
    rig.inner->onCheck = nullptr;
    Information probe;
    // Level 1 is the lowest level these tests ask for, so a record of any real read would have
    // been accepted here.
    EXPECT_FALSE(rig.cache->TryCached(CheckRequest{1, 0, 0, 0}, probe)) << "the cache is unchanged";
  }
}

// An error written into the record does not stop it from being cached: the level 2 failure also
// answers the level 1 request without a second read.
TEST(SharedCachingCheckPolicy, ARecordedFailureIsCachedUntilADefaultIsStored) {
  CacheRig rig;
  rig.inner->onCheck = [](const CheckRequest& request, Information& out) {
    out = Information();
    out.level = request.level;
    out.info.Error = Common::Error(COMMON_LINE_TAG, 0x40001, u"read");
  };
  EXPECT_EQ(rig.Ask(2).info.Error.Code(), 0x40001u);
  EXPECT_EQ(rig.Ask(1).info.Error.Code(), 0x40001u);
  EXPECT_EQ(rig.inner->reads, 1);
  // A default record has level 0, which is below any level asked for here, so storing one makes
  // the next request read again.
  rig.cache->Store(Information());
  (void)rig.Ask(1);
  EXPECT_EQ(rig.inner->reads, 2);
}

// Clear has to work on a cache that was never filled and twice in a row, and it has to drop
// records from both sources, an inner read and Store.
TEST(SharedCachingCheckPolicy, ClearEmptiesWhatWasReadOrStoredSince) {
  CacheRig rig;
  Information probe;
  rig.cache->Clear();
  EXPECT_FALSE(rig.cache->TryCached(CheckRequest{1, 0, 0, 0}, probe));
  (void)rig.Ask(2);
  rig.cache->Clear();
  rig.cache->Clear();
  EXPECT_FALSE(rig.cache->TryCached(CheckRequest{1, 0, 0, 0}, probe)) << "a read is cleared";
  Information stored;
  // A stored record answers up to its own level, so the probe at level 3 finds it without a read.
  stored.level = 3;
  stored.info.Size = 9;
  rig.cache->Store(stored);
  ASSERT_TRUE(rig.cache->TryCached(CheckRequest{3, 0, 0, 0}, probe));
  EXPECT_EQ(probe.info.Size, 9u);
  rig.cache->Clear();
  EXPECT_FALSE(rig.cache->TryCached(CheckRequest{1, 0, 0, 0}, probe)) << "a stored record is cleared";
  EXPECT_EQ(rig.Ask(1).info.Size, 100u);
  // Only the two Ask calls count. Store and the TryCached probes leave the inner check alone, and
  // the size of 100 shows that the last answer came from a new level 1 read, not from the stored
  // 9.
  EXPECT_EQ(rig.inner->reads, 2);
}

// The threads wait on one flag so that their requests overlap as far as possible. The first to get
// in reads, and the other seven must wait for its record instead of reading on their own.
TEST(SharedCachingCheckPolicy, EightThreadsAskingOneLevelReadOnce) {
  CacheRig rig;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (rig.Ask(2).info.Size == 200u) ++served;
    });
  }
  go = true;
  // Joining comes before the counters are compared, and before the rig and the flag that the
  // threads use by reference go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(rig.inner->reads, 1);
  EXPECT_EQ(served, 8);
}

// The cache is a plain local object with no WiseObject owning it, and DoCheck answers that with
// 0x100C01.
TEST(SharedCachingCheckPolicy, AnUnownedCacheRefusesDoCheck) {
  WiseObject<CountingCheck> inner(new CountingCheck());
  Fdisk::FS::SharedCachingCheckPolicy loose(WiseObject<Fdisk::FS::IOProvider>(), inner);
  Information out;
  uint32_t code = 0;
  try {
    loose.DoCheck(CheckRequest{1, 0, 1, 0}, out);
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x100C01u);
}

// A provider whose source stamp and announced kind the test sets.
class StampingProvider : public Fdisk::FS::IOProvider {
 public:
  uint64_t GetDataOffset() override { return 0; }
  // An empty disk is enough, since CountingCheck and its scripts never open the source.
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t) override { return WiseObject<Fdisk::SimpleDisk>(); }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return hint; }
  uint64_t GetSourceStamp() override { return stamp; }
  uint64_t stamp = 0;
  uint32_t hint = 0;
};

// What a read taken under one source stamp is worth after a Clear: it is
// served again only for the same region and announced kind while the
// stamp stays the same and is not 0, and only when the read found a kind
// or found none; anything else reads the source anew.
TEST(SharedCachingCheckPolicy, AClearedRecordIsServedAgainOnlyWhileItsSourceStampStays) {
  struct Case {
    const char* name;
    // The `Before` values are in force for the first read, and the `After` values are set once
    // Clear has run, just before the second request.
    uint64_t stampBefore, stampAfter;
    uint32_t hintBefore, hintAfter;
    uint64_t beginAfter;
    uint32_t failure;  // the read's error code, 0 for none
    bool servedFromCache;
    // The source's stamp while the inner check reads, when it differs.
    bool movesDuringRead = false;
    uint64_t stampDuringRead = 0;
  };
  // This failure counts as a finding: the read learned that no kind is there, so the record may be
  // served again, unlike the one with a device error.
  const uint32_t kNoKind = resizer::InvalidFileSystem::kCode;
  const Case cases[] = {
      {"same stamp", 7, 7, 0, 0, 0, 0, true},
      {"same stamp, found no kind", 7, 7, 0, 0, 0, kNoKind, true},
      {"stamp moved", 7, 8, 0, 0, 0, 0, false},
      {"no stamp before", 0, 0, 0, 0, 0, 0, false},
      {"stamp lost", 7, 0, 0, 0, 0, 0, false},
      {"another region", 7, 7, 0, 0, 64, 0, false},
      {"another announced kind", 7, 7, 0x83, 0x07, 0, 0, false},
      {"a device error", 7, 7, 0, 0, 0, 0x102001, false},
      {"unstamped while read, back after", 7, 7, 0, 0, 0, 0, false, true, 0},
      {"moved while read", 7, 8, 0, 0, 0, 0, false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiseObject<StampingProvider> provider(new StampingProvider());
    WiseObject<CountingCheck> inner(new CountingCheck());
    StampingProvider* source = provider.get();
    inner->onCheck = [&c, source](const CheckRequest& request, Information& out) {
      out = Information();
      out.level = request.level;
      out.info.FSType = 6;
      if (c.failure != 0) out.info.Error = Common::Error(COMMON_LINE_TAG, c.failure, u"read");
      // The stamp moves only while it still has its first value. In "moved while read" the read
      // starts at 7 and ends at 8, and a later stamp of 8 must not make it valid. In "unstamped
      // while read" it ends at 0, and the return to 7 must not either.
      if (c.movesDuringRead && source->stamp == c.stampBefore) source->stamp = c.stampDuringRead;
    };
    WiseObject<Fdisk::FS::SharedCachingCheckPolicy> cache(new Fdisk::FS::SharedCachingCheckPolicy(
        WiseObject<Fdisk::FS::IOProvider>(provider), WiseObject<Fdisk::FS::CheckPolicy>(inner)));
    provider->stamp = c.stampBefore;
    provider->hint = c.hintBefore;
    Information out;
    cache->DoCheck(CheckRequest{1, 0, 1000, 0}, out);
    ASSERT_EQ(inner->reads, 1);
    cache->Clear();
    Information probe;
    EXPECT_FALSE(cache->TryCached(CheckRequest{1, 0, 1000, 0}, probe)) << "not served before the source is asked";
    provider->stamp = c.stampAfter;
    provider->hint = c.hintAfter;
    cache->DoCheck(CheckRequest{1, c.beginAfter, 1000, 0}, out);
    // One read means that the cleared record was taken back; two mean that the source was read
    // anew.
    EXPECT_EQ(inner->reads, c.servedFromCache ? 1 : 2);
    EXPECT_EQ(out.info.Error.Code(), c.failure);
    // Whichever it was, the record is now in force for the next request.
    cache->DoCheck(CheckRequest{1, c.beginAfter, 1000, 0}, out);
    EXPECT_EQ(inner->reads, c.servedFromCache ? 1 : 2);
  }
}

// A record the policy's own writes stored carries no source stamp: a
// Clear drops it even while the source's stamp stays.
TEST(SharedCachingCheckPolicy, AStoredRecordIsDroppedByAClearWhateverTheStamp) {
  WiseObject<StampingProvider> provider(new StampingProvider());
  provider->stamp = 5;
  WiseObject<CountingCheck> inner(new CountingCheck());
  WiseObject<Fdisk::FS::SharedCachingCheckPolicy> cache(new Fdisk::FS::SharedCachingCheckPolicy(
      WiseObject<Fdisk::FS::IOProvider>(provider), WiseObject<Fdisk::FS::CheckPolicy>(inner)));
  Information out;
  cache->DoCheck(CheckRequest{1, 0, 1000, 0}, out);
  Information written;
  written.level = 3;
  written.info.Size = 9;
  cache->Store(written);
  cache->Clear();
  cache->DoCheck(CheckRequest{1, 0, 1000, 0}, out);
  // A count of 1 would mean that the stamped first read had come back after Clear. Store replaced
  // it for good, so neither it nor the stored record (size 9) answers, and a new level 1 read
  // gives 100.
  EXPECT_EQ(inner->reads, 2);
  EXPECT_EQ(out.info.Size, 100u);
}

}  // namespace
