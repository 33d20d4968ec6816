#pragma once
// Layout detection: the walks along the links of scheme locations that find
// what lies under a scheme portion. A table entry links to the portion that
// holds its table, a raw portion to its disk, a dynamic volume to the
// portions holding its extents, an md array to its members and a missing
// member to its device id.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/model/location.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"

namespace Fdisk {

class ComputerImpl;
class DeviceImpl;
class RaidDeviceImpl;

// The scheme portions of each driver, by driver number, as the director
// hands them out.
using SchemeLayers = std::map<uint32_t, PS::Director::PortionMap>;

// What the walks of one refresh share, built once after the rescan: the
// director's layers as they then stand (which tell the driver holding a
// portion number), the drivers' layers in the order a queue of scheme types walks
// them, and the computer's devices by scheme number. A failure met while
// building it is kept and thrown by each walk that needs that part, so a
// space fails as it would alone. The computer's devices and the director's
// layers must not change while an index is in use.
class LayoutIndex {
 public:
  LayoutIndex(const ComputerImpl& computer, const PS::Director& director);
  // Without the devices: for the queues of scheme types only.
  explicit LayoutIndex(const PS::Director& director);

  const ComputerImpl* GetComputer() const noexcept { return computer_; }
  const PS::Director& GetDirector() const noexcept { return director_; }
  const SchemeLayers& GetLayers() const noexcept { return *layers_; }

  // The portion `number` in the first layer that holds it, or null.
  const PS::Portion* FindFirst(uint32_t number) const;
  // The driver of the last layer that holds `number`; false when none does.
  bool FindHolder(uint32_t number, uint32_t& driver) const;

  struct QueueLayer {
    uint32_t type;
    uint32_t driver;
    const PS::PortionMap* layer;
  };
  // The layers with portions of their own driver, the last driver first.
  const std::vector<QueueLayer>& GetQueueLayers() const noexcept { return queueLayers_; }
  // Portions whose check depends on the target device (md arrays), to be
  // checked by every queue before the failure that ended the build, if any.
  const std::vector<const PS::Portion*>& GetQueueChecks() const noexcept { return queueChecks_; }
  const Common::Error& GetQueueFailure() const noexcept { return queueFailure_; }

  // The handle and the device of scheme number `number`; false when none.
  bool FindDevice(uint32_t number, ObjectHandle& handle, WeakObject<DeviceImpl>& device) const;
  const Common::Error& GetDeviceFailure() const noexcept { return deviceFailure_; }

 private:
  void BuildQueueLayers();
  void BuildDevices();

  const ComputerImpl* computer_;
  const PS::Director& director_;
  PS::LayersSnapshot layers_;
  std::vector<QueueLayer> queueLayers_;
  std::vector<const PS::Portion*> queueChecks_;
  Common::Error queueFailure_;
  std::unordered_map<uint32_t, std::pair<ObjectHandle, WeakObject<DeviceImpl>>> devices_;
  Common::Error deviceFailure_;
};

// What lies at the bottom of a chain of scheme portions.
struct MinedRawPortion {
  // The raw portion (or md portion, or missing member) the chain ends in.
  uint32_t rawPortion = 0;
  // The number under which the scheme framework knows its device.
  uint32_t deviceNumber = 0;
};

// Walks from portion `number` down its chain of containers. Throws 0x101C04
// when the number is in no layer, when the chain ends in nothing, or when
// the chain comes back to a portion it already passed (a damaged or
// hostile layout must not send the walk round for ever); 0x101C09 or
// 0x101C0B when a container or its layer is missing; 0x100401 on a dynamic
// volume or a live md array.
MinedRawPortion MineRawPortion(const SchemeLayers& layers, uint32_t number);
// The same over the index of a refresh.
MinedRawPortion MineRawPortion(const LayoutIndex& index, uint32_t number);

// A device filter over device scheme numbers; an empty one takes all.
using RawPortionFilter = std::function<bool(uint32_t deviceNumber)>;

// The raw portions under `portion`, in visit order, repeats kept.
std::list<uint32_t> FindRawPortions(const SchemeLayers& layers, const PS::Portion& portion,
                                    const RawPortionFilter& filter = RawPortionFilter());

// The same for callers that hold the computer and its director; `owner`
// is carried for them and not looked at.
std::list<uint32_t> FindRawPortions(const void* owner, const PS::Director& director, const PS::Portion& portion,
                                    const RawPortionFilter& filter = RawPortionFilter());

// The scheme types found on the device of scheme number `device`, the
// outermost layer first: one pass over the drivers in the director's order,
// so a nested scheme shows only when its container's driver comes earlier.
std::list<uint32_t> CollectDeviceSchemeTypes(const PS::Director& director, uint32_t device);
// The same over the computer's own director.
std::list<uint32_t> CollectDeviceSchemeTypes(const ComputerImpl& computer, uint32_t device);
// CollectDeviceSchemeTypes of each of `devices`, in one pass over the
// drivers for all of them; a device with no scheme is left out.
std::map<uint32_t, std::list<uint32_t>> CollectSchemeTypesByDevice(const PS::Director& director,
                                                                    const std::set<uint32_t>& devices);

// The drivers with a portion on the disk `disk`, by scheme type; of two
// drivers of one type the later in the director's order.
std::map<PS::Type, uint32_t> CollectDiskSchemeDrivers(const PS::Director& director, uint32_t disk);

// The scheme types that one space of `portion` passes on its way down to the
// device `target`, the portion's own scheme first. Throws 0x101C0B when a
// driver has no layer, 0x101C09 when a link names no portion and 0x100401
// on a live md array.
std::list<uint32_t> BuildSchemeTypesQueue(const PS::Director& director, const PS::Portion& portion,
                                          uint32_t target);
std::list<uint32_t> BuildSchemeTypesQueue(const LayoutIndex& index, const PS::Portion& portion, uint32_t target);

// The extents of a scheme portion on the computer's devices, each with its
// queue of scheme types. Throws 0x101C07 when a device is gone, 0x101C04
// when two devices answer the same scheme number or an extent reaches no
// device (archive devices have none), and the walks' failures.
std::list<LocationCommonData> BuildSpaces(const ComputerImpl& computer, const PS::Director& director,
                                          const PS::Portion& portion);
// The same over the index of a refresh, which must hold the devices.
std::list<LocationCommonData> BuildSpaces(const LayoutIndex& index, const PS::Portion& portion);

// The devices a scheme portion lies on, each once, by id. Throws 0x101C07
// when a device of a space is not the computer's, and BuildSpaces' failures.
using SpacesPool = std::map<InternalID, WeakObject<DeviceImpl>>;
SpacesPool BuildSpacesPool(const ComputerImpl& computer, const PS::Portion& portion);

// A RAID device for every md array of the driver `driverId`, by the new
// devices' ids, for the caller to insert into the computer. Throws 0x101C0B
// when the driver has no layer, and the location factory's failures.
using RaidDevices = std::map<InternalID, WiseObject<RaidDeviceImpl>>;
RaidDevices ProduceRaidDevices(ComputerImpl& computer, const PS::Director& director, uint32_t driverId);

// Whether the scheme location stands for a missing member.
bool IsMissingLocation(const PS::Location& location);

}  // namespace Fdisk
