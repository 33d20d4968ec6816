// Set volume label: the pre-check holds the label to the file system's
// rules; the run relabels through the algorithm base of the stage.
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/system_info.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kLabelFailed = 0x103019;
constexpr uint32_t kLabelFailedMessage = 3196;
constexpr uint32_t kWithLabelMessage = 2344;
constexpr uint32_t kLabelEvent = 20;

// Every label the pre-check refuses gives this same error: kInvalidParameter wrapped in 0x103019.
// It is returned, whereas a missing computer or portion is thrown.
Common::Error InvalidLabel() {
  return WrapOperationError(COMMON_LINE_TAG, kLabelFailed, kLabelFailedMessage,
                            Error(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter)));
}

// The label is stored as code-page bytes: a character the page lacks would
// land as its substitution byte, and control characters are no label.
bool FatCanHoldLabel(const std::u16string& label) {
  // 0x1F is refused and 0x20, the space, is accepted; 0x7F is the one control character above that
  // range tested here.
  for (const char16_t unit : label)
    if (unit < 0x20 || unit == 0x7F) return false;
  std::string bytes;
  // Only the answer matters: the converted bytes are dropped when the function returns.
  return Common::UnicodeToOemExactly(bytes, label.data(), static_cast<uint32_t>(label.size()));
}

}  // namespace

// Holds what both stages share. A subclass's Apply decides which factory Body uses and what
// surrounds the call.
class SetVolumeLabelImpl::Strategy {
 public:
  Strategy(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters, Observer* observer)
      : data_(stage, parameters, observer), observer_(observer), stage_(stage.get()) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;
  const NamedVars::VarContainer& GetParameters() const { return data_.GetParameters(); }

 protected:
  // Announces the label event, reports 0 percent, relabels through the stage's algorithm base and
  // reports 100 percent. A Common::Error from any of these steps, observer calls included, is
  // returned wrapped in 0x103019, and 100 percent is not reported if the relabelling throws.
  Common::Error Body(bool virtualStage) {
    try {
      // Filled by the observer at most; the run does not read it.
      NamedVars::VarContainer reply;
      observer_->OnEvent(kLabelEvent, data_.GetParameters(), reply);
      observer_->OnProgress(0, 100);
      std::unique_ptr<AbstractFactory> factory =
          virtualStage ? CreateVirtualFactory(stage_) : CreateRealFactory(stage_);
      // Declared after the factory, so it is destroyed before the factory that made it.
      std::unique_ptr<Base> base = factory->MakeBase(data_.GetParameters());
      base->SetLabel();
      observer_->OnProgress(100, 100);
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kLabelFailed, kLabelFailedMessage, error);
    }
    return Common::NoError;
  }

  OperationData data_;
  Observer* observer_;  // not owned
  StageImpl* stage_;    // not owned
};

namespace {

class LabelStrategyReal : public SetVolumeLabelImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override {
    try {
      // Stays in force for the whole of Body and ends when Apply returns. Body already turns its
      // own Common::Error into a result, so the handler below serves errors from outside it, such
      // as one from creating the guard, and nothing is wrapped twice.
      MasterImpl::ScopedRefreshDisableGuard guard;
      return Body(false);
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kLabelFailed, kLabelFailedMessage, error);
    }
  }
};

class LabelStrategyVirtual : public SetVolumeLabelImpl::Strategy {
 public:
  using Strategy::Strategy;
  // Needs no handler of its own, since there is no guard here and Body returns its errors.
  Common::Error Apply() override { return Body(true); }
};

}  // namespace

SetVolumeLabelImpl::SetVolumeLabelImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                       Observer* observer)
    : SetVolumeLabelImpl(stage, parameters, observer, kRealStageKind) {}

SetVolumeLabelImpl::SetVolumeLabelImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                       Observer* observer)
    : SetVolumeLabelImpl(stage, parameters, observer, kVirtualStageKind) {}

