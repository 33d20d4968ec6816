// The split's filters, its count of the files it moves and the progress of
// those moves.
#include "engine/operations/data-moving/split_file_analysis.h"

#include <cmath>
#include <list>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/stage_vars_pair.h"
#include "filecopy/interactor.h"
#include "filecopy/volume_access.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kEncryptedFilesMessage = 3151;
constexpr uint32_t kCompressedFilesMessage = 3150;

// The list is built as one string and traced once, so the paths stay together under their message;
// an empty collector leaves no bare heading.
void ReportCollected(const FileCollectingFilter& collector, uint32_t message) {
  const std::set<std::u16string> paths = collector.GetFiles();
  if (paths.empty()) return;
  std::u16string text = Common::Msg(message);
  for (const std::u16string& path : paths) {
    text += u'\n';
    text += path;
  }
  Common::Trace(Log::kWarningLevel, Log::kEngineComponent, 0, text.c_str());
}

}  // namespace

SplitImpl::FileFiltersStorage::FileFiltersStorage()
    : encrypted_(new FileCollectingFilter(WiseObject<FileFilter>(new EncryptedFileFilter()))),
      compressed_(new FileCollectingFilter(WiseObject<FileFilter>(new CompressedFileFilter()))),
      ignore_(new GlobalIgnoreFileFilter()) {}

// Each call makes a new compound around the same three filters, so whichever compound is asked,
// the paths gather in this storage.
WiseObject<CompoundFileFilter> SplitImpl::FileFiltersStorage::MakeCompoundFilter() const {
  WiseObject<CompoundFileFilter> compound(new CompoundFileFilter());
  compound->Add(WiseObject<FileFilter>(encrypted_));
  compound->Add(WiseObject<FileFilter>(compressed_));
  compound->Add(WiseObject<FileFilter>(ignore_));
  return compound;
}

// One try covers both lists: if the first report throws, the second is dropped as well.
void ReportUnprocessedFiles(const SplitImpl::FileFiltersStorage& storage) {
  try {
    ReportCollected(*storage.GetEncrypted(), kEncryptedFilesMessage);
    ReportCollected(*storage.GetCompressed(), kCompressedFilesMessage);
  } catch (...) {
    // A report never changes the split's outcome.
  }
}

// Finds the portion, describes the wanted count by a key, and walks the files only if no offered
// count can stand in for it.
WiseObject<SplitBase::AnalyzeCacheImpl> BuildSplitAnalysis(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                                           const SplitImpl::FilterBlock& block) {
  const NamedVars::VarContainer source = parameters.Get(OperationKeys::Source);
  const WiseObject<StageImpl> held = SelfOf(stage);
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(StageVarsPair(held, source), portion) || !portion)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));

  // The key ties a count to its query list and to the file system information of the portion; an
  // offered count is reused only when it matches on this key.
  SplitBase::AnalyzeCacheImpl::Key key;
  key.queries = source.GetOr(OperationKeys::CopyFileQueryList, std::list<CopyFileQuery>());
  key.info = portion->GetFsHolder().GetInfoAt(FS::Levels::kRead);

  const WiseObject<SplitBase::AnalyzeCacheImpl> offered = SplitBase::AnalyzeCacheImpl::Find(parameters);
  // A count made on a virtual stage says nothing of what the real mount
  // holds: the real stage always counts.
  if (offered && stage.IsVirtual() && offered->Matches(key)) return offered;

  const WiseObject<SplitBase::AnalyzeCacheImpl> cache(new SplitBase::AnalyzeCacheImpl(key));
  // Without queries nothing is walked and the cache goes back as constructed; the decorator turns
  // a byte count of 0 into a scale of 1.
  if (key.queries.empty()) return cache;
  Files::CopyQueryList queries;
  for (const CopyFileQuery& asked : key.queries) queries.emplace_back(asked.source, asked.destination);
  // The block's filter may be null, so a NullFileFilter stands in and the walk is always given a
  // filter object.
  WiseObject<FileFilter> filter(new NullFileFilter());
  if (block.filter) filter = WiseObject<FileFilter>(block.filter);
  // If the walk throws, as on a cancel, the new cache is never returned or stored, so no later
  // split can pick up a partial count.
  const Files::TreeSize size = Files::MeasureQueries(portion, queries, filter, cache->GetValue().shared, block.cancel,
                                                     std::set<std::u16string>(), static_cast<int32_t>(block.mountMode));
  cache->GetValue().statistics = Files::CopyStatistics{size.bytes, size.entries};
  return cache;
}

