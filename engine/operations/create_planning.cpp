/*
 * Works out where a new volume would go, how large it would come out and which file systems and
 * sizes suit it. Placement and size are found by trial: the owning driver is cloned, a delete or
 * create is previewed on the clone through the computer's director, and the resulting portion is
 * read back. A failed preview is mostly thrown on to the caller; in a few places a refusal is
 * itself the answer. Portions on a partition table take a path of their own, which expects a
 * single extent. AnalyzeCreate joins the primary or logical choice with the placement, while the
 * helpers at the end only do arithmetic on sector ranges and size limits.
 */
#include "engine/operations/create_planning.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/portion_questions.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "engine/operations/operation_data.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/operation_parameters.h"
#include "engine/schemes/plain_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {

namespace {

// CanCreatePartition reads these four codes as a plain "this kind does not fit"; a failure with
// none of them in its chain is thrown.
constexpr uint32_t kNoMbrSlot = 0x10840A;
constexpr uint32_t kNoMbrSpace = 0x10840F;
// The table's refusals of a kind on the wrong side of the extended partition.
constexpr uint32_t kNoPrimaryInExtended = 0x108410;
constexpr uint32_t kNoExtendedOverPrimary = 0x108411;
// The upper size limit answered when no file system is named, so that an intersection with it
// changes nothing.
constexpr uint64_t kWholeRange = std::numeric_limits<uint64_t>::max();

// Looks at the error itself and then at each reason beneath it, so a refusal wrapped in a more
// general error is still recognised.
bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (Common::Error link = error; link.Failed(); link = link.Reason())
    if (link.Code() == code) return true;
  return false;
}

// Planning needs the computer for its director and drivers, so a portion without one is an
// internal error here, not an answer.
ComputerImpl& ComputerOf(const PortionImpl& portion) {
  ComputerImpl* computer = portion.GetComputer();
  if (computer == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return *computer;
}

const PS::Director& DirectorOf(const PortionImpl& portion) { return ComputerOf(portion).GetDirector(); }

// Decides between the single-extent path and the general one. The visited location may come back
// through either the const or the plain pointer, so both are checked; a portion without a location
// counts as outside a table.
bool OnPartitionTable(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::ShallowLocation<PlainLocation> detector;
  location->Accept(detector);
  return detector.found != nullptr || detector.constFound != nullptr;
}

// The narrower test: only on an MBR does the question of primary or logical arise.
bool OnMbr(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  Detector::LocationImpl<MbrLocationImpl> detector;
  location->Accept(detector);
  return detector.found != nullptr || detector.constFound != nullptr;
}

uint32_t IdOf(const PortionImpl& portion) { return portion.GetPsPortion().GetId().GetNumber(); }

// The id is passed apart from the portion because the two can part ways: after a previewed delete
// the create has to name the freed space, not the old volume.
NamedVars::VarContainer WithPortion(const NamedVars::VarContainer& parameters, uint32_t id) {
  NamedVars::VarContainer copy(parameters);
  // A read-only "PortionID" keeps its value.
  (void)copy.Set(OperationVars::PortionID, InternalID(id));
  return copy;
}

// The plain driver's fit of a start and length for the portion, on a
// fresh copy of the driver.
void FitOnFreshCopy(const PortionImpl& portion, uint32_t id, uint64_t& start, uint64_t& length,
                    const NamedVars::VarContainer& parameters) {
  // The callers have already deleted the volume on a copy of their own, yet the fit is asked for
  // the volume's id, so it needs a driver on which that volume still exists.
  const WiseObject<PS::Driver> fresh = CloneOwningDriver(portion);
  PS::DriverDetector<PS::PlainDriver> detector;
  fresh->Accept(detector);
  // Only a plain driver offers this fit; reaching here with another kind means the caller's table
  // test and the driver disagree.
  if (detector.found == nullptr) ThrowInternal(COMMON_LINE_TAG);
  NamedVars::VarContainer copy(parameters);
  // Start and length go in as the wish and come back as the extent the driver settled on.
  const Common::Error fitted = detector.found->FitPortionExtent(id, start, length, copy);
  if (fitted.Failed()) Error::Throw(fitted);
}

AnalyzeParameters::SizeRange MakeRange(uint64_t lower, uint64_t upper) {
  return AnalyzeParameters::SizeRange(lower, upper);
}

}  // namespace