// The strategy is created last, from the parameters and observer that the finished operation base
// hands out. A kind other than kVirtualStageKind gets the real strategy.
SetVolumeLabelImpl::SetVolumeLabelImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                       Observer* observer, uint32_t stageKind)
    : SimpleOperation(observer), OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  const WiseObject<StageImpl> self = stage.WiseFromThis();
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new LabelStrategyVirtual(self, GetParameters(), GetObserver()));
  else
    strategy_.reset(new LabelStrategyReal(self, GetParameters(), GetObserver()));
}

SetVolumeLabelImpl::~SetVolumeLabelImpl() = default;

// The estimate is 1 when the detector reports an x86 or an A64 Windows, and 0 otherwise.
uint64_t SetVolumeLabelImpl::GetEstimate() {
  const WindowsOSDetector& detector = WindowsOSDetector::Instance();
  return detector.GetX86WindowsOS() != nullptr || detector.GetA64WindowsOS() != nullptr ? 1 : 0;
}

// Finds the portion first, because the rules for the label depend on its file system. The label is
// then tested for length, forbidden characters and, for two kinds, storable bytes, and may be
// rewritten in the caller's bag on the way.
Common::Error SetVolumeLabelImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  // The reader's own result is dropped; an empty computer is the sign of failure, tested after the
  // portion handle has been fetched.
  WiseObject<ComputerImpl> computer;
  (void)ParameterReader(parameters).GetComputer(GetStage(), computer);
  const ObjectHandle handle = parameters.GetRequired(OperationVars::PortionHandle, COMMON_LINE_TAG);
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  const WeakObject<PortionImpl> found = computer->FindPortion(handle);
  // Tested on the weak reference before a strong one is made, so that a missing portion is
  // reported as kObjectNotFound.
  if (found.Block() == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
  const WiseObject<PortionImpl> portion(found);
  std::u16string label = parameters.GetRequired(FsKeys::VolumeLabel, COMMON_LINE_TAG);

  const WiseObject<FileSystemImpl> fileSystem = portion->GetFileSystemImpl();
  // A portion without a file system is checked under the restrictions for kind 0.
  const uint32_t kind = fileSystem ? fileSystem->GetType() : 0;
  const LabelRestrictions restrictions = GetLabelRestrictions(kind);
  // The length counts before upper-casing, as the file system's own tools do.
  if (label.size() > restrictions.maxLabelLength) return InvalidLabel();
  // For these two kinds the bag receives the upper-cased label before the remaining tests, so it
  // stays changed even if one of them then refuses the label.
  if (kind == 13 || kind == 14) {
    (void)Common::ToUpper(label);
    (void)parameters.Set(FsKeys::VolumeLabel, label);
  }
  // Sees the label after any upper-casing, that is, in the form left in the bag. An empty label
  // has nothing to find and passes this test.
  if (label.find_first_of(restrictions.forbiddenLabelChars) != std::u16string::npos) return InvalidLabel();
  if ((kind == 13 || kind == 14) && !FatCanHoldLabel(label)) return InvalidLabel();
  return Common::NoError;
}

Common::Error SetVolumeLabelImpl::Run() {
  const Common::Error result = strategy_->Apply();
  // Set on success only; after a failure done_ keeps its earlier value and the error goes to the
  // caller.
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

// Joins the operation's name, the portion number, the label and the given ending. It reads the
// strategy's bag, and a value absent there appears as "---", so the text can be built even from
// incomplete parameters.
std::u16string SetVolumeLabelImpl::Text(uint32_t ending) {
  const NamedVars::VarContainer& bag = strategy_->GetParameters();
  std::u16string text = Common::Msg(Subjects::kSetVolumeLabel);
  text += Common::Msg(PortionIntros::kForPortion);
  if (bag.Has(OperationVars::PortionHandle)) {
    const std::string number = std::to_string(bag.Get(OperationVars::PortionHandle).GetNumber());
    // Widening char by char is enough because a decimal number consists of ASCII digits.
    text += std::u16string(number.begin(), number.end());
  } else {
    text += u"---";
  }
  text += Common::Msg(kWithLabelMessage);
  text += bag.Has(FsKeys::VolumeLabel) ? bag.Get(FsKeys::VolumeLabel) : std::u16string(u"---");
  text += Common::Msg(ending);
  return text;
}

std::u16string SetVolumeLabelImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string SetVolumeLabelImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string SetVolumeLabelImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
