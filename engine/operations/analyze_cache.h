#pragma once
// An analysis result that an operation keeps in its parameters under
// "AnalyzeCache" between an analysis and the run. Each kind of cache names
// itself by a GUID, so that an operation never takes another's cache for
// its own.
#include "common/guid.h"

namespace Fdisk {

class AnalyzeCache {
 public:
  virtual ~AnalyzeCache() = default;
  virtual Common::Guid GetKind() const = 0;
};

// The base every kind of cache derives from.
template <class Impl>
class AnalyzeCacheCommonImpl : public AnalyzeCache {};

}  // namespace Fdisk
