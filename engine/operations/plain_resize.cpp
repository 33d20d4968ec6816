#include "engine/operations/plain_resize.h"

#include <memory>
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/location_info.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kInvalidPointerMessage = 2419;  // "An invalid pointer."

const PlainLocation& PlainLocationOf(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location != nullptr) {
    Detector::ShallowLocation<PlainLocation> detector;
    location->Accept(detector);
    if (detector.found != nullptr) return *detector.found;
    if (detector.constFound != nullptr) return *detector.constFound;
  }
  Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
}

LocationCommonData ExtentOf(const PortionImpl& portion) {
  const std::list<LocationCommonData> records = PlainLocationOf(portion).GetCommonData();
  return records.empty() ? LocationCommonData() : records.front();
}

void Fit(PS::PlainDriver& driver, uint32_t id, uint64_t& start, uint64_t& size, const NamedVars::VarContainer& bag) {
  NamedVars::VarContainer copy(bag);
  const Common::Error fitted = driver.FitPortionExtent(id, start, size, copy);
  if (fitted.Code() != 0) Error::Throw(fitted);
}

}  // namespace

void PlainResize::AppendCase(Case<PlainResize>* made) { cases_.push_back(WiseObject<Case<PlainResize>>(made)); }

void PlainResize::SetExtents(uint64_t currentStart, uint64_t currentSize, uint64_t newStart, uint64_t newSize,
                             uint32_t schemeType) {
  currentStart_ = currentStart;
  currentSize_ = currentSize;
  newStart_ = newStart;
  newSize_ = newSize;
  schemeType_ = schemeType;
}

void PlainResize::Init() {
  (void)RequirePortion();
  SetExtents(0, 0, 0, 0, 0);
  AppendPlainCases();
}

void PlainResize::Resize() {
  CheckRebootRequired();
  for (const WiseObject<Case<PlainResize>>& one : cases_) {
    one->Run(*this);
    if (one->IsDone()) return;
  }
}

uint64_t PlainResize::GetCurrentStart() const { return ExtentOf(*RequirePortion()).start; }

uint64_t PlainResize::GetCurrentLength() const { return ExtentOf(*RequirePortion()).size; }

bool PlainResize::RequestBeginAligned() const { return GetResizeParameters().GetOr(MbrKeys::BeginAligned, true); }

void PlainResize::LogCase(const char* name) const {
  Log::Dbg::Out() << "resize portion " << std::to_string(GetPortionHandle().GetNumber()) << ": \"" << name << "\"";
}

void PlainResize::AlignExtent(Extent& extent, const Bag& parameters) {
  Bag p(parameters);
  (void)p.Set(MbrKeys::BeginAligned, extent.beginAligned);
  CopyAdditionalOperationParameters(GetParameters(), p);

  const WiseObject<PortionImpl> portion = RequirePortion();
  const std::unique_ptr<FsSizeCalculator, void (*)(FsSizeCalculator*)> sizes(FsSizeCalculator::Create(portion),
                                                                             &FsSizeCalculator::Destroy);
  const WiseObject<ComputerImpl> computer = GetComputer();
  PS::Driver* driver = computer->GetDirector().LookupDriver(portion->GetPsPortion().GetDriverId());
  PS::DriverDetector<PS::PlainDriver> detector;
  if (driver != nullptr) driver->Accept(detector);
  if (detector.found == nullptr)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const uint32_t id = portion->GetPsPortion().GetId().GetNumber();

  uint64_t start = extent.start, size = extent.size;
  Fit(*detector.found, id, start, size, p);
  if (size < sizes->GetMinimalSize()) {
    Bag preserving(p);
    (void)preserving.Set(OperationKeys::PreservePortionSize, true);
    start = extent.start;
    size = extent.size;
    Fit(*detector.found, id, start, size, preserving);
  }
  extent.start = start;
  extent.size = size;
}

void PlainResize::SetChangeParameters(uint64_t, uint64_t, bool beginAligned, const Bag& parameters) {
  Bag made(parameters);
  StageImpl* stage = GetStage();
  if (stage != nullptr) (void)made.Set(EngineKeys::StageID, stage->GetId());
  (void)made.Set(ObjectKeys::kComputerID, GetComputer()->GetId());
  (void)made.Set(ObjectKeys::kPortionID, Registry::ToInternalID(GetPortionHandle()));
  (void)made.Set(ObjectKeys::kPortionHandle, GetPortionHandle());
  (void)made.Set(MbrKeys::BeginAligned, beginAligned);
  (void)made.Erase(MbrKeys::PrimaryFlag.name);
  (void)made.Erase(OperationKeys::PreservePortionSize.name);
  NamedVars::CopyVar(made, parameters, MbrKeys::PrimaryFlag);
  NamedVars::CopyVar(made, parameters, OperationKeys::PreservePortionSize);
  CopyAdditionalOperationParameters(GetParameters(), made);
  CopyAdditionalOperationParameters(parameters, made);
  changeParameters_ = made;
}

NamedVars::VarContainer PlainResize::GetChangeParameters() {
  Bag copy(changeParameters_);
  if (!copy.Has(FsKeys::FSOptions)) {
    const WiseObject<PortionImpl> portion = RequirePortion();
    (void)copy.Set(FsKeys::FSOptions, ULong32(portion->GetFsHolder().GetInfo().FSOptions));
  }
  return copy;
}

AlgorithmResult PlainResize::ChangeExtent(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) {
  SetChangeParameters(start, size, beginAligned, parameters);
  const AlgorithmResult changed = Change();
  // The table's change may hand the entry a new portion object; the steps
  // after it work on that one.
  if (changed.first.IsValid()) SetPortionParameters(changed.first);
  return changed;
}

void PlainResize::FlushPortionDevices() {
  const WiseObject<PortionImpl> portion = RequirePortion();
  const WiseObject<ComputerImpl> computer = GetComputer();
  std::set<SimpleDisk*> flushed;
  const auto flush = [&flushed](const WiseObject<SimpleDisk>& disk) {
    if (!disk || !flushed.insert(disk.get()).second) return;
    const Common::Error done = FlushWrites(*disk);
    if (done.Code() != 0) Error::Throw(done);
  };
  flush(portion->GetSimpleDisk().Lock());
  // The barrier must reach the drive under any view of it: the table that
  // follows is written there.
  for (const ObjectHandle& handle : GetPortionDevices()) {
    const WiseObject<DeviceImpl> device = computer->FindDevice(handle).Lock();
    if (device) flush(device->GetRawSimpleDisk().Lock());
  }
}

void PlainResize::ResizeFileSystemAt(uint64_t oldStart, uint64_t oldSize, uint64_t newStart, uint64_t newSize,
                                     uint64_t& shift) {
  const uint64_t current = GetCurrentStart();
  shift = 0;
  ResizeFileSystem(oldStart - current, oldSize, newStart - current, newSize, &shift, GetResizeParameters());
  if (!IsVirtualStage()) FlushPortionDevices();
}

}  // namespace Operations
}  // namespace Fdisk
