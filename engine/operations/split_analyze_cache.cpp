/*
 * Keeps the counted figures of a split's moved files in a parameter bag, so that a later run can
 * pick them up. Store puts the cache under a key that other kinds of analysis cache may share,
 * Find returns it when its kind is this one, and Matches compares the key it was built with
 * against a new one.
 */
#include "engine/operations/split_analyze_cache.h"

#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace Operations {
namespace {

Common::Guid ParseKind() {
  Common::Guid kind;
  if (!Common::Guid::FromString(kind, "8D318CF3-0C27-48e1-8F6A-D4BD8DF8D83A")) return Common::Guid();
  return kind;
}

// Within 1 % either way, the product truncated as a double gives it.
bool WithinOnePercent(uint64_t a, uint64_t b) {
  // Counts below 100 gain nothing from the margin: 99 scales to 99.99 and truncates to 99, so 99
  // and 100 differ, while 100 and 101 match.
  const auto scaled = [](uint64_t units) { return static_cast<uint64_t>(static_cast<double>(units) * 1.01); };
  return b <= scaled(a) && a <= scaled(b);
}

}  // namespace

const Common::Guid& SplitBase::AnalyzeCacheImpl::Kind() {
  static const Common::Guid kind = ParseKind();
  return kind;
}

bool SplitBase::AnalyzeCacheImpl::Matches(const Key& key) const {
  if (!(key.queries == key_.queries)) return false;
  const resizer::PartitionInformation& a = key_.info;
  const resizer::PartitionInformation& b = key.info;
  return a.FSType == b.FSType && a.Size == b.Size && a.BlockSize == b.BlockSize &&
         WithinOnePercent(a.FreeBlockCount, b.FreeBlockCount);
}

WiseObject<SplitBase::AnalyzeCacheImpl> SplitBase::AnalyzeCacheImpl::Find(const NamedVars::VarContainer& parameters) {
  const WiseObject<AnalyzeCache, Nolockable> cache =
      parameters.GetOr(OperationKeys::AnalyzeCache, WiseObject<AnalyzeCache, Nolockable>());
  // The kind test is what makes the unchecked downcast below valid.
  if (!cache || cache->GetKind() != Kind()) return WiseObject<AnalyzeCacheImpl>();
  return StaticPointerCast<AnalyzeCacheImpl>(cache);
}

void SplitBase::AnalyzeCacheImpl::Store(NamedVars::VarContainer& parameters,
                                         const WiseObject<AnalyzeCacheImpl>& cache) {
  (void)parameters.Set(OperationKeys::AnalyzeCache, WiseObject<AnalyzeCache, Nolockable>(cache));
}

}  // namespace Operations
}  // namespace Fdisk
