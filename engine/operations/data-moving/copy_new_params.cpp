// The new location of a copied volume, planned before anything is written.
#include "engine/operations/data-moving/copy_new_params.h"

#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/data-moving/copy_placement.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/portion_planning.h"
#include "engine/schemes/seen_location.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

namespace {

using Bag = NamedVars::VarContainer;

class Planner {
 public:
  Planner(StageImpl& stage, const Bag& source, const Bag& parameters)
      : stage_(SelfOf(stage)), data_(stage_, parameters, source, nullptr) {}

  Bag Run() {
    Bag& bag = data_.GetParameters();
    source_ = data_.GetPortion(1);
    target_ = data_.GetPortion(0);
    targetComputer_ = data_.GetComputer(0);
    sourceComputer_ = data_.GetComputer(1);
    const uint64_t sourceSize = LocationInfo(source_->GetPsPortion().GetLocation()).GetSize();
    const uint64_t targetSize = LocationInfo(target_->GetPsPortion().GetLocation()).GetSize();
    const uint64_t requested = ReadSizeParameter(*stage_, bag, target_->IsFree() ? sourceSize : targetSize);
    const resizer::PartitionInformation info = source_->GetFsHolder().GetInfo();
    {
      const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(*source_),
                                                                                 &FsSizeCalculator::Destroy);
      minimum_ = sizes->GetMinimalSize(info.FSType, info.BlockSize);
    }
    if (requested < minimum_)
      Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
    sourceKind_ = static_cast<fs_type>(info.FSType);
    if (!bag.Has(FsKeys::FSType)) (void)bag.Set(FsKeys::FSType, sourceKind_);

    const PS::MbrLocation* mbr = PS::Detail::SeenLocation<PS::MbrLocation>(source_->GetPsPortion());
    const PS::GptLocation* gpt = PS::Detail::SeenLocation<PS::GptLocation>(source_->GetPsPortion());
    if (mbr != nullptr && PS::Detail::SeenLocation<PS::MbrLocation>(target_->GetPsPortion()) != nullptr)
      VisitMbr(*mbr);
    else if (gpt != nullptr && PS::Detail::SeenLocation<PS::GptLocation>(target_->GetPsPortion()) != nullptr)
      VisitGpt(*gpt);

    LocationInfo predicted;
    if (target_->IsFree()) {
      const PS::Portion planned = PlanSchemePortion(stage_, bag, nullptr);
      predicted = LocationInfo(WeakObject<ComputerImpl>(targetComputer_), planned.GetLocation());
      // Refused here, before anything is written, rather than overlapping
      // what already holds the sectors next to the chosen space.
      if (placed_) {
        const Common::Error held = CheckPlacedInPool(SpacesOf(predicted), SpacePool(*stage_, bag));
        if (held.Code() != 0) Error::Throw(held);
      }
    } else {
      predicted = LocationInfo(WeakObject<ComputerImpl>(targetComputer_), target_->GetPsPortion().GetLocation());
    }
    (void)bag.Set(HeaderKeys::kPredictedLocationInfo, predicted);
    (void)bag.Set(HeaderKeys::kRemaindSpacePool, RemainingSpaces(SpacePool(*stage_, bag), SpacesOf(predicted)));
    return bag;
  }

 private:
  void VisitMbr(const PS::MbrLocation& location) {
    Bag& bag = data_.GetParameters();
    if (!bag.Has(PS::DefaultKeys::kPrimaryFlag)) (void)bag.Set(PS::DefaultKeys::kPrimaryFlag, location.IsPrimary());
    const fs_type kind = bag.GetRequired(FsKeys::FSType, COMMON_LINE_TAG);
    if (!bag.Has(PS::DefaultKeys::kType) && (kind == sourceKind_ || kind == fs_type(0)))
      (void)bag.Set(PS::DefaultKeys::kType, ULong32(location.GetPartitionType()));
    (void)bag.Set(PS::DefaultKeys::kSlotIndex, static_cast<int32_t>(location.GetSlotIndex()));
    const bool hadStart = bag.Has(PS::DefaultKeys::kStart);
    const uint64_t given = bag.GetOr(PS::DefaultKeys::kStart, uint64_t(0));
    uint64_t start = given;
    uint64_t size = bag.GetOr(PS::DefaultKeys::kSize, location.GetLength());
    const Common::Error placed = Place(start, size);
    if (placed.Code() != 0) Error::Throw(placed);
    (void)bag.Set(PS::DefaultKeys::kStart, hadStart ? given : start);
    (void)bag.Set(PS::DefaultKeys::kSize, size);
  }

