#pragma once
// What a split knows of its files before it moves any: the filters both
// its count and its move ask (and what they collected), the count itself
// kept as the split's analysis cache, and the progress of the moves
// measured against that count.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/observer.h"
#include "engine/operations/split_analyze_cache.h"
#include "engine/operations/split_framework.h"
#include "filecopy/copy_request.h"
#include "filecopy/file_filters.h"

namespace Fdisk {
namespace Operations {

// What the operation hands its strategy and the scheme's split: where the
// cancel flag is, the filter of files that stay, and the mount mode of the
// count (the engine's drivers on the real stage, automatic on a virtual
// one).
struct SplitImpl::FilterBlock {
  bool volatile* cancel = nullptr;
  WiseObject<CompoundFileFilter> filter;
  uint32_t mountMode = 0;
};

// Encrypted and compressed files are collected and stay; the system's own
// files stay without being named.
class SplitImpl::FileFiltersStorage {
 public:
  FileFiltersStorage();
  // The three asked in that order: a file both encrypted and compressed
  // is collected as encrypted only.
  WiseObject<CompoundFileFilter> MakeCompoundFilter() const;
  const WiseObject<FileCollectingFilter>& GetEncrypted() const noexcept { return encrypted_; }
  const WiseObject<FileCollectingFilter>& GetCompressed() const noexcept { return compressed_; }

 private:
  WiseObject<FileCollectingFilter> encrypted_;
  WiseObject<FileCollectingFilter> compressed_;
  WiseObject<GlobalIgnoreFileFilter> ignore_;
};

// One warning per collector that holds paths: its message, then a line
// feed and each path in order. Throws nothing.
void ReportUnprocessedFiles(const SplitImpl::FileFiltersStorage& storage);

// The count of the source bag's "CopyFileQueryList" on the portion of its
// "PortionID" (the parameter bag's "Source"). A virtual stage takes over the
// parameter bag's "AnalyzeCache" while it still matches; the real stage
// always counts anew.
WiseObject<SplitBase::AnalyzeCacheImpl> BuildSplitAnalysis(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                                           const SplitImpl::FilterBlock& block);

class SplitImpl::Strategy : public MovingStrategyBase {
 public:
  class SplitCallbackDecorator;

  // Counts the files first (the count's errors pass on); the strategy's
  // own parameter bag then carries that count to the scheme's split.
  Strategy(StageImpl& stage, const NamedVars::VarContainer& source, const NamedVars::VarContainer& parameters,
           Observer* proxy, const FilterBlock& block);
  ~Strategy() override;

  // The error and the new portion's handle (empty after a failure).
  virtual std::pair<Common::Error, ObjectHandle> ApplySplit() = 0;
  Common::Error Apply() override { return ApplySplit().first; }
  virtual std::unique_ptr<AbstractFactory> CreateFactory() = 0;
  // The scheme's split over the strategy's bags, with the decorator and
  // the block's filter for its moves.
  std::unique_ptr<SplitBase> CreateSplitAlgorithm();
  std::unique_ptr<SplitBase> CreateSplitAlgorithm(const NamedVars::VarContainer& source,
                                                  const NamedVars::VarContainer& parameters);

  const WiseObject<SplitBase::AnalyzeCacheImpl>& GetCache() const noexcept { return cache_; }
  SplitCallbackDecorator& GetDecorator() noexcept { return *decorator_; }
  const ObjectMap& GetReplaced() const noexcept { return replaced_; }

 protected:
  // The same text on both stages; the factory decides whether devices are
  // written.
  std::pair<Common::Error, ObjectHandle> Body(bool real);

 private:
  WiseObject<SplitBase::AnalyzeCacheImpl> cache_;
  std::unique_ptr<SplitCallbackDecorator> decorator_;
  ObjectMap replaced_;
  const FilterBlock* block_;  // the operation's
};

// Between the moves' notifications and the operation's observer: bytes
// copied per file become progress of the whole split against the count's
// byte total T (1 when the count is 0). Events 0 and 1 advance it by
// shrinking steps; plain progress is dropped.
class SplitImpl::Strategy::SplitCallbackDecorator : public ProgressObserver, public Files::Callback {
 public:
  SplitCallbackDecorator(Fdisk::ProgressObserver* inner, uint64_t scale);

  void OnProgress(uint64_t, uint64_t) override {}
  uint32_t OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer& reply) override;
  // The bytes of a file's first notification only start it.
  void OnFileProgress(const std::u16string& source, const std::u16string& destination, uint32_t, uint32_t, uint32_t,
                      uint32_t, uint64_t bytes) override;
  // The walk's form: the same, by the file's two full paths.
  void OnFileProgress(const std::u16string& sourceFolder, const std::u16string& sourceName,
                      const std::u16string& targetFolder, const std::u16string& targetName, uint64_t total,
                      uint64_t done) override;
  void OnFileDone(const std::u16string&, const std::u16string&) override {}
  void OnFileSkipped(const std::u16string&, const std::u16string&) override {}

  // (total, total) to the inner observer: the run has ended.
  void ReportEnd();
  uint64_t GetDone() const noexcept { return done_; }
  uint64_t GetTotal() const noexcept { return total_; }
  // T x 0.033 x (1 + 0.666 + ... + 0.666^(n-1)), truncated.
  static uint64_t StepAmount(uint64_t scale, uint32_t step);

 private:
  void Report();

  Fdisk::ProgressObserver* inner_;  // not owned, may be null
  std::u16string source_;
  std::u16string destination_;
  uint64_t last_ = 0;
  uint64_t scale_;
  uint32_t steps_ = 0;
  uint64_t done_ = 0;
  uint64_t total_;
};

}  // namespace Operations
}  // namespace Fdisk
