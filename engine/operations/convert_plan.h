#pragma once
// The convert operation's records of the volumes it takes away and puts
// back, and the planning it does over them without touching a stage: where
// the volumes go, in which order their file systems move, which single step
// leads from one scheme to another, which volumes become primary, and the
// repair of the reserved partition when a dynamic GPT disk turns basic. The
// parts that ask the model go through the small query interfaces below so
// that the same rules serve the engine and the tests.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "component/mount_point.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/ghost_states.h"
#include "engine/model/portion.h"
#include "engine/schemes/ps_type.h"
#include "resizer/partition_information.h"

namespace Fdisk {

class PortionImpl;

namespace Operations {

// Codes the conversion raises beside the core's.
namespace ConvertCodes {
constexpr uint32_t kConvertFailed = 0x10302B;
constexpr uint32_t kUnconvertiblePortion = 0x10302C;
constexpr uint32_t kUnsupportedScheme = 0x10302D;
constexpr uint32_t kUnknownFileSystem = 0x103033;
constexpr uint32_t kNeedsMoreSpace = 0x10303A;
constexpr uint32_t kCannotResize = 0x10303C;
constexpr uint32_t kNotEmptyDevice = 0x108002;
constexpr uint32_t kNoDatabaseSpace = 0x10901B;
constexpr uint32_t kReadOnlyDisk = 0x100402;
constexpr uint32_t kOfflineDisk = 0x100403;
constexpr uint32_t kCorruptedFileSystem = 0x10040C;
constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kComputerGone = 0x100C09;
constexpr uint32_t kRestartRequired = 0x100C0E;
}  // namespace ConvertCodes

namespace ConvertTexts {
constexpr uint32_t kConvertFailed = 7660;
constexpr uint32_t kUnconvertiblePortion = 7661;
constexpr uint32_t kUnsupportedScheme = 7662;
constexpr uint32_t kUnknownFileSystem = 7663;
constexpr uint32_t kNeedsMoreSpace = 1008;
constexpr uint32_t kCannotResize = 999;
constexpr uint32_t kReadOnlyDisk = 2432;
constexpr uint32_t kOfflineDisk = 2431;
constexpr uint32_t kCorruptedFileSystem = 2405;
constexpr uint32_t kInvalidPointer = 2419;
constexpr uint32_t kComputerGone = 2420;
constexpr uint32_t kRestartRequired = 2429;
}  // namespace ConvertTexts

// A new error of one of the codes above with its text.
Common::Error ConvertError(uint64_t lineTag, uint32_t code);
// True when the error or any error of its reason chain has the code.
bool ChainHasCode(const Common::Error& error, uint32_t code);

// Whether two sector ranges share a point. A range covers its begin and the
// points strictly inside, so [x, x) still covers x and touching ranges do
// not meet; a range whose end lies below its begin covers every point.
bool Intersects(const ExtentRange& a, const ExtentRange& b) noexcept;

// One side of a saved volume: where it was or where it is to be.
struct VolumeState {
  ObjectHandle Handle;
  resizer::PartitionInformation FileSystemInfo;
  ExtentRange Extent;
  // Operating systems whose loader sits on the portion, by name.
  std::map<std::u16string, ObjectHandle> OperatingSystems;
};

struct SavedVolume {
  VolumeState Initial;
  VolumeState Planned;
  uint64_t MinimumSize = 0;
  // Operating-system id -> mount points under which that system sees it.
  std::map<uint32_t, std::set<MountPoint>> MountPoints;
  bool Active = false;
  bool SystemFlag = false;
  bool PartitionBacked = false;
  WiseObject<AbstractState<PortionImpl>> GhostState;
  NamedVars::VarContainer Parameters;
};

// Keyed by a first sector: the initial one at collection, the planned one
// once a plan is made.
using SavedVolumeMap = std::map<uint64_t, SavedVolume>;

// Places the volumes' planned extents inside `target`: left alone when they
// fit, shifted or packed against the range's ends when they stick out, all
// shrunk in proportion when their sizes add up to more than the range.
SavedVolumeMap FitVolumesIntoRange(const SavedVolumeMap& volumes, const ExtentRange& target);

// The order in which moving volumes can move without writing over the
// present place of one that has not moved yet. Volumes that stay are left
// out, and so are volumes that block each other in a cycle.
std::list<ObjectHandle> OrderVolumeMoves(SavedVolumeMap work);

// Throws 0x10047F when a volume whose planned extent differs from its
// initial one is missing from `moves`: re-created there without its file
// system having moved, its new partition would hold another volume's bytes.
void RequireEveryMoveOrdered(const SavedVolumeMap& plan, const std::list<ObjectHandle>& moves);

// One step of a route: 0 nothing, 1 remove the named outermost scheme, 2 put
// the named scheme on.
struct ConvertStep {
  uint32_t kind = 0;
  PS::Type scheme = PS::kNone;
  friend bool operator==(const ConvertStep& a, const ConvertStep& b) noexcept {
    return a.kind == b.kind && a.scheme == b.scheme;
  }
};
using ConvertStepTable = std::map<int32_t, std::map<int32_t, ConvertStep>>;

// The step that leads from `present` towards `target`. A pair the table
// does not know is added as {0, 0} and reads as nothing to do. The table is
// one per process, filled on first use; every look-up holds its lock.
ConvertStep LookupConvertStep(PS::Type present, PS::Type target);
// A copy of the table as it stands, filled.
ConvertStepTable CopyConvertStepTable();

// Answers of the operating-system manager that the primary-volume choice
// needs; the engine's form asks the computer's manager.
class PrimaryVolumeQueries {
 public:
  virtual ~PrimaryVolumeQueries() = default;
  // Systems whose own files lie on the portion, by id.
  virtual std::set<uint32_t> SystemsBootingFrom(const ObjectHandle& portion) = 0;
  // Systems whose loader lies on the device, by id.
  virtual std::set<uint32_t> SystemsWithLoaderOnDevice(const ObjectHandle& device) = 0;
  // The running system's id; throws 0x10047F when there is none.
  virtual uint32_t OnlineSystem() = 0;
  // The portion holding the system's loader or its own files; an invalid
  // handle when it has none.
  virtual ObjectHandle SystemPortionOf(uint32_t system) = 0;
  virtual ObjectHandle BootPortionOf(uint32_t system) = 0;
};

// The saved volumes to re-create as primary partitions: at most 3 for an MBR
// target, 4 for a dynamic one, none otherwise; `system` is the id of the
// system the conversion is for.
std::set<ObjectHandle> SelectPrimaryVolumes(PrimaryVolumeQueries& queries, const SavedVolumeMap& saved,
                                            const ObjectHandle& device, PS::Type target, uint32_t system);

// One GPT partition as the reserved-partition repair sees it.
struct GptPortionView {
  uint32_t id = 0;
  Common::GuidTemplate<true> type;
  ExtentRange range;
};
// What the repair asks of the computer after the dynamic scheme left a GPT
// disk: delete the metadata partition, then either stretch the reserved one
// over the span or create a reserved one there.
struct GptFixUpPlan {
  enum Action : uint32_t { kNothing = 0, kStretchReserved = 1, kCreateReserved = 2 };
  Action action = kNothing;
  uint32_t metadataId = 0;
  uint32_t reservedId = 0;
  uint64_t start = 0;
  uint64_t size = 0;
};
// The portions in id order.
GptFixUpPlan PlanGptFixUp(const std::vector<GptPortionView>& portions);

// Moves or plans the move of one file system; the engine's form calls the
// resizer.
class VolumeMover {
 public:
  virtual ~VolumeMover() = default;
  // 0 usable, 1 read-only, 2 offline, anything else: nothing is moved.
  virtual uint32_t AccessState() = 0;
  // The resizer's move and its plan; both may change the target's placement.
  virtual Common::Error Move(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) = 0;
  virtual Common::Error Plan(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) = 0;
  // Fills the source record's device before the move.
  virtual void BindSource(resizer::PartitionInformation& source) = 0;
};

// Moves the listed volumes, in list order, from their initial extents to
// their planned ones (mode 0), or plans the moves (any other mode); returns
// the plan brought up to date.
SavedVolumeMap RelocateVolumes(VolumeMover& mover, SavedVolumeMap saved, const std::list<ObjectHandle>& volumes,
                               uint32_t mode);

// What the stepwise conversion asks of a stage's computer.
class SchemeStepper {
 public:
  virtual ~SchemeStepper() = default;
  // The device's outermost scheme now.
  virtual PS::Type PresentScheme() = 0;
  // The device's volumes of that scheme a conversion carries along.
  virtual SavedVolumeMap CollectVolumes(PS::Type scheme) = 0;
  // Deletes the volumes; the region freed on the device, empty when none.
  virtual ExtentRange DeleteVolumes(const SavedVolumeMap& volumes) = 0;
  // Carries out one step; its error record.
  virtual Common::Error RunStep(const ConvertStep& step) = 0;
  // The device's longest free extent.
  virtual ExtentRange LongestFree() = 0;
};

// Takes the device step by step to `target`, deleting and saving the
// volumes that block a step, and returns the region the deletions freed cut
// to the largest free space left. With `stopBeforeAdd` it stops in front of
// the first step that puts a scheme on. A step that reports success but
// leaves the scheme as it was fails with 0x10047F instead of looping.
ExtentRange ConvertSchemeStepwise(SchemeStepper& stepper, PS::Type target, std::vector<PS::Type>& visited,
                                  SavedVolumeMap& saved, bool stopBeforeAdd);

}  // namespace Operations
}  // namespace Fdisk
