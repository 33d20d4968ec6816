// The merge algorithm of both stage kinds.
#include "engine/operations/merge_algorithm.h"

#include <algorithm>
#include <list>
#include <set>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_failures.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/plain_default_parameters.h"

namespace Fdisk {
namespace Operations {
namespace {

using Bag = NamedVars::VarContainer;

// The tag comes from the caller, so the error names the place that refused rather than this
// helper.
[[noreturn]] void ThrowNotImplemented(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}
// The flag of a merge nobody can cancel.
volatile bool g_neverCancelled = false;

// The constructor calls this more than once: one factory serves the neighbour probe, one goes to
// the mover and one to the strategy for the final resize.
std::unique_ptr<AbstractFactory> MakeFactory(bool virtualStage, StageImpl* stage) {
  return virtualStage ? CreateVirtualFactory(stage) : CreateRealFactory(stage);
}

// The one extent of a volume's table location.
LocationCommonData SingleExtent(const WiseObject<PortionImpl>& portion) {
  // Three conditions must hold here: the portion has a location, the location is a plain one, and
  // it has exactly one extent. Each failure is an internal error, because the start and size
  // computed from the extent would mean nothing otherwise.
  LocationImpl* location = portion->GetLocation();
  if (location == nullptr) ThrowInternal(COMMON_LINE_TAG);
  Detector::ShallowLocation<PlainLocation> plain;
  location->Accept(static_cast<Portion::LocationShallowVisitor&>(plain));
  if (plain.found == nullptr) ThrowInternal(COMMON_LINE_TAG);
  const std::list<LocationCommonData> extents = plain.found->GetCommonData();
  if (extents.size() != 1) ThrowInternal(COMMON_LINE_TAG);
  return extents.front();
}

// The resize bag of the target's new place, in the keys of its table.
class NewParametersFormer : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  // The visitor is used once per location. The Visit overload for the location's kind picks the
  // key for the start, and "matched" stays false when none of the three overloads is reached,
  // which is how FormMergeParameters tells a location it cannot express.
  NewParametersFormer(uint64_t start, uint64_t size) : start_(start), size_(size) {}
  void Visit(MbrLocation&) override { Form(ParameterKeys::Start); }
  void Visit(GptLocation&) override { Form(ParameterKeys::Start); }
  void Visit(AppleLocation&) override { Form(ApplePT::Keys::kStart); }

  bool matched = false;
  Bag parameters;

 private:
  void Form(const NamedVars::VarKey<uint64_t>& startKey) {
    (void)parameters.Set(startKey, start_);
    (void)parameters.Set(ParameterKeys::Size, size_);
    matched = true;
  }
  uint64_t start_;
  uint64_t size_;
};

// The copy list the mover reads from the target's bag: the explicit file
// list when given, else the whole source into "MergeDirectoryPath".
void PrepareCopyList(Bag& target) {
  // A "CopyFileQueryList" takes precedence: it is converted and replaces a copy list already in
  // the bag. With neither list present, the directory path must be there.
  if (target.Has(OperationKeys::CopyFileQueryList)) {
    Files::CopyQueryList queries;
    for (const CopyFileQuery& query : target.Get(OperationKeys::CopyFileQueryList))
      queries.emplace_back(query.source, query.destination);
    (void)target.Set(MoverKeys::CopyQueryList, queries);
  }
  if (target.Has(MoverKeys::CopyQueryList)) return;
  const std::u16string directory = target.GetRequired(OperationKeys::MergeDirectoryPath, COMMON_LINE_TAG);
  (void)target.Set(MoverKeys::CopyQueryList, Files::CopyQueryList{Files::CopyQuery(u".", directory)});
}

// The order is what keeps the data: move the files, flush, delete the source's entry, refresh the
// computer, resize, flush again. Deleting earlier would drop files that had not been moved yet.
class ExecutionStrategyReal : public MergeBase::ExecutionStrategy {
 public:
  using ExecutionStrategy::ExecutionStrategy;
  void Run(ProgressObserver* observer) override {
    Mover& mover = GetMover();
    // Index 0 is the source and 1 the target. Restore is switched off on both before the move, and
    // the former state is remembered so that a volume that had it off is not switched on
    // afterwards.
    bool restore[2] = {false, false};
    for (uint32_t index = 0; index < 2; index = Mover::NextIndex(index)) {
      restore[index] = mover.IsSystemRestoreEnabled(index);
      if (restore[index]) mover.SetSystemRestore(index, false);
    }
    if (!mover.GetTarget().GetParameters().Has(MoverKeys::CopyQueryList)) ThrowNotImplemented(COMMON_LINE_TAG);
    // The device handles and the computer are taken now because the source is gone by the time of
    // the second flush. Target devices are appended without a duplicate check; FlushDevices sorts
    // that out.
    devices_ = mover.GetSource().GetPortionDevices();
    for (const ObjectHandle& device : mover.GetTarget().GetPortionDevices()) devices_.push_back(device);
    computer_ = mover.GetSource().GetComputer();
    mover.Move(observer);
    // The files moved into the target are on the drive before the source's
    // entry goes.
    FlushDevices();
    (void)mover.GetSource().Delete();
    computer_->RefreshLocked(nullptr);
    finalResize_->Run(mover, *factory_);
    FlushDevices();
    // Just the target gets its restore state back, since the source no longer exists.
    if (restore[1]) mover.SetSystemRestore(1, true);
  }

