// The block, event and estimate the data-moving operations share.
#include "engine/operations/data-moving/data_moving_frame.h"

#include <set>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/extractor.h"
#include "engine/operations/observer.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

// The check ensures that the reference kept in the block and the raw `stage_` pointer mean the
// same object; otherwise the block could keep one stage alive while the strategy used another.
WiseObject<StageImpl> HeldStage(StageImpl& stage) {
  WiseObject<StageImpl> held = SelfOf(stage);
  if (held.get() != &stage) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return held;
}

}  // namespace

// The block takes the parameter bag before the source bag, the reverse of this constructor's
// order, which gives them indexes 0 and 1. Its stage reference is what keeps `stage_` valid.
MovingStrategyBase::MovingStrategyBase(StageImpl& stage, const NamedVars::VarContainer& source,
                                       const NamedVars::VarContainer& parameters, Observer* proxy)
    : data_(HeldStage(stage), parameters, source, nullptr), proxy_(proxy), stage_(&stage) {}

void MovingStrategyBase::ReportEvent(uint32_t event) {
  (void)static_cast<ProgressObserver*>(proxy_)->OnEvent(event, data_.GetSourceParameters(), data_.GetParameters());
}

NamedVars::VarContainer SourceBagOf(const NamedVars::VarContainer& parameters) {
  return parameters.GetOr(OperationKeys::Source, NamedVars::VarContainer());
}

uint64_t TransferMilliseconds(uint64_t sectors, uint32_t sectorSize, uint64_t rate, uint64_t lineTag, uint32_t code,
                              uint32_t message) {
  if (rate == 0)
    TraceAndThrow(WrapOperationError(lineTag, code, message,
                                     MakeOperationError(lineTag, Codes::kInvalidParameter, Messages::kInvalidParameter)));
  // Multiplying first keeps the fraction until the single division: 2048 sectors of 512 bytes at
  // 1048576 bytes a second give 1000 + 1 = 1001. No sectors give 1, not 0.
  return sectors * 1000u * sectorSize / rate + 1;
}

// Call it before the change, as Merge does: afterwards the computer may no longer list the old
// portions. Entries whose object is already gone are skipped.
HeldPortions HoldPortions(ComputerImpl& computer) {
  HeldPortions held;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (portion) held[portion->GetHandle()] = portion;
  }
  return held;
}

void AddReplacedPortions(ObjectMap& objects, const HandleMap& handles, const HeldPortions& held,
                         ComputerImpl& computer) {
  for (const auto& entry : handles) {
    const auto old = held.find(entry.first);
    // The new handle is looked up in the computer as it is now, so this has to follow the change.
    // A pair missing either side is dropped without an error.
    const WiseObject<PortionImpl> now = computer.FindPortion(entry.second).Lock();
    if (old != held.end() && now) objects[WiseObject<Object>(old->second)] = WiseObject<Object>(now);
  }
}

std::list<WiseObject<SimpleDisk>> DevicesUnder(ComputerImpl& computer, const PortionImpl& portion) {
  Extractor extractor = Extractor::Create(computer);
  extractor.AddPortion(portion.GetId().GetNumber());
  std::list<WiseObject<SimpleDisk>> disks;
  for (uint32_t id : extractor.GetDevices()) {
    const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(id)).Lock();
    // A device that has gone, or has no raw disk, is left out, so the list may be shorter than the
    // extractor's or empty.
    const WiseObject<SimpleDisk> disk = device ? device->GetRawSimpleDisk().Lock() : WiseObject<SimpleDisk>();
    if (disk) disks.push_back(disk);
  }
  return disks;
}

void FlushDevices(const std::list<WiseObject<SimpleDisk>>& disks) {
  std::set<SimpleDisk*> flushed;
  for (const WiseObject<SimpleDisk>& disk : disks) {
    // Repeats are expected: Merge joins the lists of source, target and merged volume, which often
    // share a disk. Identity is the disk object's address.
    if (!flushed.insert(disk.get()).second) continue;
    const Common::Error done = FlushWrites(*disk);
    if (done.Code() != 0) Error::Throw(done);
  }
}

std::u16string HandleNumber(const NamedVars::VarContainer& bag, const NamedVars::VarKey<ObjectHandle>& key,
                            uint64_t lineTag) {
  const std::string number = std::to_string(bag.GetRequired(key, lineTag).GetNumber());
  // Decimal digits are ASCII, so widening them one by one yields valid UTF-16.
  return std::u16string(number.begin(), number.end());
}

}  // namespace Operations
}  // namespace Fdisk