// Kinds other than 13 and 14 get only a length limit; their forbidden characters keep the default.
LabelRestrictions GetLabelRestrictions(uint32_t fsType) {
  LabelRestrictions restrictions;
  restrictions.maxLabelLength = MaxVolumeLabelLength(fsType);
  // FAT labels live in the directory as short names.
  if (fsType == 13 || fsType == 14) restrictions.forbiddenLabelChars = u"*?/\\|.,;:+=[]><\"";
  return restrictions;
}

// Finds the possible cluster sizes by asking for the format limits of each power of two. A kind
// that accepts none comes back with an empty list and its label fields at their defaults.
AnalyzeParameters::FileSystemInfo GetFileSystemInfo(uint32_t sectorSize, uint32_t fsType) {
  AnalyzeParameters::FileSystemInfo info;
  info.fsType = fsType;
  // Keeps the largest cluster at 64 KiB: 128 sectors of 512 bytes, or 128 / 8 = 16 sectors of 4096
  // bytes. A sector size below 512 would divide to zero, so it is treated as 512.
  const uint32_t largest = 128 / (sectorSize / 512 == 0 ? 1 : sectorSize / 512);
  for (uint32_t perCluster = 1; perCluster <= largest; perCluster *= 2) {
    AnalyzeParameters::ClusterSizeInfo option;
    option.sectorsPerCluster = perCluster;
    try {
      option.minSize = GetMinimalFormatSize(sectorSize, perCluster, fsType);
      option.maxSize = GetMaximalFormatSize(sectorSize, perCluster, fsType);
    } catch (const Common::Error&) {
      // A thrown error means this cluster size is not possible for the file system and sector
      // size; the larger ones are still tried.
      continue;
    }
    info.clusterSizes.push_back(option);
    const LabelRestrictions restrictions = GetLabelRestrictions(fsType);
    info.maxLabelLength = restrictions.maxLabelLength;
    info.forbiddenLabelChars = restrictions.forbiddenLabelChars;
  }
  return info;
}

// A kind without a usable cluster size still gets its entry, so callers should look at
// clusterSizes before offering it.
std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(uint32_t sectorSize) {
  std::list<AnalyzeParameters::FileSystemInfo> list;
  for (uint32_t kind : GetFsKindList()) list.push_back(GetFileSystemInfo(sectorSize, kind));
  return list;
}

AnalyzeParameters::FileSystemInfo GetFileSystemInfo(const PortionImpl& portion, uint32_t fsType) {
  return GetFileSystemInfo(portion.GetSectorSize(), fsType);
}

std::list<AnalyzeParameters::FileSystemInfo> GetFileSystemInfoList(const PortionImpl& portion) {
  return GetFileSystemInfoList(portion.GetSectorSize());
}

void AnalyzeExistingVolume(const std::set<AnalyzeRequest>& request, const PortionImpl& portion,
                           NamedVars::VarContainer& result) {
  // Without this request the result is left untouched and the file system is not queried. With it,
  // the volume's file system information is asked for at the checked level first, though the list
  // itself depends only on the sector size.
  if (request.count(AnalyzeRequest(AnalyzeParameterKeys::AnalysisFileSystemRestrictions.name)) == 0) return;
  (void)portion.GetFsHolder().GetInfoAt(FS::Levels::kChecked);
  (void)result.Set(AnalyzeParameterKeys::AnalysisFileSystemRestrictions, GetFileSystemInfoList(portion));
}

}  // namespace Operations
}  // namespace Fdisk