 private:
  void FlushDevices() const {
    // Both volumes often lie on one drive, so the same raw disk can turn up twice; the set makes
    // sure it is flushed once. Devices that no longer resolve or have no raw disk are skipped, but
    // a failed flush throws, and on the first call that stops the merge before the source is
    // deleted.
    std::set<SimpleDisk*> flushed;
    for (const ObjectHandle& handle : devices_) {
      const WiseObject<DeviceImpl> device = computer_->FindDevice(handle).Lock();
      if (!device) continue;
      const WiseObject<SimpleDisk> disk = device->GetRawSimpleDisk().Lock();
      if (!disk || !flushed.insert(disk.get()).second) continue;
      const Common::Error done = FlushWrites(*disk);
      if (done.Code() != 0) Error::Throw(done);
    }
  }

  std::list<ObjectHandle> devices_;
  WiseObject<ComputerImpl> computer_;
};

// What a format plan answers for a kind the engine does not make.
constexpr uint32_t kFormatImpossible = 0x70007;

// No file is moved here. The target is formatted empty in the model, resized over both extents,
// and then its free space is reduced by the data both volumes held.
class ExecutionStrategyVirtual : public MergeBase::ExecutionStrategy {
 public:
  using ExecutionStrategy::ExecutionStrategy;
  void Run(ProgressObserver*) override {
    Mover& mover = GetMover();
    for (uint32_t index = 0; index < 2; index = Mover::NextIndex(index))
      mover.GetAlgorithm(index).RequirePortion()->GetFsHolder().Require(2);
    // Checked before the first change, so a merge that does not fit leaves the model as it was.
    const Common::Error space = mover.CheckFreeSpace();
    if (space.Failed()) throw space;
    // Both counts have to be read before the source is deleted and the target formatted, as
    // neither could be had from the model afterwards.
    mergedBytes_ = mover.GetUsedBytes(0) + mover.GetUsedBytes(1);

    const WiseObject<ComputerImpl> computer = mover.GetSource().GetComputer();
    (void)mover.GetSource().Delete();
    computer->RefreshLocked(nullptr);

    WiseObject<PortionImpl> target = mover.GetTarget().RequirePortion();
    // A copy taken before formatting: the type, block size and label go into the format request,
    // so the emptied volume keeps them.
    const resizer::PartitionInformation before = target->GetFsHolder().GetInfo();
    Bag format;
    (void)format.Set(FsKeys::FSType, fs_type(before.FSType));
    (void)format.Set(FsKeys::BlockSize, ULong32(before.BlockSize));
    (void)format.Set(FsKeys::VolumeLabel, std::u16string(before.VolumeLabel));
    try {
      target->GetFsHolder().Format(format);
    } catch (const Error& error) {
      // A kind the engine grows but does not make (ext4) is predicted from
      // the volume as it stands: the files come in, then it grows.
      if (error.Code() != kFormatImpossible) throw;
    }

    PortionImpl::ScopedLockGuard hold(target, PortionAccessType::kWrite);
    finalResize_->Run(mover, *factory_);

    // The resize may have replaced the portion, and the mover has been told of it, so the target
    // is looked up again instead of using the earlier pointer.
    target = mover.GetTarget().RequirePortion();
    resizer::PartitionInformation predicted = target->GetFsHolder().GetInfo();
    // The lower bound of 1 on both sizes keeps the division below from dividing by zero.
    const uint64_t sectorSize = std::max<uint32_t>(mover.GetSectorSize(1), 1);
    const uint64_t blockSize = std::max<uint32_t>(predicted.BlockSize, 1);
    // More data than blocks fills the volume; it never goes below empty.
    const uint64_t used = std::min<uint64_t>(mergedBytes_ / sectorSize / blockSize, predicted.BlockCount);
    predicted.FreeBlockCount = static_cast<uint32_t>(predicted.BlockCount - used);
    predicted.Error = Common::Error(COMMON_LINE_TAG, FsResultCodes::kCommitRequired,
                                    Common::Msg(FsResultMessages::kCommitRequired));
    // The holder is replaced by one carrying the prediction and its commit-required state, over
    // the range the resized volume already has.
    target->SetFsHolder(FS::CreatePreCheckedHolder(predicted, target->GetFsHolder().GetRange()));
  }