// A scale of 0 becomes 1, so the observer is not given a total of zero.
SplitImpl::Strategy::SplitCallbackDecorator::SplitCallbackDecorator(Fdisk::ProgressObserver* inner, uint64_t scale)
    : inner_(inner), scale_(scale == 0 ? 1 : scale), total_(scale == 0 ? 1 : scale) {}

// Closed form of a geometric sum: 0.033 x (1 - 0.666^step) / (1 - 0.666). With a scale of 100,
// steps 0 to 3 give 0, 3, 5 and 6; however high the step, the amount stays below a tenth of the
// scale.
uint64_t SplitImpl::Strategy::SplitCallbackDecorator::StepAmount(uint64_t scale, uint32_t step) {
  // The kept digits of the factors matter: the truncation of the product
  // decides every step.
  const double shrink = std::pow(0.666, static_cast<int>(step));
  const long double factor =
      (1.0L - static_cast<long double>(shrink)) * static_cast<long double>(0.033) /
      static_cast<long double>(1.0 - 0.666);
  // The scale passes through double, so a count above 2^53 bytes may be rounded before it is
  // multiplied.
  return static_cast<uint64_t>(static_cast<long double>(static_cast<double>(scale)) * factor);
}

uint32_t SplitImpl::Strategy::SplitCallbackDecorator::OnEvent(uint32_t event, const NamedVars::VarContainer&,
                                                              NamedVars::VarContainer&) {
  // Higher events change nothing and send no report.
  if (event > 1) return 0;
  // The done side uses the step number before the increment and the total side the one after it,
  // so the total runs one step ahead. With a scale of 100 the first event gives 0 of 103 and the
  // second 3 of 108.
  done_ += StepAmount(scale_, steps_);
  ++steps_;
  total_ += StepAmount(scale_, steps_);
  Report();
  return 0;
}

// The byte figure is the running amount for one file, so only its growth is added. Notifications
// of 100, 250 and 400 for the same pair add 0, 150 and 150.
void SplitImpl::Strategy::SplitCallbackDecorator::OnFileProgress(const std::u16string& source,
                                                                 const std::u16string& destination, uint32_t,
                                                                 uint32_t, uint32_t, uint32_t, uint64_t bytes) {
  if (source == source_ && destination == destination_) {
    done_ += bytes - last_;
  } else {
    source_ = source;
    destination_ = destination;
  }
  // Updated in both branches: it is the base that the file's next notification is measured from.
  last_ = bytes;
  Report();
}

// Without the separator, folder "ab" with name "c" and folder "a" with name "bc" would look like
// one file, and the second would continue the first one's byte figure.
void SplitImpl::Strategy::SplitCallbackDecorator::OnFileProgress(const std::u16string& sourceFolder,
                                                                 const std::u16string& sourceName,
                                                                 const std::u16string& targetFolder,
                                                                 const std::u16string& targetName, uint64_t,
                                                                 uint64_t done) {
  // Folder and name joined with a character no name holds: only equality
  // of the pairs matters here.
  OnFileProgress(sourceFolder + u'\0' + sourceName, targetFolder + u'\0' + targetName, 0, 0, 0, 0, done);
}

// Sends the total twice because done_ can end short of it: the bytes of each file's first
// notification and the latest event step are not in it.
void SplitImpl::Strategy::SplitCallbackDecorator::ReportEnd() {
  if (inner_ != nullptr) inner_->OnProgress(total_, total_);
}

void SplitImpl::Strategy::SplitCallbackDecorator::Report() {
  if (inner_ != nullptr) inner_->OnProgress(done_, total_);
}

}  // namespace Operations
}  // namespace Fdisk
