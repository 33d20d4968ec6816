// Format: the pre-check plans the format on a virtual copy of the portion's
// file system; the run formats through the algorithm base of the stage.
#include <list>
#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/core/value_text.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/resizer_progress.h"
#include "engine/operations/stage_vars_pair.h"
#include "engine/operations/volume_operations.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kFormatFailed = 0x10300D;
constexpr uint32_t kFormatFailedMessage = 3175;
constexpr uint32_t kWithFileSystemMessage = 2343;
constexpr uint32_t kSimpleDiskGone = 0x100C02;
constexpr uint32_t kSimpleDiskGoneMessage = 2430;
constexpr uint32_t kFormatEvent = 2;
// Sectors a format writes when the kind is not known.
constexpr uint64_t kUnknownFormatSectors = 137;

Common::Error FormatFailed(const Common::Error& inner) {
  return WrapOperationError(COMMON_LINE_TAG, kFormatFailed, kFormatFailedMessage, inner);
}

Common::Error AnswerAnalyzeRequests(const PortionImpl& portion, const std::set<AnalyzeRequest>& requests,
                                    NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer result;
  if (requests.count(AnalyzeRequest(AnalyzeParameterKeys::AnalysisFileSystemRestrictions.name)) != 0)
    (void)result.Set(AnalyzeParameterKeys::AnalysisFileSystemRestrictions,
                     GetFileSystemInfoList(portion.GetSectorSize()));
  return parameters.Set(OperationKeys::AnalyzeResult, result);
}

}  // namespace

class FormatImpl::Strategy {
 public:
  Strategy(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : data_(stage, parameters, observer), observer_(observer), stage_(stage.get()) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;
  OperationData& GetData() noexcept { return data_; }
  const std::list<ObjectHandle>& GetHandles() const noexcept { return handles_; }

 protected:
  Common::Error Body(bool virtualStage) {
    try {
      std::unique_ptr<AbstractFactory> factory =
          virtualStage ? CreateVirtualFactory(stage_) : CreateRealFactory(stage_);
      std::unique_ptr<Base> base = factory->MakeBase(data_.GetParameters());
      const AlgorithmResult result = base->Format();
      // Only proves the computer is still there.
      (void)data_.GetComputer(0);
      handles_.push_back(result.first);
      handles_.push_back(result.second);
      handles_.push_back(result.third);
    } catch (const Common::Error& error) {
      return FormatFailed(error);
    }
    return Common::NoError;
  }

  OperationData data_;
  Observer* observer_;  // not owned
  std::list<ObjectHandle> handles_;
  StageImpl* stage_;  // not owned
};

namespace {

class FormatStrategyReal : public FormatImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    SetResizerProgress progress(observer_, data_.GetParameters());
    NamedVars::VarContainer reply;
    observer_->OnEvent(kFormatEvent, data_.GetParameters(), reply);
    return Body(false);
  }
};

class FormatStrategyVirtual : public FormatImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override { return Body(true); }
};

}  // namespace

FormatImpl::FormatImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : FormatImpl(stage, parameters, observer, kRealStageKind) {}

FormatImpl::FormatImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : FormatImpl(stage, parameters, observer, kVirtualStageKind) {}

FormatImpl::FormatImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : SimpleOperation(observer), OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  const WiseObject<StageImpl> self = stage.WiseFromThis();
  if (stageKind == kVirtualStageKind) {
    strategy_.reset(new FormatStrategyVirtual(self, GetParameters(), GetObserver()));
    return;
  }
  // The resizer polls the operation's own flag unless the caller gave one.
  if (!GetParameters().Has(OperationKeys::CancelFlag))
    (void)GetParameters().Set(OperationKeys::CancelFlag, GetCancelFlag());
  strategy_.reset(new FormatStrategyReal(self, GetParameters(), GetObserver()));
}

FormatImpl::~FormatImpl() = default;

uint64_t FormatImpl::GetEstimate() {
  OperationData& data = strategy_->GetData();
  const WiseObject<PortionImpl> portion = data.GetPortion(0);
  const WiseObject<SimpleDisk> disk = portion->GetSimpleDisk().Lock();
  if (!disk) {
    const Common::Error error =
        FormatFailed(Error(COMMON_LINE_TAG, kSimpleDiskGone, Common::Msg(kSimpleDiskGoneMessage)));
    Log::Out(4, Log::kEngineComponent) << error;
    Error::Throw(error);
  }
  const NamedVars::VarContainer& bag = data.GetParameters();
  const uint32_t kind = static_cast<uint32_t>(bag.GetOr(FsKeys::FSType, fs_type(0)));
  const uint32_t sectorSize = portion->GetSectorSize();
  uint64_t written = kUnknownFormatSectors;
  if (kind != 0) {
    const uint64_t size = LocationInfo(portion->GetPsPortion().GetLocation()).GetSize();
    const uint64_t free = GetFormattedCapacity(sectorSize, kind, size);
    written = size > free ? size - free : 0;
  }
  const uint64_t rate = portion->GetReadSpeed(false);
  if (rate == 0) return written * 1000 * sectorSize + 1;
  return written * 1000 * sectorSize / rate + 1;
}

Common::Error FormatImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  const Common::Error own = OperationImpl::CheckParameters(parameters);
  if (own.Code() != 0) return FormatFailed(own);
  const StageParameters pair(GetStage(), parameters);
  WiseObject<ComputerImpl> computer;
  if (!ResolveComputer(pair, computer))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  WiseObject<PortionImpl> portion;
  if (!ResolvePortion(pair, portion))
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));

  const WiseObject<FS::Holder> rehearsal = portion->GetFsHolder().CreateVirtualCopy();
  const Common::Error defaults = FillFormatDefaults(parameters, WeakObject<PortionImpl>(portion));
  if (defaults.Code() != 0) return FormatFailed(defaults);
  try {
    rehearsal->Format(parameters);
  } catch (const Common::Error& error) {
    return FormatFailed(error);
  }
  StoreFormatParameters(parameters, PlannedFormatParameters(rehearsal->GetInfo()));
  if (parameters.Has(OperationKeys::AnalyzeRequestList)) {
    const std::set<AnalyzeRequest> requests = parameters.Get(OperationKeys::AnalyzeRequestList);
    const Common::Error answered = AnswerAnalyzeRequests(*portion, requests, parameters);
    if (answered.Code() != 0) return FormatFailed(answered);
  }
  return Common::NoError;
}

Common::Error FormatImpl::Run() {
  const Common::Error result = strategy_->Apply();
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::list<ObjectHandle> FormatImpl::GetResultHandles() { return strategy_->GetHandles(); }

std::u16string FormatImpl::Text(uint32_t ending) {
  const NamedVars::VarContainer& bag = strategy_->GetData().GetParameters();
  std::u16string text = Common::Msg(Subjects::kFormat);
  text += Common::Msg(PortionIntros::kForPortion);
  std::string part = "-";
  if (bag.Has(OperationVars::PortionHandle)) part = std::to_string(bag.Get(OperationVars::PortionHandle).GetNumber());
  text += std::u16string(part.begin(), part.end());
  text += Common::Msg(kWithFileSystemMessage);
  part = "-";
  if (bag.Has(FsKeys::FSType)) part = ToStringFsType(static_cast<uint32_t>(bag.Get(FsKeys::FSType)));
  text += std::u16string(part.begin(), part.end());
  text += Common::Msg(ending);
  return text;
}

std::u16string FormatImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string FormatImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string FormatImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
