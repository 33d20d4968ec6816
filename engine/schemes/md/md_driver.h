#pragma once
// The md scheme driver: finds md arrays on MBR partitions of type 0xFD,
// presents each as one portion above them, hides every 0xFD partition and
// passes the other portions up. It changes no md layout.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/schemes/md/md_arrays.h"
#include "engine/schemes/md/md_live_device.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {
namespace MD {

// Trace component of the md driver; its lines are level 1.
constexpr uint32_t kMdTraceComponent = 33;
void MdTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class ProcessStrategy {
 public:
  virtual ~ProcessStrategy() = default;
  virtual void BeginArray(MDArray&) {}
  virtual void AddMember(const MDMember&) {}
  virtual void EndArray(MDArray&) {}
};

// One pass: the 0xFD partitions of the layer become candidates, their
// superblocks are read and grouped, and each array is walked through the
// strategy.
void ProcessLayer(const PS::PortionMap& layer, ProcessStrategy& strategy);

// The driver's scheme-wide record: which portions are md members and the
// sectors their superblocks occupy.
class StoreLayerBuilder : public ProcessStrategy, public PS::Driver::Location {
 public:
  explicit StoreLayerBuilder(const PS::PortionMap& layer) : layer_(layer) {}

  void AddMember(const MDMember& member) override;
  PS::PortionMap GetPortions() const override { return members_; }
  // The driver writes nothing.
  DiskMap GetDisks() const override { return DiskMap(); }
  std::map<uint32_t, std::deque<uint64_t>> GetMemberSectors() const { return sectors_; }

 private:
  PS::PortionMap layer_;
  PS::PortionMap members_;
  std::map<uint32_t, std::deque<uint64_t>> sectors_;
};

class HeadLayerBuilder : public ProcessStrategy {
 public:
  HeadLayerBuilder(const PS::PortionMap& layer, uint32_t driverId) : layer_(layer), driverId_(driverId) {}

  void BeginArray(MDArray& array) override;
  // Fdisk::Error 0x101C04 when the member's portion is not in the layer.
  void AddMember(const MDMember& member) override;
  void EndArray(MDArray& array) override;
  const PS::PortionMap& GetResult() const noexcept { return result_; }

 private:
  const PS::PortionMap& layer_;
  uint32_t driverId_;
  std::vector<PS::MDLocation::Member> members_;
  PS::MDLocation::MemberDevices devices_;
  PS::PortionMap result_;
};

PS::PortionMap BuildMdLayer(const PS::PortionMap& layer, uint32_t driverId);

// The arrays of `driverId` in `rebuilt` that are arrays of `previous`: for
// each, in id order, the lowest id of `previous` holding the same array
// that `rebuilt` does not use and no earlier array took. Pairs (rebuilt id,
// previous id).
std::vector<std::pair<uint32_t, uint32_t>> MatchRebuiltArrays(const PS::PortionMap& rebuilt,
                                                              const PS::PortionMap& previous, uint32_t driverId);
// How many pairs of arrays MatchRebuiltArrays has compared in this
// process: the tests read it to see how the matching grows.
uint64_t RebuiltArrayComparisons() noexcept;

// Keeps the last message of the array's volume; lives as long as the
// location that holds it.
class MDMessageReceiver : public PS::MDLocation::MessageReceiver {
 public:
  void OnMessage(DM::Message* message) override;
  MessageReceiver* Clone() const override;
  const DM::Message* GetLastMessage() const noexcept { return last_.get(); }

 private:
  std::unique_ptr<DM::Message> last_;
};

}  // namespace MD

namespace PS {

class MDDriver : public Driver {
 public:
  MDDriver() = default;
  MDDriver(const MDDriver& other);
  ~MDDriver() override;

  std::unique_ptr<Driver> Clone() const override;
  void Accept(DriverVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(DriverVisitor& visitor) const override { visitor.Visit(*this); }
  Type GetType() const override { return Type::kMD; }
  const Location* GetSchemeRecord() const override { return store_.get(); }
  const MD::StoreLayerBuilder* GetStore() const noexcept { return store_.get(); }
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override;
  const PortionMap& GetPortions() const override { return portions_; }
  bool IsAvailable() const override { return true; }

  // Taking disks into the scheme and releasing them.
  Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& top, NamedVars::VarContainer& parameters) override;
  Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& top, NamedVars::VarContainer& parameters) override;
  PortionResult Create(NamedVars::VarContainer& parameters) override;
  DeleteResult Delete(NamedVars::VarContainer& parameters) override;
  Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) override;
  Common::Error Store() override;

 private:
  void ScanLiveArrays(const PortionMap& raw, const PortionMap& candidates);
  void RebuildFromLayer(const PortionMap& layer);

  PortionMap portions_;
  std::unique_ptr<MD::StoreLayerBuilder> store_;
};

}  // namespace PS
}  // namespace Fdisk
