// The algorithm factories of the two stage kinds. Resize and split choose
// their algorithm by double dispatch: the portion's scheme location calls
// the visit of its own kind, and that visit makes the algorithm.
#include "engine/operations/algorithm_factory.h"

#include <mutex>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/operations/copy_algorithm.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/ldm_resize.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/operations/inner_portion_split.h"
#include "engine/operations/mbr_gpt_split.h"
#include "engine/operations/merge_algorithm.h"
#include "engine/operations/zero_track_copy.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Operations {
namespace {

std::mutex g_makersMutex;
AlgorithmMakers g_realMakers;
AlgorithmMakers g_virtualMakers;

AlgorithmMakers Makers(bool virtualStage) {
  std::lock_guard<std::mutex> guard(g_makersMutex);
  return virtualStage ? g_virtualMakers : g_realMakers;
}

[[noreturn]] void ThrowNotImplemented(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// A maker that is not installed refuses like a class not built yet.
template <class Maker>
const Maker& Installed(const Maker& maker) {
  if (!maker) ThrowNotImplemented(COMMON_LINE_TAG);
  return maker;
}

WiseObject<ComputerImpl> FindComputer(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  const ObjectHandle handle = parameters.GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
  const WiseObject<ComputerImpl> computer = FindStageComputer(stage, handle).Lock();
  if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  return computer;
}

WiseObject<PortionImpl> FindLivePortion(const ComputerImpl& computer, const NamedVars::VarContainer& parameters) {
  const ObjectHandle handle = parameters.GetRequired(ObjectKeys::kPortionHandle, COMMON_LINE_TAG);
  const WiseObject<PortionImpl> portion = computer.FindPortion(handle).Lock();
  if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return portion;
}

WiseObject<PortionImpl> FindLivePortion(const StageImpl& stage, const NamedVars::VarContainer& parameters) {
  return FindLivePortion(*FindComputer(stage, parameters), parameters);
}

}  // namespace

WiseObject<StageImpl> HoldStage(StageImpl& stage) {
  WiseObject<StageImpl> held = stage.WiseFromThis();
  if (!held) Error::Throw(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
  if (held.get() != &stage) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return held;
}

namespace {

// What the chosen algorithm is made from, and the algorithm made. The
// table schemes without algorithms of their own refuse; an archive or
// unsupported location makes nothing.
template <class Stage, class Result>
class BaseVisitor : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  BaseVisitor(StageImpl* stage, const NamedVars::VarContainer& first, const NamedVars::VarContainer& second)
      : stage_(stage), first_(first), second_(second) {}

  void Visit(MbrLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(GptLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(LdmLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(RawLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(AppleLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }
  void Visit(MdLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  std::unique_ptr<Result> TakeResult() { return std::move(result_); }

 protected:
  static constexpr bool kVirtual = std::is_same<Stage, StageVirtual>::value;
  void SetResult(std::unique_ptr<Result> made) { result_ = std::move(made); }

  StageImpl* stage_;
  NamedVars::VarContainer first_;
  NamedVars::VarContainer second_;

 private:
  std::unique_ptr<Result> result_;
};

template <class Stage>
class ResizeVisitor : public BaseVisitor<Stage, ResizeBase> {
 public:
  using BaseVisitor<Stage, ResizeBase>::BaseVisitor;
  using BaseVisitor<Stage, ResizeBase>::Visit;
  void Visit(MbrLocation&) override { Make(AlgorithmScheme::kMbr); }
  void Visit(GptLocation&) override { Make(AlgorithmScheme::kGpt); }
  void Visit(LdmLocation&) override {
    // The engine's own dynamic-volume resize unless a later layer installed one.
    if (!Makers(this->kVirtual).resize)
      return this->SetResult(MakeLdmResize(this->kVirtual, this->stage_, this->first_, this->second_));
    Make(AlgorithmScheme::kLdm);
  }

 private:
  void Make(AlgorithmScheme scheme) {
    const auto maker = Makers(this->kVirtual).resize;
    // The engine's own table resizes unless a later layer installed one.
    if (!maker) {
      this->SetResult(MakePlainResizeAlgorithm(this->kVirtual, scheme == AlgorithmScheme::kGpt, this->stage_,
                                               this->first_, this->second_));
      return;
    }
    this->SetResult(Installed(maker)(scheme, this->stage_, this->first_, this->second_));
  }
};

template <class Stage>
class SplitVisitor : public BaseVisitor<Stage, SplitBase> {
 public:
  SplitVisitor(StageImpl* stage, const NamedVars::VarContainer& first, const NamedVars::VarContainer& second,
               uint32_t value, const SplitTarget& target)
      : BaseVisitor<Stage, SplitBase>(stage, first, second), value_(value), target_(target) {}
  using BaseVisitor<Stage, SplitBase>::Visit;
  void Visit(MbrLocation&) override { Make(AlgorithmScheme::kMbr); }
  void Visit(GptLocation&) override { Make(AlgorithmScheme::kGpt); }
  void Visit(LdmLocation&) override { Make(AlgorithmScheme::kLdm); }

 private:
  void Make(AlgorithmScheme scheme) {
    const auto maker = Makers(this->kVirtual).split;
    // The engine's own splits unless a later layer installed one.
    if (!maker && scheme == AlgorithmScheme::kLdm) {
      this->SetResult(MakeLdmSplitAlgorithm(this->kVirtual, this->stage_, this->first_, this->second_));
      return;
    }
    if (!maker) {
      this->SetResult(MakeTableSplitAlgorithm(this->kVirtual, scheme == AlgorithmScheme::kGpt, this->stage_,
                                              this->first_, this->second_));
      return;
    }
    this->SetResult(Installed(maker)(scheme, this->stage_, this->first_, this->second_, value_, target_));
  }
  uint32_t value_;
  SplitTarget target_;
};

// Lets the portion's scheme location choose; a portion without one has
// nothing to resize or split.
template <class Visitor>
auto Dispatch(const WiseObject<PortionImpl>& portion, Visitor& visitor) -> decltype(visitor.TakeResult()) {
  LocationImpl* location = portion->GetLocation();
  if (location != nullptr) location->Accept(static_cast<Portion::LocationDeepVisitor&>(visitor));
  return visitor.TakeResult();
}

template <class Stage, class StageBase>
class Factory : public AbstractFactory {
 public:
  explicit Factory(StageImpl* stage) : stage_(stage) {}

  std::unique_ptr<Base> MakeBase(const Bag& parameters) override {
    return std::unique_ptr<Base>(new StageBase(stage_, parameters));
  }
  std::unique_ptr<CreateBase> MakeCreateBase(const Bag& parameters) override {
    (void)FindLivePortion(*stage_, parameters);
    // The engine's own create algorithm unless a later layer installed one.
    const auto maker = Makers(kVirtual).create;
    if (!maker) return MakeCreateAlgorithm(kVirtual, stage_, parameters);
    return maker(stage_, parameters);
  }
  std::unique_ptr<ResizeBase> MakeResizeBase(const Bag& parameters, const Bag& second) override {
    const WiseObject<PortionImpl> portion = FindLivePortion(*stage_, parameters);
    ResizeVisitor<Stage> visitor(stage_, parameters, second);
    return Dispatch(portion, visitor);
  }
  std::unique_ptr<SplitBase> MakeSplitBase(const Bag& parameters, const Bag& second, uint32_t value,
                                           const SplitTarget& target) override {
    const WiseObject<PortionImpl> portion = FindLivePortion(*stage_, parameters);
    SplitVisitor<Stage> visitor(stage_, parameters, second, value, target);
    return Dispatch(portion, visitor);
  }
  std::unique_ptr<MergeBase> MakeMergeBase(const Bag& parameters, const Bag& second, uint32_t word) override {
    const StrategyArguments arguments(HoldStage(*stage_), parameters, second);
    // The engine's own merge unless a later layer installed one; no file
    // callback reaches the factory.
    const auto maker = Makers(kVirtual).merge;
    if (!maker) return MakeMergeAlgorithm(kVirtual, stage_, arguments, nullptr);
    return maker(stage_, arguments, word);
  }
  std::unique_ptr<CopyBase> MakeCopyBase(const Bag& parameters) override {
    // The engine's own copy algorithm unless a later layer installed one.
    const auto maker = Makers(kVirtual).copy;
    if (!maker) return MakeCopyAlgorithm(kVirtual, stage_, parameters);
    return maker(stage_, parameters);
  }
  std::unique_ptr<CopyZeroTrackBase> MakeCopyZeroTrackBase(const Bag& parameters, const Bag& second) override {
    const StrategyArguments arguments(HoldStage(*stage_), parameters, second);
    // The engine's own zero-track copy unless a later layer installed one.
    const auto maker = Makers(kVirtual).copyZeroTrack;
    if (!maker) return MakeZeroTrackCopy(kVirtual, stage_, arguments);
    return maker(stage_, arguments);
  }
  std::unique_ptr<Files::Interactor> MakeInteractor(const Bag& source, const Bag& target, Files::Callback* callback,
                                                    volatile bool* cancel) override {
    // A bag that names no computer means the other bag's.
    Bag fromBag(source), toBag(target);
    if (!fromBag.Has(ObjectKeys::kComputerHandle)) NamedVars::CopyIfPresent(fromBag, target, ObjectKeys::kComputerHandle);
    if (!toBag.Has(ObjectKeys::kComputerHandle)) NamedVars::CopyIfPresent(toBag, source, ObjectKeys::kComputerHandle);
    const WiseObject<PortionImpl> from = FindLivePortion(*stage_, fromBag);
    const WiseObject<PortionImpl> to = FindLivePortion(*stage_, toBag);
    // The engine's own interactor over the two mounted volumes unless a
    // later layer installed one.
    const auto maker = Makers(kVirtual).interactor;
    if (maker) return maker(stage_, from, to, callback, cancel);
    // The real interactor writes the target and removes what it moved from
    // the source, so both are mounted writable; the virtual one only reads.
    Files::VolumeAccess fromVolume, toVolume;
    const uint32_t writable = kVirtual ? 0 : 1;
    Files::MountVolume(fromVolume, from, writable, Mount::Modes::kDrivers);
    Files::MountVolume(toVolume, to, writable, Mount::Modes::kDrivers);
    if (kVirtual) return Files::CreateInteractorVirtual(std::move(fromVolume), std::move(toVolume), callback, cancel);
    return Files::CreateInteractor(std::move(fromVolume), std::move(toVolume), callback, cancel);
  }

 private:
  static constexpr bool kVirtual = std::is_same<Stage, StageVirtual>::value;
  StageImpl* stage_;  // not owned
};

}  // namespace

void ResizeBase::Resize() { ThrowNotImplemented(COMMON_LINE_TAG); }

AlgorithmMakers InstallAlgorithmMakers(bool virtualStage, AlgorithmMakers makers) {
  std::lock_guard<std::mutex> guard(g_makersMutex);
  AlgorithmMakers& slot = virtualStage ? g_virtualMakers : g_realMakers;
  std::swap(slot, makers);
  return makers;
}

std::unique_ptr<AbstractFactory> CreateRealFactory(StageImpl* stage) {
  return std::unique_ptr<AbstractFactory>(new Factory<StageReal, BaseReal>(stage));
}

std::unique_ptr<AbstractFactory> CreateVirtualFactory(StageImpl* stage) {
  return std::unique_ptr<AbstractFactory>(new Factory<StageVirtual, BaseVirtual>(stage));
}

}  // namespace Operations
}  // namespace Fdisk