  void VisitGpt(const PS::GptLocation& location) {
    Bag& bag = data_.GetParameters();
    if (!bag.Has(PS::DefaultKeys::kPartitionType))
      (void)bag.Set(PS::DefaultKeys::kPartitionType, location.GetTypeGuid());
    uint64_t start = bag.GetOr(PS::DefaultKeys::kStart, uint64_t(0));
    uint64_t size = bag.GetOr(PS::DefaultKeys::kSize, location.GetLength());
    const Common::Error placed = Place(start, size);
    if (placed.Code() != 0) Error::Throw(placed);
    if (!bag.Has(PS::DefaultKeys::kStart)) (void)bag.Set(PS::DefaultKeys::kStart, start);
    if (!bag.Has(PS::DefaultKeys::kSize)) (void)bag.Set(PS::DefaultKeys::kSize, size);
  }

  Common::Error Place(uint64_t& start, uint64_t& size) {
    placed_ = true;
    const bool asIs = data_.GetParameters().GetOr(OperationKeys::ForceExactlyCopy, false);
    return PlaceNewLocation([this](ExtentMap& map, uint64_t wanted) { return Plan(map, wanted); },
                            SpacePool(*stage_, data_.GetParameters()), minimum_, asIs, start, size);
  }

  Common::Error Plan(ExtentMap& map, uint64_t size) {
    const Bag& bag = data_.GetParameters();
    const LocationInfo location(WeakObject<ComputerImpl>(sourceComputer_), source_->GetPsPortion().GetLocation());
    const uint64_t total = location.GetTotalSize();
    const double ratio = total == 0 ? 1.0 : static_cast<double>(size) / static_cast<double>(total);
    std::list<DiskSpace> pool = SpacePool(*stage_, bag);
    const DiskSpaceOrder sourceDevices(*stage_, sourceComputer_->GetHandle(), 2);
    const DiskSpaceOrder poolDevices(*stage_, targetComputer_->GetHandle(), 2);
    return AllocateExtents(map, sourceDevices, poolDevices, SpacesOf(location), pool, ratio,
                           bag.GetOr(OperationKeys::ForceExactlyCopy, false), bag.GetOr(OperationKeys::AutomaticCopy, false));
  }

  WiseObject<StageImpl> stage_;
  OperationData data_;
  WiseObject<PortionImpl> source_;
  WiseObject<PortionImpl> target_;
  WiseObject<ComputerImpl> sourceComputer_;
  WiseObject<ComputerImpl> targetComputer_;
  uint64_t minimum_ = 0;
  fs_type sourceKind_ = fs_type(0);
  // A visit chose the start and size from the pool.
  bool placed_ = false;
};

}  // namespace

std::list<DiskSpace> SpacePool(StageImpl& stage, const NamedVars::VarContainer& parameters) {
  if (parameters.Has(HeaderKeys::kFilteredNewSpacePool)) return parameters.Get(HeaderKeys::kFilteredNewSpacePool);
  const OperationData data(SelfOf(stage), parameters, NamedVars::VarContainer(), nullptr);
  const WiseObject<ComputerImpl> computer = data.GetComputer(0);
  const WiseObject<PortionImpl> portion = data.GetPortion(0);
  return SpacesOf(LocationInfo(WeakObject<ComputerImpl>(computer), portion->GetPsPortion().GetLocation()));
}

NamedVars::VarContainer BuildNewLocation(StageImpl& stage, const NamedVars::VarContainer& source,
                                         const NamedVars::VarContainer& parameters) {
  return Planner(stage, source, parameters).Run();
}

}  // namespace Operations
}  // namespace Fdisk
