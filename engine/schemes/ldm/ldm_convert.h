#pragma once
// Conversions between basic and dynamic disks: a basic MBR or GPT disk joins
// a group (its partitions become simple volumes, its table is rewritten
// through its scheme driver), and an empty dynamic disk leaves its group and
// becomes basic again. With the write flag cleared only the model changes.
#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {

class LdmDgAccess;
class LdmDisk;

using LdmPortionIdList = std::list<InternalID>;

// ---- to dynamic ----

// The disk joins the group. The table is stored only after the group's
// database, so a cut in between leaves the partitions in the table.
Common::Error ConvertDiskToDynamic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, bool write,
                                   PS::DirectorImpl& director, const LdmLayer& initialHead,
                                   const LdmPortionIdList& bootPortions, const LdmPortionIdList& systemPortions,
                                   const NamedVars::VarContainer& request);
// The database fills the disk's last database-size sectors.
uint64_t GetMbrDatabaseStart(const LdmDgAccess& group, const LdmDisk& disk);

// MBR side.
Common::Error ConvertMbrPartitionsToVolumes(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, uint64_t databaseStart,
                                            PS::DirectorImpl& director, bool write,
                                            const LdmPortionIdList& bootPortions,
                                            const LdmPortionIdList& systemPortions,
                                            const NamedVars::VarContainer& request);
// Lowers the logical disk size where the MBR cannot reach; works on a clone
// of the driver.
void LimitLogicalDiskEnd(LdmDgAccess& group, LdmDisk& disk, PS::DirectorImpl& director, const LdmLayer& initialHead,
                         const NamedVars::VarContainer& request);

// GPT side.
namespace GptPortionFilter {
constexpr uint16_t kStartBelow = 0x01;
constexpr uint16_t kStartAbove = 0x02;
constexpr uint16_t kLengthEqual = 0x04;
constexpr uint16_t kLengthBelow = 0x08;
constexpr uint16_t kLengthAbove = 0x10;
constexpr uint16_t kTypeEquals = 0x20;
constexpr uint16_t kFreeOnly = 0x40;
constexpr uint16_t kAllocatedOnly = 0x80;
}  // namespace GptPortionFilter

// The first portion of `head` that passes every test of `filter`; null when
// none does. A bound of 0 switches its tests off.
const PS::Portion* FindGptPortion(const LdmDisk& disk, const LdmLayer& head, const LdmLayer& raw,
                                  const Common::Guid& type, uint64_t position, uint64_t length, uint16_t filter);
// Reserved first, then metadata, else an LDM data partition; nothing and
// success when no free region holds `start`.
Common::Error CreateGptPartitionInFreeSpace(LdmDgAccess& group, uint32_t driverId, const LdmDisk& disk,
                                            PS::DirectorImpl& director, uint64_t start, uint64_t length,
                                            bool metadata, bool reserved, const NamedVars::VarContainer& request);
Common::Error ReserveMsReservedPartition(LdmDgAccess& group, const LdmDisk& disk, PS::DirectorImpl& director,
                                         uint64_t& firstStart, uint64_t& reservedStart, uint64_t& reservedEnd,
                                         uint64_t databaseSize, PS::Driver*& driver,
                                         const NamedVars::VarContainer& request);
Common::Error ConvertGptDiskToDynamic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, PS::DirectorImpl& director,
                                      bool store, PS::Driver* driver, const NamedVars::VarContainer& request);
// Every partition the conversion turns into a volume lies in [start, end).
bool GptDataPartitionsInside(const LdmDisk& disk, uint64_t start, uint64_t end);
// A copy of the list; absent 0x100803, another type 0x100802.
LdmPortionIdList ReadPortionIdList(const NamedVars::VarContainer& bag, const char* key);

// ---- to basic ----

enum class LdmDiskVolumes : uint32_t { kShared = 0, kSimpleOnly = 1, kEmpty = 2 };

// The check the driver runs on every disk before converting any.
Common::Error ConvertDiskToBasic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk);
LdmDiskVolumes ClassifyDiskVolumes(const LdmDgAccess& group, const LdmDisk& disk);
// `changed` receives the object id of every disk taken out of the group.
Common::Error ConvertDynamicToBasic(LdmDgAccess& group, const WiseObject<LdmDisk>& disk, bool storeNow,
                                    PS::DirectorImpl& director, const NamedVars::VarContainer& request,
                                    std::set<uint32_t>& changed);
std::vector<WiseObject<LdmDisk>> CollectGroupDisks(const LdmDgAccess& group);
Common::Error RemoveDiskFromGroup(LdmDgAccess& group, const WiseObject<LdmDisk>& disk);

}  // namespace Fdisk
