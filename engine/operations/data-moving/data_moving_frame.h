#pragma once
// What the operations that move data share around their strategies: the
// block a strategy works on (the stage kept alive, its own copies of the
// source bag and the parameter bag, the operation's observer proxy), the
// event their real runs report first, and the transfer estimate.
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/base/named_vars.h"
#include "engine/operations/operation.h"
#include "engine/operations/operation_data.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class SimpleDisk;
class StageImpl;

namespace Operations {

class Observer;

class MovingStrategyBase {
 public:
  // The stage's self reference must be alive (0x100C01) and name the stage
  // itself (0x10047F).
  MovingStrategyBase(StageImpl& stage, const NamedVars::VarContainer& source, const NamedVars::VarContainer& parameters,
                     Observer* proxy);
  virtual ~MovingStrategyBase() = default;
  MovingStrategyBase(const MovingStrategyBase&) = delete;
  MovingStrategyBase& operator=(const MovingStrategyBase&) = delete;

  virtual Common::Error Apply() = 0;

  // Index 0 of the block is the parameter bag, 1 the source bag.
  OperationData& GetData() noexcept { return data_; }
  const OperationData& GetData() const noexcept { return data_; }
  NamedVars::VarContainer& GetSource() noexcept { return data_.GetSourceParameters(); }
  const NamedVars::VarContainer& GetSource() const noexcept { return data_.GetSourceParameters(); }
  NamedVars::VarContainer& GetParameters() noexcept { return data_.GetParameters(); }
  const NamedVars::VarContainer& GetParameters() const noexcept { return data_.GetParameters(); }
  Observer* GetProxy() const noexcept { return proxy_; }
  StageImpl* GetStage() const noexcept { return stage_; }

  // The event with the source bag as data and the parameter bag as reply.
  void ReportEvent(uint32_t event);

 private:
  OperationData data_;
  Observer* proxy_;   // not owned
  StageImpl* stage_;  // not owned
};

// The strategy of one stage kind whose Apply is the operation's common
// body, `Body(real)` of its strategy class.
template <class Strategy, bool Real>
class BodyStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override { return this->Body(Real); }
};

// The strategy of the stage's kind over the operation's bags: `Virtual` on
// a virtual stage, `Real` otherwise.
template <class Strategy, class Virtual, class Real>
std::unique_ptr<Strategy> MakeStageStrategy(bool isVirtual, StageImpl& stage, const NamedVars::VarContainer& source,
                                            const NamedVars::VarContainer& parameters, Observer* proxy) {
  if (isVirtual) return std::unique_ptr<Strategy>(new Virtual(stage, source, parameters, proxy));
  return std::unique_ptr<Strategy>(new Real(stage, source, parameters, proxy));
}

// The source bag nested under "Source"; an empty bag without one.
NamedVars::VarContainer SourceBagOf(const NamedVars::VarContainer& parameters);

// Milliseconds to read `sectors` of `sectorSize` bytes at `rate` bytes a
// second, plus 1. A rate of 0 is a failed measurement, not an instant one:
// the operation's failure (`code`, `message`) over 0x100404 is traced and
// thrown, and nothing is divided.
uint64_t TransferMilliseconds(uint64_t sectors, uint32_t sectorSize, uint64_t rate, uint64_t lineTag, uint32_t code,
                              uint32_t message);

// Every portion of the computer by handle, held so that the handles a
// change replaces still reach their objects afterwards.
using HeldPortions = std::map<ObjectHandle, WiseObject<PortionImpl>>;
HeldPortions HoldPortions(ComputerImpl& computer);
// Adds the pairs of `handles` whose old portion was held and whose new one
// the computer now has.
void AddReplacedPortions(ObjectMap& objects, const HandleMap& handles, const HeldPortions& held,
                         ComputerImpl& computer);

// The whole devices under the portion: a partition's own view of one goes
// when its entry changes.
std::list<WiseObject<SimpleDisk>> DevicesUnder(ComputerImpl& computer, const PortionImpl& portion);
// Each device once; the first failed flush is thrown.
void FlushDevices(const std::list<WiseObject<SimpleDisk>>& disks);

// The number an id text shows for the bag's handle under `key`.
std::u16string HandleNumber(const NamedVars::VarContainer& bag, const NamedVars::VarKey<ObjectHandle>& key,
                            uint64_t lineTag);

}  // namespace Operations
}  // namespace Fdisk