 private:
  uint64_t mergedBytes_ = 0;
};

// The constructor does all checking and planning, so a merge that cannot be done is refused before
// Execute. StageBase decides at compile time which factories and which strategy are used.
template <class StageBase>
class MergeAlgorithm : public MergeBase, public StageBase {
 public:
  MergeAlgorithm(StageImpl* stage, const StrategyArguments& arguments, Files::Callback* callback)
      : StageBase(stage, arguments.first) {
    constexpr bool kVirtual = std::is_same<StageBase, BaseVirtual>::value;
    std::unique_ptr<MergeFinalResize> finalResize;
    {
      // The probe is a resize object built just to ask how the two volumes lie to each other.
      // Relations 1 and 2 are accepted and anything else is refused; the inner scope lets go of
      // the probe, its factory and its operation data before the real ones are built.
      const std::unique_ptr<AbstractFactory> chooser = MakeFactory(kVirtual, stage);
      std::unique_ptr<ResizeBase> probe = chooser->MakeResizeBase(arguments.first, arguments.second);
      if (!probe) ThrowNotImplemented(COMMON_LINE_TAG);
      const uint32_t relation = probe->GetNeighbourRelation();
      if (relation != 1 && relation != 2) ThrowNotImplemented(COMMON_LINE_TAG);
      probe.reset();
      const OperationData placed(arguments.stage, arguments.first, arguments.second, nullptr);
      // The plan needs the extents of both volumes, so it is made here, while the source still
      // exists; the strategies run it after the deletion.
      finalResize = PlainMergeFinalResize::Plan(placed);
    }
    volatile bool* cancel = &g_neverCancelled;
    if (arguments.second.Has(OperationKeys::CancelFlag)) cancel = arguments.second.Get(OperationKeys::CancelFlag);

    std::unique_ptr<OperationData> data(
        new OperationData(arguments.stage, arguments.first, arguments.second, nullptr));
    // Has to come before the mover is built and run, because the real strategy refuses a target
    // bag without a copy list.
    PrepareCopyList(*data->GetVars(1));
    std::unique_ptr<AbstractFactory> moverFactory = MakeFactory(kVirtual, stage);
    // The mover is built over the data object itself. Moving the owning pointer into the strategy
    // below does not move the object, so references to it stay valid.
    std::unique_ptr<Mover> mover(new Mover(*data, moverFactory, callback, cancel));
    using Strategy = std::conditional_t<kVirtual, ExecutionStrategyVirtual, ExecutionStrategyReal>;
    SetStrategy(std::unique_ptr<ExecutionStrategy>(
        new Strategy(std::move(data), MakeFactory(kVirtual, stage), std::move(finalResize), std::move(mover))));
  }
};

}  // namespace

std::unique_ptr<PlainMergeFinalResize> PlainMergeFinalResize::Plan(const OperationData& data) {
  const WiseObject<PortionImpl> source = data.GetPortion(0);
  const WiseObject<PortionImpl> target = data.GetPortion(1);
  const LocationCommonData from = SingleExtent(source);
  const LocationCommonData to = SingleExtent(target);
  // The calculator is released through Destroy rather than by a smart pointer, so the error path
  // has to release it too before passing the exception on.
  FsSizeCalculator* calculator = FsSizeCalculator::Create(target);
  uint64_t largest = 0;
  try {
    largest = calculator->GetMaximalSize(~uint64_t(0));
  } catch (...) {
    FsSizeCalculator::Destroy(calculator);
    throw;
  }
  FsSizeCalculator::Destroy(calculator);
  // The source may lie on either side. A source at 2048 of length 1000 and a target at 3048 of
  // length 500 give start 2048 and size 1500; if the file system can grow to 1200 at most, the
  // size is 1200.
  const uint64_t start = std::min(from.start, to.start);
  const uint64_t size = std::min(from.size + to.size, largest);
  return std::unique_ptr<PlainMergeFinalResize>(new PlainMergeFinalResize(start, size));
}

void PlainMergeFinalResize::Run(Mover& mover, AbstractFactory& factory) {
  Base& target = mover.GetTarget();
  const WiseObject<PortionImpl> portion = target.RequirePortion();
  LocationImpl* location = portion->GetLocation();
  Bag request;
  // This fills the whole bag by assignment, so it must come before the additional parameters and
  // the alignment flag are added, or they would be lost.
  if (location == nullptr || !FormMergeParameters(*location, start_, size_, request))
    ThrowNotImplemented(COMMON_LINE_TAG);
  CopyAdditionalOperationParameters(target.GetParameters(), request);
  // The survivor takes the two extents as they lay, whatever its moves
  // left it at meanwhile.
  (void)request.Set(PS::DefaultKeys::kBeginAligned, false);
  // Kept from before the resize, which may leave the volume under another handle.
  const ObjectHandle old = target.GetPortionHandle();
  std::unique_ptr<ResizeBase> resize = factory.MakeResizeBase(target.GetParameters(), request);
  if (!resize) ThrowInternal(COMMON_LINE_TAG);
  resize->Resize();
  HandleMap replaced = resize->GetReplacedObjects();
  const ObjectHandle now = resize->GetResult().first;
  // The resize's own entry for the old handle is kept if there is one. Otherwise a valid,
  // different result is added: with old handle A and result B the map gains A to B, and an
  // unchanged handle adds nothing.
  if (now.IsValid() && !(now == old) && replaced.count(old) == 0) replaced[old] = now;
  // The mover has to learn the new handle, since the virtual strategy looks the target up through
  // it afterwards and GetReplacements reports from it.
  mover.ApplyReplacements(replaced);
}

bool FormMergeParameters(LocationImpl& location, uint64_t start, uint64_t size, Bag& parameters) {
  NewParametersFormer former(start, size);
  location.Accept(static_cast<Portion::LocationDeepVisitor&>(former));
  // On a location that does not match, the caller's bag is left untouched.
  if (former.matched) parameters = former.parameters;
  return former.matched;
}

// Takes over all four objects. The mover is the last member declared and so the first destroyed,
// which keeps the operation data it was built over alive until it is gone.
MergeBase::ExecutionStrategy::ExecutionStrategy(std::unique_ptr<OperationData> data,
                                                std::unique_ptr<AbstractFactory> factory,
                                                std::unique_ptr<MergeFinalResize> finalResize,
                                                std::unique_ptr<Mover> mover)
    : data_(std::move(data)), factory_(std::move(factory)), finalResize_(std::move(finalResize)),
      mover_(std::move(mover)) {
  if (!factory_ || !finalResize_ || !mover_) ThrowInternal(COMMON_LINE_TAG);
}

MergeBase::ExecutionStrategy::~ExecutionStrategy() = default;

MergeBase::MergeBase() = default;
MergeBase::~MergeBase() = default;

// The strategy is set by the derived constructor, so a missing one is an internal error and not a
// merge with nothing to do.
void MergeBase::Execute(Fdisk::ProgressObserver* observer) {
  if (!strategy_) ThrowInternal(COMMON_LINE_TAG);
  strategy_->Run(observer);
}

void MergeBase::Reserved() { ThrowNotImplemented(COMMON_LINE_TAG); }

// The map fills up while the strategy runs, so it is meant to be read after Execute.
std::map<ObjectHandle, ObjectHandle> MergeBase::GetReplacements() const {
  if (!strategy_) ThrowInternal(COMMON_LINE_TAG);
  return strategy_->GetMover().GetReplacements();
}

void MergeBase::SetStrategy(std::unique_ptr<ExecutionStrategy> strategy) { strategy_ = std::move(strategy); }

std::unique_ptr<MergeBase> MakeMergeAlgorithm(bool virtualStage, StageImpl* stage, const StrategyArguments& arguments,
                                              Files::Callback* callback) {
  if (virtualStage) return std::unique_ptr<MergeBase>(new MergeAlgorithm<BaseVirtual>(stage, arguments, callback));
  return std::unique_ptr<MergeBase>(new MergeAlgorithm<BaseReal>(stage, arguments, callback));
}

}  // namespace Operations
}  // namespace Fdisk
