#pragma once
// The split's analysis cache: the source's file-system record and the
// queries that were counted, and what the count gave. A later run takes it
// over as long as the source still looks the same.
#include <list>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/analyze_cache.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/split_framework.h"
#include "filecopy/copy_request.h"
#include "filecopy/file_openers.h"
#include "resizer/partition_information.h"

namespace Fdisk {
namespace Operations {

class SplitBase::AnalyzeCacheImpl : public AnalyzeCacheCommonImpl<SplitBase::AnalyzeCacheImpl> {
 public:
  struct Key {
    resizer::PartitionInformation info;
    std::list<CopyFileQuery> queries;
  };
  struct Value {
    Files::CopyStatistics statistics;
    Files::HardLinkRegistry shared;
  };

  explicit AnalyzeCacheImpl(const Key& key) : key_(key) {}

  // "8D318CF3-0C27-48e1-8F6A-D4BD8DF8D83A".
  static const Common::Guid& Kind();
  Common::Guid GetKind() const override { return Kind(); }

  // The same queries in the same order, and a record of the same kind, size
  // and allocation unit whose free units differ by at most 1 %.
  bool Matches(const Key& key) const;

  const Key& GetKey() const noexcept { return key_; }
  Value& GetValue() noexcept { return value_; }
  const Value& GetValue() const noexcept { return value_; }

  // The split's cache under "AnalyzeCache"; none when the bag holds none or
  // a cache of another kind.
  static WiseObject<AnalyzeCacheImpl> Find(const NamedVars::VarContainer& parameters);
  static void Store(NamedVars::VarContainer& parameters, const WiseObject<AnalyzeCacheImpl>& cache);

 private:
  Key key_;
  Value value_;
};

}  // namespace Operations
}  // namespace Fdisk