namespace Fdisk {
namespace Operations {

// Gives a trial its own driver, so that previewed deletes and creates do not alter the one the
// computer works with. Each call makes a new clone, and changes add up only on the clone they were
// made on.
WiseObject<PS::Driver> CloneOwningDriver(const PortionImpl& portion) {
  ComputerImpl& computer = ComputerOf(portion);
  PS::Driver* driver = computer.GetDirector().LookupDriver(portion.GetPsPortion().GetDriverId());
  if (driver == nullptr) ThrowInternal(COMMON_LINE_TAG);
  WiseObject<PS::Driver> clone;
  // The clone is released from its first owner and handed to the WiseObject, which holds it from
  // here on.
  PS::MakeSoftDriverPtr(clone, driver->Clone().release());
  // The link back to the computer is weak, so a clone does not keep the computer alive.
  clone->SetComputer(WeakObject<ComputerImpl>(computer.WiseFromThis()));
  return clone;
}

// For callers whose arithmetic needs one start and one length. A portion with no extent or with
// several, such as a volume spread over disks, must not get here.
Platform::DiskRange GetSingleExtent(const PortionImpl& portion) {
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (extents.size() != 1) ThrowInternal(COMMON_LINE_TAG);
  return *extents.begin();
}

Platform::DiskRange GetSingleExtent(const PS::Portion& portion) {
  const std::set<Platform::DiskRange> extents = portion.GetLocation().GetExtents();
  if (extents.size() != 1) ThrowInternal(COMMON_LINE_TAG);
  return *extents.begin();
}

// Returns the portion by value, so the caller's copy stays usable after the driver's map changes.
// The id must exist on this very driver, not merely on the one it was cloned from.
PS::Portion GetDriverPortion(const PS::Driver& driver, uint32_t id) {
  const PS::PortionMap& portions = driver.GetPortions();
  const auto found = portions.find(id);
  if (found == portions.end()) ThrowInternal(COMMON_LINE_TAG);
  return found->second;
}

// The id must name a used portion on the copy. The freed space is looked up again by the id the
// director answered with, because that id need not be the volume's.
PS::Portion DeleteOnDriverCopy(const PortionImpl& portion, PS::Driver& copy, uint32_t id,
                               const NamedVars::VarContainer& parameters) {
  if (GetDriverPortion(copy, id).IsFree()) ThrowInternal(COMMON_LINE_TAG);
  const PS::PortionResult freed = DirectorOf(portion).PreviewDeletePortion(WithPortion(parameters, id), &copy);
  if (freed.error.Failed()) Error::Throw(freed.error);
  return GetDriverPortion(copy, freed.portion.GetId().GetNumber());
}

// Counterpart of DeleteOnDriverCopy: the id must name free space. The caller's start and size are
// dropped first, so the portion returned shows what the driver makes of that space by its own
// choice.
PS::Portion CreateOnDriverCopy(const PortionImpl& portion, PS::Driver& copy, uint32_t id,
                               const NamedVars::VarContainer& parameters) {
  if (!GetDriverPortion(copy, id).IsFree()) ThrowInternal(COMMON_LINE_TAG);
  const PS::PortionResult made =
      DirectorOf(portion).PreviewCreatePortion(WithPortion(MakePlanningParameters(parameters), id), &copy);
  if (made.error.Failed()) Error::Throw(made.error);
  return made.portion;
}

// Carries a planned file system layout over into the parameters a format takes. The FAT count is
// narrowed to eight bits on the way.
FormatParameters PlannedFormatParameters(const resizer::PartitionInformation& info) {
  FormatParameters format;
  format.fsType = fs_type(info.FSType);
  format.fsSize = info.FSSize;
  format.blockSize = info.BlockSize;
  format.reservedSectors = info.ReservedSectors;
  format.fsOptions = info.FSOptions;
  format.fatSize = info.FATSize;
  format.fatCount = static_cast<uint8_t>(info.FATCount);
  format.rootSize = info.RootSize;
  format.bytesPerInode = info.BytesPerInode;
  // The loop below takes its count from the target label only, so labels of different size have to
  // stop the build.
  static_assert(sizeof(format.volumeLabel) == sizeof(info.VolumeLabel), "label fields differ");
  for (size_t i = 0; i < sizeof(format.volumeLabel) / sizeof(format.volumeLabel[0]); ++i)
    format.volumeLabel[i] = info.VolumeLabel[i];
  return format;
}

// Removes the wishes for position and size so the driver is free to choose. A caller that wants a
// certain size has to set it again on the returned copy, as FitFileSystemInfoList does.
NamedVars::VarContainer MakePlanningParameters(const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer copy(parameters);
  copy.Erase(ParameterKeys::Start.name);
  copy.Erase(ParameterKeys::Size.name);
  copy.Erase(OperationVars::OpRequest2.name);
  if (copy.Has(OperationVars::OpRequest.name)) {
    std::deque<LdmOpRequest> requests = copy.Get(OperationVars::OpRequest);
    // The sectors each request asks of its disk: the driver chooses them.
    for (LdmOpRequest& request : requests) request.words[0] = request.words[1] = 0;
    (void)copy.Set(OperationVars::OpRequest, requests);
  }
  return copy;
}

namespace {

DeviceSectorRanges PlacementOf(const PS::Portion& portion) {
  return ToDeviceSectorRanges(portion.GetLocation().GetExtents());
}

// Made on one copy: in the free space itself, or in the space the volume
// leaves when deleted.
DeviceSectorRanges PlaceOnCopy(const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  const WiseObject<PS::Driver> copy = CloneOwningDriver(portion);
  uint32_t id = IdOf(portion);
  // From here on the id is that of the space left behind; creating with the volume's own id would
  // be refused as not free.
  if (!portion.IsFree()) id = DeleteOnDriverCopy(portion, *copy, id, parameters).GetId().GetNumber();
  return PlacementOf(CreateOnDriverCopy(portion, *copy, id, parameters));
}

// For free space this is a plain trial create. For an existing volume the delete shows how much
// room there would be, and the driver then fits the volume into that room.
DeviceSectorRanges GetPlainPlacement(const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  if (portion.IsFree()) return PlaceOnCopy(portion, parameters);
  const Platform::DiskRange own = GetSingleExtent(portion);
  const WiseObject<PS::Driver> copy = CloneOwningDriver(portion);
  const Platform::DiskRange freed = GetSingleExtent(DeleteOnDriverCopy(portion, *copy, IdOf(portion), parameters));
  uint64_t start = freed.GetBegin();
  uint64_t length = freed.GetSize();
  FitOnFreshCopy(portion, IdOf(portion), start, length, parameters);
  const ObjectHandle device = Registry::ToObjectHandle(InternalID(own.GetDisk()));
  // The answer spans both the volume's present sectors and the fitted ones. A volume at 4096 to
  // 8192 whose fit starts at 4096 with length 8192 gives 4096 to 12288; a fit that came out
  // smaller would still leave the old sectors covered.
  return {DeviceSectorRange(device, std::min<uint64_t>(own.GetBegin(), start),
                            std::max<uint64_t>(own.GetEnd(), start + length))};
}

}  // namespace

// On a partition table the answer for an existing volume includes the sectors it holds now;
// elsewhere it is wherever the driver puts a new volume once the old one is gone.
DeviceSectorRanges GetPlacement(const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  const DeviceSectorRanges placed =
      OnPartitionTable(portion) ? GetPlainPlacement(portion, parameters) : PlaceOnCopy(portion, parameters);
  // Clients turn the sectors into bytes by the size each range names.
  DeviceSectorRanges stamped;
  for (DeviceSectorRange range : placed) {
    range.extra2 = portion.GetSectorSize();
    stamped.insert(range);
  }
  return stamped;
}

// Tells what size a wish really becomes once the driver has aligned or limited it. Free space is
// answered by a trial create, a volume on a table by delete and fit, and a volume elsewhere by a
// previewed change.
uint64_t GetCreatedSize(const PortionImpl& portion, uint64_t size, const NamedVars::VarContainer& parameters) {
  const uint32_t id = IdOf(portion);
  if (OnPartitionTable(portion)) {
    if (portion.IsFree()) {
      const Platform::DiskRange extent = GetSingleExtent(portion);
      const uint64_t start = extent.GetBegin();
      // Cut to the free space before the driver aligns it.
      const uint64_t end = size > extent.GetEnd() - start ? extent.GetEnd() : start + size;
      NamedVars::VarContainer copy = WithPortion(parameters, id);
      (void)copy.Set(ParameterKeys::Start, start);
      (void)copy.Set(ParameterKeys::Size, end - start);
      const WiseObject<PS::Driver> driver = CloneOwningDriver(portion);
      const PS::PortionResult made = DirectorOf(portion).PreviewCreatePortion(copy, driver.get());
      if (made.error.Failed()) Error::Throw(made.error);
      return GetSingleExtent(made.portion).GetSize();
    }
    const WiseObject<PS::Driver> copy = CloneOwningDriver(portion);
    const Platform::DiskRange freed = GetSingleExtent(DeleteOnDriverCopy(portion, *copy, id, parameters));
    uint64_t start = freed.GetBegin();
    // The volume can grow only into the space its own deletion would leave, so a larger wish is
    // cut to that before the fit.
    uint64_t length = std::min<uint64_t>(size, freed.GetSize());
    FitOnFreshCopy(portion, id, start, length, parameters);
    return length;
  }
  NamedVars::VarContainer copy = WithPortion(parameters, id);
  (void)copy.Set(ParameterKeys::Size, size);
  if (portion.IsFree()) {
    const WiseObject<PS::Driver> driver = CloneOwningDriver(portion);
    const PS::PortionResult made = DirectorOf(portion).PreviewCreatePortion(copy, driver.get());
    if (made.error.Failed()) Error::Throw(made.error);
    return made.portion.GetLocation().GetSize();
  }
  // A volume outside a table: the owning driver resizes it on a copy of
  // the director, which stands for the computer's virtual copy.
  (void)copy.Set(FsKeys::FSType, fs_type(0));
  // Only the size is in question, so a start or per-disk request from the caller must not travel
  // with the change.
  copy.Erase(ParameterKeys::Start.name);
  copy.Erase(OperationVars::OpRequest2.name);
  (void)copy.Set(OperationVars::PortionHandle, Registry::ToObjectHandle(InternalID(id)));
  const PS::PortionResult changed = DirectorOf(portion).PreviewChangePortion(copy, 0);
  if (changed.error.Failed()) Error::Throw(changed.error);
  return changed.portion.GetLocation().GetSize();
}

// Each limit goes through its own trial on a fresh clone, so the range holds reachable sizes and
// may differ from the limits given. If either trial fails, the whole question fails.
AnalyzeParameters::SizeRange GetCreatedSizeRange(const PortionImpl& portion, uint64_t lower, uint64_t upper,
                                                 const NamedVars::VarContainer& parameters) {
  return MakeRange(GetCreatedSize(portion, lower, parameters), GetCreatedSize(portion, upper, parameters));
}

// Tries one kind with the caller's other parameters as they are, start and size included, so the
// answer holds for that request and not for the free space in general.
bool CanCreatePartition(const PortionImpl& portion, const NamedVars::VarContainer& parameters, bool primary) {
  NamedVars::VarContainer copy = WithPortion(parameters, IdOf(portion));
  (void)copy.Set(MbrKeys::PrimaryFlag, primary);
  const WiseObject<PS::Driver> driver = CloneOwningDriver(portion);
  const PS::PortionResult made = DirectorOf(portion).PreviewCreatePortion(copy, driver.get());
  if (!made.error.Failed()) return true;
  for (const uint32_t refusal : {kNoMbrSlot, kNoMbrSpace, kNoPrimaryInExtended, kNoExtendedOverPrimary})
    if (ChainHolds(made.error, refusal)) return false;
  // Any other failure says nothing about the kind, and answering no would hide it.
  Error::Throw(made.error);
}

// Off an MBR the default restrictions are returned and no trial is made. On one, the two kinds are
// tried independently, so both, one or neither may be possible.
AnalyzeParameters::PrimaryLogicalRestrictions GetPrimaryLogicalRestrictions(
    const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  AnalyzeParameters::PrimaryLogicalRestrictions restrictions;
  if (!OnMbr(portion)) return restrictions;
  restrictions.anyKind = false;
  restrictions.primaryPossible = CanCreatePartition(portion, parameters, true);
  restrictions.logicalPossible = CanCreatePartition(portion, parameters, false);
  return restrictions;
}

// The restrictions have to be known before the placement, since they can decide the kind it is
// planned for. If the caller sets no flag and a primary does not fit, the placement is planned as
// logical and the result carries a false PrimaryFlag.
NamedVars::VarContainer AnalyzeCreate(const PortionImpl& portion, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer result;
  const AnalyzeParameters::PrimaryLogicalRestrictions restrictions = GetPrimaryLogicalRestrictions(portion, parameters);
  (void)result.Set(AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions, restrictions);
  NamedVars::VarContainer working(parameters);
  if (!restrictions.anyKind) {
    // The kind the placement is planned for is the kind answered, so the
    // run that takes the answer makes what the analysis showed: the
    // caller's, else a primary where one fits.
    const bool primary = parameters.Has(MbrKeys::PrimaryFlag.name) ? parameters.Get(MbrKeys::PrimaryFlag)
                                                                    : restrictions.primaryPossible;
    (void)working.Set(MbrKeys::PrimaryFlag, primary);
    (void)result.Set(MbrKeys::PrimaryFlag, primary);
  }
  (void)result.Set(AnalyzeParameterKeys::AnalysisPlacement, GetPlacement(portion, working));
  return result;
}

// Creates on the driver it is given and leaves the new portion there, so pass a clone.
// FitFileSystemInfoList relies on this and makes its second partition on the same driver.
PortionNeighbourhood GetPortionNeighbourhood(PS::Driver& driver, const NamedVars::VarContainer& parameters) {
  NamedVars::VarContainer copy(parameters);
  const PS::PortionResult made = driver.Create(copy);
  if (made.error.Failed()) Error::Throw(made.error);
  PortionNeighbourhood around;
  around.created = made.portion;
  const std::set<Platform::DiskRange> extents = made.portion.GetLocation().GetExtents();
  // Before and after have no meaning for a portion of several extents; the answer then carries
  // only the created portion.
  if (extents.size() != 1) return around;
  const Platform::DiskRange created = *extents.begin();
  for (const auto& entry : driver.GetPortions()) {
    const PS::Portion& other = entry.second;
    if (!other.IsFree()) continue;
    const std::set<Platform::DiskRange> its = other.GetLocation().GetExtents();
    if (its.size() != 1 || its.begin()->GetDisk() != created.GetDisk()) continue;
    const Platform::DiskRange range = *its.begin();
    // Keeps the free space that ends last before the new portion. With the portion at 100 to 200
    // and free space at 0 to 40 and 60 to 100, the second is kept. It need not touch the portion.
    if (range.GetEnd() <= created.GetBegin() &&
        (!around.hasBefore || range.GetEnd() > GetSingleExtent(around.before).GetEnd())) {
      around.before = other;
      around.hasBefore = true;
    }
    // The mirror case: of the free spaces behind the new portion, the one that starts first is
    // kept.
    if (range.GetBegin() >= created.GetEnd() &&
        (!around.hasAfter || range.GetBegin() < GetSingleExtent(around.after).GetBegin())) {
      around.after = other;
      around.hasAfter = true;
    }
  }
  return around;
}

// Lowers or aligns each cluster size's upper limit to what the driver would really make in this
// free space. An existing volume's list is left as it is.
void FitFileSystemInfoList(std::list<AnalyzeParameters::FileSystemInfo>& list, const PortionImpl& portion,
                           const AnalyzeParameters::SizeRange& range, const NamedVars::VarContainer& parameters) {
  if (!portion.IsFree()) return;
  const uint32_t id = IdOf(portion);
  for (AnalyzeParameters::FileSystemInfo& info : list) {
    for (AnalyzeParameters::ClusterSizeInfo& option : info.clusterSizes) {
      // A limit at or above the range's end is not what bounds the volume, so it needs no trial.
      // With an end of 1000 and a limit of 600, a first partition of 400 is made and the size of
      // the one behind it becomes the new limit.
      if (option.maxSize >= range.end) continue;
      // Leave the surplus as a first partition; what the driver then makes
      // of the rest is the largest volume within the file system's limit.
      NamedVars::VarContainer first = WithPortion(MakePlanningParameters(parameters), id);
      (void)first.Set(ParameterKeys::Size, static_cast<uint64_t>(range.end - option.maxSize));
      const WiseObject<PS::Driver> copy = CloneOwningDriver(portion);
      const PortionNeighbourhood around = GetPortionNeighbourhood(*copy, first);
      // With no free space behind the first partition, or a refused second one, the computed limit
      // stays. A refused first partition is different: GetPortionNeighbourhood throws.
      if (!around.hasAfter) continue;
      NamedVars::VarContainer rest = WithPortion(MakePlanningParameters(parameters), around.after.GetId().GetNumber());
      NamedVars::VarContainer request(rest);
      const PS::PortionResult made = copy->Create(request);
      if (made.error.Failed()) continue;
      option.maxSize = made.portion.GetLocation().GetSize();
    }
  }
}

// Without a file system, or with kind 0, there is no limit to apply. A missing cluster size is
// passed on as 0 to the format size functions.
AnalyzeParameters::SizeRange GetFileSystemSizeRange(uint32_t sectorSize, const NamedVars::VarContainer& parameters) {
  const uint32_t kind = static_cast<uint32_t>(parameters.GetOr(FsKeys::FSType, fs_type(0)));
  const uint32_t perCluster = static_cast<uint32_t>(parameters.GetOr(FsKeys::BlockSize, ULong32(0)));
  if (kind == 0) return MakeRange(0, kWholeRange);
  return MakeRange(GetMinimalFormatSize(sectorSize, perCluster, kind),
                   GetMaximalFormatSize(sectorSize, perCluster, kind));
}

// The ranges are half-open, so the length is end less begin. Ranges that overlap are counted
// twice.
uint64_t GetTotalLength(const DeviceSectorRanges& ranges) {
  uint64_t total = 0;
  for (const DeviceSectorRange& range : ranges) total += range.end - range.begin;
  return total;
}

// The largest volume a layout can get from these ranges. Layout values 1 to 3 can use every
// sector; the others are bound by the disk that offers least.
uint64_t GetLdmVolumeMaxSize(const DeviceSectorRanges& ranges, LdmVolType layout) {
  const uint32_t kind = static_cast<uint32_t>(layout);
  if (kind >= 1 && kind <= 3) return GetTotalLength(ranges);
  // Ranges on one disk are added together first, because the layouts below count distinct disks,
  // not ranges.
  std::map<ObjectHandle, uint64_t> perDevice;
  for (const DeviceSectorRange& range : ranges) perDevice[range.device] += range.end - range.begin;
  const uint64_t n = perDevice.size();
  uint64_t m = 0;
  for (const auto& device : perDevice) m = m == 0 ? device.second : std::min(m, device.second);
  // With n disks and m sectors on the smallest: disks of 100 and 60 give a stripe of 120 or a
  // mirror of 60; 100, 80 and 60 give a RAID 5 of 60 * 2 = 120; four disks with a smallest of 60
  // give a RAID 0+1 of 120. Too few disks, or a layout not listed, give 0.
  switch (layout) {
    case LdmVolType::kStripe:
      return n >= 2 ? m * n : 0;
    case LdmVolType::kMirror:
      // A mirror of one disk is no mirror.
      return n >= 2 ? m : 0;
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4:
      return n >= 3 ? m * (n - 1) : 0;
    case LdmVolType::kRaid01:
      return n >= 4 ? m * n / 2 : 0;
    default:
      return 0;
  }
}

// With no layout chosen yet, the upper limit is the sum of the ranges, which no layout exceeds.
AnalyzeParameters::SizeRange GetLdmVolumeSizeRange(const DeviceSectorRanges& ranges,
                                                   const NamedVars::VarContainer& parameters) {
  if (!parameters.Has(LdmKeys::VolumeType.name)) return MakeRange(1, GetTotalLength(ranges));
  return MakeRange(1, GetLdmVolumeMaxSize(ranges, parameters.Get(LdmKeys::VolumeType)));
}

// Disk numbers become object handles and the bounds stay in sectors. The sector size is not filled
// in here; GetPlacement adds it.
DeviceSectorRanges ToDeviceSectorRanges(const std::set<Platform::DiskRange>& extents) {
  DeviceSectorRanges ranges;
  for (const Platform::DiskRange& extent : extents)
    ranges.insert(DeviceSectorRange(Registry::ToObjectHandle(InternalID(extent.GetDisk())), extent.GetBegin(),
                                    extent.GetEnd()));
  return ranges;
}

// Only the device of each entry in the second set counts; its begin and end are ignored, and the
// kept ranges are not cut.
DeviceSectorRanges FilterRangesByDevice(const DeviceSectorRanges& ranges, const DeviceSectorRanges& devices) {
  std::set<ObjectHandle> wanted;
  for (const DeviceSectorRange& range : devices) wanted.insert(range.device);
  DeviceSectorRanges kept;
  for (const DeviceSectorRange& range : ranges)
    if (wanted.count(range.device) != 0) kept.insert(range);
  return kept;
}

// Cuts the ranges to the portion's extents, device by device. One range can yield several pieces
// if the portion has several extents, and the pieces do not carry over a sector size set on the
// input.
DeviceSectorRanges IntersectWithPortion(const DeviceSectorRanges& ranges, const PortionImpl& portion) {
  DeviceSectorRanges overlaps;
  for (const DeviceSectorRange& extent : ToDeviceSectorRanges(portion.GetExtents())) {
    const ExtentRange own{extent.begin, extent.end, 0};
    for (const DeviceSectorRange& range : ranges) {
      if (range.device != extent.device) continue;
      const ExtentRange other{range.begin, range.end, 0};
      // Two ranges overlap when one of them contains the other's begin. An extent of 100 to 200
      // and a range of 150 to 300 meet because 150 lies in the extent, and 150 to 200 is kept.
      if (!ExtentRangeContains(own, range.begin) && !ExtentRangeContains(other, extent.begin)) continue;
      overlaps.insert(DeviceSectorRange(range.device, std::max(range.begin, extent.begin),
                                        std::min(range.end, extent.end)));
    }
  }
  return overlaps;
}

// Limits of 10 to 50 and 40 to 90 give 40 to 50. Limits that do not meet, such as 10 to 20 and 30
// to 40, give 0 to 0, which callers have to read as no possible size.
AnalyzeParameters::SizeRange IntersectSizeRanges(const AnalyzeParameters::SizeRange& a,
                                                 const AnalyzeParameters::SizeRange& b) {
  const uint64_t lower = std::max(a.begin, b.begin);
  const uint64_t upper = std::min(a.end, b.end);
  if (lower > upper) return MakeRange(0, 0);
  return MakeRange(lower, upper);
}

}  // namespace Operations
}  // namespace Fdisk
