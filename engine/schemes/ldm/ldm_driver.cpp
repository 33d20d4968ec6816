/*
 * Builds the portion layer of dynamic disks from the raw and head layers, and chooses the way in
 * which a change to them is carried out. ProcessDisks either rebuilds the computer's groups and
 * disks through ProcessLayers or, once that has succeeded, binds the known disks to their devices
 * again. Both paths end in RebuildPortions, which puts together missing disks, free space, volumes
 * and the head portions that stay visible. The device maps are filled early in such a request and
 * emptied by EndRequest, so looking up a device by disk id works in between.
 */
#include "engine/schemes/ldm/ldm_driver.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/disk_information.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "engine/schemes/ps_missing_portion.h"

namespace Fdisk {

namespace PS {
namespace {

// KeepHeadPortion compares GPT entries with this type to keep the partition that holds the disk
// database out of the layer.
constexpr const char* kLdmMetadataType = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";

Common::Error NotImplemented() {
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

// The device properties through the computer's provider.
class ProviderProperties : public LdmPropertySource {
 public:
  explicit ProviderProperties(const DiskInformationProvider& provider) : provider_(provider) {}
  NamedVars::VarContainer GetDeviceProperties(uint32_t deviceId) override {
    return provider_.GetDiskInformation(InternalID(deviceId));
  }

 private:
  // A plain reference: whoever creates this object must keep the provider alive for as long as it
  // is used, as ProcessLayers does with its local handle.
  const DiskInformationProvider& provider_;
};

// Sees through decorated locations.
struct KindFinder : LocationVisitor {
  using LocationVisitor::Visit;
  // The finder stores the address of the location it is shown, so the result is good for no longer
  // than the portion it came from.
  void Visit(const RawLocation& l) override { raw = &l; }
  void Visit(const LdmLocation& l) override { ldm = &l; }
  const RawLocation* raw = nullptr;
  const LdmLocation* ldm = nullptr;
};

// Null when the portion's location is not a raw one; callers use that to skip such entries.
const RawLocation* RawOf(const Portion& portion) {
  KindFinder finder;
  portion.GetLocation().Accept(finder);
  return finder.raw;
}

const LdmLocation* LdmOf(const Portion& portion) {
  KindFinder finder;
  portion.GetLocation().Accept(finder);
  return finder.ldm;
}

// Works plex by plex. A mirror with one plex on present disks and the other on a missing one
// leaves allPresent false and onePlexWhole true, which gives 2; a volume with a single plex that
// lost a disk gives 3.
uint32_t HealthOf(const LdmDgAccess& group, const WiseObject<LdmRecord>& volume) {
  // Healthy (1) when every sub-disk lies on a present disk; a mirror with
  // one whole plex left is degraded (2); anything else has failed (3).
  bool allPresent = true, onePlexWhole = false;
  for (WiseObject<LdmRecord> plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
    bool whole = true;
    for (WiseObject<LdmRecord> sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling()) {
      WiseObject<LdmDisk> disk = group.FindDiskById(sd->Data().subDisk.diskRid);
      // A record id that no disk answers to counts as missing too. Disks of other kinds, corrupted
      // ones included, count as present.
      if (!disk || disk->kind == LdmDisk::kMissing) whole = false;
    }
    allPresent = allPresent && whole;
    onePlexWhole = onePlexWhole || whole;
  }
  if (allPresent) return 1;
  return onePlexWhole ? 2 : 3;
}

}  // namespace

LdmDriver::LdmDriver(uint32_t isVirtual)
    : computer_(MakeWise<LdmComputer>()), virtual_(isVirtual) {}

// The copy gets its own clone of the computer and of the snapshot, so changes tried on it do not
// reach the source driver's groups and disks. It is marked virtual whatever the source was, which
// makes ProposeWay answer with the deferred ways. The device maps and storeLocation_ are not taken
// over.
LdmDriver::LdmDriver(const LdmDriver& other)
    : IdObject(other),
      PropertyObjectImpl(other),
      Driver(other),
      computer_(other.computer_->Clone()),
      portions_(other.portions_),
      head_(other.head_),
      raw_(other.raw_),
      portionOfDisk_(other.portionOfDisk_),
      ldmRawPortions_(other.ldmRawPortions_),
      metadataSectors_(other.metadataSectors_),
      restricted_(false),
      unstored_(other.unstored_),
      snapshot_(other.snapshot_ ? other.snapshot_->Clone() : WiseObject<LdmComputer>()),
      placeholders_(other.placeholders_),
      missingPortions_(other.missingPortions_),
      rawDiskIndex_(other.rawDiskIndex_),
      winAvailable_(other.winAvailable_),
      dmAvailable_(other.dmAvailable_),
      vdsAvailable_(other.vdsAvailable_),
      requestInProgress_(other.requestInProgress_),
      way_(other.way_),
      processed_(other.processed_),
      virtual_(1),
      deviceMaker_(other.deviceMaker_),
      resolver_(other.resolver_),
      propertySource_(other.propertySource_),
      computerFinder_(other.computerFinder_) {}

LdmDriver::~LdmDriver() {
  storeLocation_.reset();
  snapshot_ = WiseObject<LdmComputer>();
  placeholders_.clear();
  weakDevices_.clear();
  // The strong handles go last, so a device held here stays alive while everything above is
  // released.
  strongDevices_.clear();
}

std::unique_ptr<Driver> LdmDriver::Clone() const { return std::unique_ptr<Driver>(new LdmDriver(*this)); }

// The list of ids passed in is ignored: the map holds every dynamic disk, from its object id to
// the text id of its private header.
Driver::DiskIdentifierMap LdmDriver::GetDiskIdentifiers(const std::list<uint32_t>&) const {
  DiskIdentifierMap out;
  for (const WiseObject<LdmDisk>& disk : computer_->GetDisks())
    if (disk->kind == LdmDisk::kDynamic) out.emplace(disk->GetId().GetNumber(), std::string(disk->diskId));
  return out;
}

Common::Error LdmDriver::ConvertPortion(DirectorImpl&, NamedVars::VarContainer&) { return NotImplemented(); }

Common::Error LdmDriver::Store() {
  // Nothing is written here; storing just closes the request.
  requestInProgress_ = false;
  return Common::Error();
}

// placeholders_ holds the strong handles, so a handle given out here may expire once
// ForgetMissingDisk drops its entry.
Driver::WeakObjectList LdmDriver::GetWeakObjects() const {
  WeakObjectList out;
  for (const auto& p : placeholders_) out.push_back(WeakObject<DiskImpl>(p.second));
  return out;
}

// Processing.

const PortionMap& LdmDriver::ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) {
  // The short path trusts the groups and disks found by an earlier full pass and renews just the
  // layers and devices. ProcessLayers sets processed_ near its end, so a first pass that throws is
  // followed by another full one.
  if (!reread && processed_) {
    head_ = candidates;
    raw_ = raw;
    // Must come before RebuildPortions, which takes the devices and raw portion ids of the disks
    // from what is bound here.
    BindLowerLayer();
    RebuildPortions();
    EndRequest();
    return portions_;
  }
  Common::Error error = ProcessLayers(raw, candidates);
  // Runs before the error is thrown, so that a returned error does not leave the devices held.
  EndRequest();
  if (error.Code() != 0) throw Fdisk::Error(error);
  return portions_;
}

// Gives the disks already known to the computer their devices, properties and raw portion ids for
// this request, then works out from the partition tables which of them lie on GPT. No database is
// read.
void LdmDriver::BindLowerLayer() {
  weakDevices_.clear();
  strongDevices_.clear();
  rawDiskIndex_.clear();
  for (const auto& entry : raw_) {
    const RawLocation* raw = RawOf(entry.second);
    if (!raw) continue;
    const uint32_t disk = raw->GetDiskId().GetNumber();
    WiseObject<SimpleDisk> device = DeviceOfRawPortion(entry.second, disk);
    if (!device) Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kDiskGone, Common::Msg(Ldm::Messages::kDiskGone));
    weakDevices_.emplace(disk, device);
    // The strong handle keeps the device alive until EndRequest; the weak map alone would let it
    // expire in the middle of a rebuild.
    strongDevices_.emplace(disk, device);
    rawDiskIndex_.emplace(entry.first, disk);
    AttachDisk(disk, device, entry.second.GetId().GetNumber());
  }
  // The table a dynamic disk lies under, from the first MBR or GPT entry on
  // its raw portion: one pass over the head layer.
  std::map<uint32_t, uint8_t> tableOfRawPortion;
  // emplace ignores a second entry for the same raw portion, so the first table entry decides: a
  // disk whose first entry is an MBR one gets 0 even if a GPT one follows.
  for (const auto& entry : computer_->GetInitialHeadLayer()) {
    LdmLowerLayerVisitor v(entry.second);
    if (v.isMbr) tableOfRawPortion.emplace(v.mbr->GetLowerLayerId(), 0);
    if (v.isGpt) tableOfRawPortion.emplace(v.gptLocation->GetLowerLayerId(), 1);
  }
  for (const WiseObject<LdmDisk>& disk : computer_->GetDisks()) {
    const auto table = tableOfRawPortion.find(disk->rawPortionId);
    // A disk without any table entry keeps the gpt value it had. The lookup relies on the
    // rawPortionId that AttachDisk has just set.
    if (table != tableOfRawPortion.end()) disk->gpt = table->second;
  }
}

// Does nothing for an id the computer does not know, such as a disk that came up after the last
// full pass.
void LdmDriver::AttachDisk(uint32_t diskId, const WeakObject<SimpleDisk>& device, uint32_t portionId) {
  // Disk ids are unique: at most one disk takes the device.
  if (const WiseObject<LdmDisk> disk = computer_->FindDisk(diskId)) {
    disk->device = device;
    // A property source set on the driver takes the place of the computer's provider, and then no
    // owning computer is needed.
    if (propertySource_) {
      disk->GetProperties() = propertySource_->GetDeviceProperties(diskId);
    } else {
      WiseObject<ComputerImpl> owner = GetComputer().Lock();
      WiseObject<DiskInformationProvider> provider =
          owner ? owner->GetDiskInformationProvider().Lock() : WiseObject<DiskInformationProvider>();
      if (!provider) {
        Common::Error error(COMMON_LINE_TAG, Fdisk::Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
        // The error carries a second one with the same code as its reason, so the caller gets a
        // chain of two.
        error.SetReason(Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired)));
        throw Fdisk::Error(error);
      }
      disk->GetProperties() = provider->GetDiskInformation(InternalID(diskId));
    }
    disk->rawPortionId = portionId;
  }
}

void LdmDriver::EndRequest() {
  weakDevices_.clear();
  strongDevices_.clear();
  // With the three flags down, CheckWayAvailable answers kWayUnavailable for each of the service
  // ways until a flag is raised again.
  winAvailable_ = dmAvailable_ = vdsAvailable_ = false;
}

// Ways.

bool LdmDriver::CanUseOsService(const LdmWayQuery& q, uint32_t features) const {
  // Feature bit 0x08 says that the service can handle GPT. Without it, one GPT disk in either
  // group, or the queried disk itself, is enough to refuse.
  if (!(features & 0x08)) {
    if ((q.group && q.group->HasGptDisk()) || (q.secondGroup && q.secondGroup->HasGptDisk())) return false;
    if (q.disk && q.disk->IsGpt()) return false;
  }
  // An offline disk rules the service out whatever the feature bits say; after that the caller's
  // own permission decides.
  if ((q.group && q.group->HasOfflineDisk()) || (q.secondGroup && q.secondGroup->HasOfflineDisk())) return false;
  return q.serviceAllowed;
}

// Proposes a way from the platform and the groups alone, without looking at the availability
// flags. With features 0x28, a flagged group, no offline disk and the service allowed, a real
// driver gets kWayVds and a virtual one kWayRawDeferred. With features 0x10 and a GPT disk in that
// group, the real driver gets kWayRestricted.
uint32_t LdmDriver::ProposeWay(const LdmWayQuery& q) const {
  const uint32_t features = GetLdmPlatformFeatures();
  const bool isVirtual = virtual_ != 0;
  // Bits 0x10 and 0x20 stand for the two service ways; with neither, the groups do not matter and
  // the disks are written directly.
  if (!(features & 0x30)) return isVirtual ? kWayRawDeferred : kWayRaw;
  bool service;
  if (q.secondGroup && q.secondGroup->groupFlag) {
    service = false;
  } else if (q.group) {
    service = q.group->groupFlag != 0;
  } else {
    // No group in the query means that one would be created. The service comes into question just
    // for the first group of the computer, and when the caller permits a new one.
    if (computer_->FindPrimaryGroup() || !q.newGroupAllowed) return isVirtual ? kWayRawDeferred : kWayRaw;
    service = true;
  }
  if (service && CanUseOsService(q, features)) {
    if (isVirtual) return kWayRawDeferred;
    return (features & 0x20) ? kWayVds : kWayDm;
  }
  return isVirtual ? kWayRestrictedDeferred : kWayRestricted;
}

// VDS excludes the other two services: its flag blocks kWayWin and kWayDm, and either of theirs
// blocks kWayVds. Ways that need no service pass through unchanged.
uint32_t LdmDriver::CheckWayAvailable(uint32_t way) const {
  switch (way) {
    case kWayWin: return winAvailable_ && !vdsAvailable_ ? kWayWin : kWayUnavailable;
    case kWayDm: return dmAvailable_ && !vdsAvailable_ ? kWayDm : kWayUnavailable;
    case kWayVds: return vdsAvailable_ && !winAvailable_ && !dmAvailable_ ? kWayVds : kWayUnavailable;
    default: return way;
  }
}

namespace {

void ValidateServiceQuery(const LdmWayQuery& q) {
  const bool names = q.volume || q.spaceRequests != 0;
  if (names && !q.group) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
  if (names) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kInternal);
}

}  // namespace

// Raw and restricted ways are returned as proposed. A service way that is not available becomes
// kWayUnavailable, and no other service is tried in its place; the trace line names the proposed
// way even then.
uint32_t LdmDriver::ChooseWay(const LdmWayQuery& q) const {
  uint32_t way = ProposeWay(q);
  if (way == kWayVds) {
    way = CheckWayAvailable(kWayVds);
    ValidateServiceQuery(q);
    Ldm::Trace("WAY: VDS");
  }
  if (way == kWayWin) {
    way = CheckWayAvailable(kWayWin);
    ValidateServiceQuery(q);
    Ldm::Trace("WAY: WIN");
  }
  if (way == kWayDm) {
    way = CheckWayAvailable(kWayDm);
    ValidateServiceQuery(q);
    Ldm::Trace("WAY: DM");
  }
  return way;
}

// Sets the driver's default from the platform bits alone, with 0x20 winning over 0x10. ChooseWay
// does not read it; it decides anew for each query.
uint32_t LdmDriver::InitWay() {
  const uint32_t features = GetLdmPlatformFeatures();
  way_ = (features & 0x20) ? kWayVds : (features & 0x10) ? kWayDm : kWayRaw;
  return way_;
}

// The full pass: collects the devices of the raw layer, lets the computer rebuild its groups and
// disks from them, then derives the portions. The layers are stored first because the steps below
// read the members, not the parameters.
Common::Error LdmDriver::ProcessLayers(const PortionMap& raw, const PortionMap& head) {
  Ldm::Trace("LDM: New ProcessDisks(rawLayer, headLayer)");
  raw_ = raw;
  head_ = head;
  weakDevices_.clear();
  strongDevices_.clear();
  rawDiskIndex_.clear();
  Ldm::DeviceMap devices;
  Ldm::RawPortionMap rawPortions;
  // Disks that already hold runs of a dynamic volume in the head layer,
  // gathered once rather than per raw portion.
  std::set<uint32_t> inLdmExtents;
  for (const auto& entry : head_) {
    const LdmLocation* ldm = LdmOf(entry.second);
    if (!ldm) continue;
    // The device field of an extent is the object id of a disk, the same number that GetDiskId
    // gives for a raw portion, so the two can be compared below.
    for (const auto& extent : ldm->GetExtentMap()) inLdmExtents.insert(extent.second.device);
  }
  for (const auto& entry : raw_) {
    const RawLocation* location = RawOf(entry.second);
    if (!location) continue;
    const uint32_t disk = location->GetDiskId().GetNumber();
    // Such a disk is already part of a dynamic volume below this layer, so it is not handed to the
    // computer as a new disk to detect.
    if (inLdmExtents.count(disk)) continue;
    WiseObject<SimpleDisk> device = DeviceOfRawPortion(entry.second, disk);
    // One device that has gone away ends the whole pass; a computer rebuilt without it would take
    // the disk for a missing one.
    if (!device) Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kDiskGone, Common::Msg(Ldm::Messages::kDiskGone));
    weakDevices_[disk] = device;
    strongDevices_[disk] = device;
    rawDiskIndex_.emplace(entry.first, disk);
    devices[disk] = device;
    rawPortions[entry.first] = disk;
  }
  if (propertySource_) {
    computer_->Rebuild(raw_, head_, devices, rawPortions, *propertySource_);
  } else {
    WiseObject<ComputerImpl> owner = GetComputer().Lock();
    if (!owner) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // This handle keeps the provider alive during Rebuild, since ProviderProperties holds a bare
    // reference to it.
    WiseObject<DiskInformationProvider> provider = owner->GetDiskInformationProvider().Lock();
    if (!provider) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    ProviderProperties properties(*provider);
    computer_->Rebuild(raw_, head_, devices, rawPortions, properties);
  }
  InitWay();
  RebuildPortions();
  processed_ = true;
  // Taken after RebuildPortions, because that step still writes to the computer: the free-space
  // lists of its disks and the kept portion ids. The short path of ProcessDisks does not renew the
  // snapshot.
  snapshot_ = computer_->Clone();
  return Common::Error();
}

uint32_t LdmDriver::GetDiskIdOfPortion(uint32_t portionId) const {
  // ProcessMissingDisks gives the portion of a missing or corrupted disk the id of the disk
  // itself, so the number maps to itself in both directions.
  if (missingPortions_.count(portionId)) return portionId;
  // Layers are keyed by portion id: look the key up first, so a pass over
  // the head layer stays linear.
  const auto keyed = raw_.find(portionId);
  // A hit by key counts if the portion's own id agrees; otherwise the scan below looks for a match
  // by key or by id. The answer is 0 when nothing fits.
  if (keyed != raw_.end() && keyed->second.GetId().GetNumber() == portionId) {
    const RawLocation* raw = RawOf(keyed->second);
    return raw ? raw->GetDiskId().GetNumber() : 0;
  }
  for (const auto& entry : raw_) {
    // Layers are keyed by portion id; a rig's keys may differ from the ids.
    if (entry.first != portionId && entry.second.GetId().GetNumber() != portionId) continue;
    const RawLocation* raw = RawOf(entry.second);
    return raw ? raw->GetDiskId().GetNumber() : 0;
  }
  return 0;
}

// The reverse of GetDiskIdOfPortion. It reads the index made by IndexRawLayer, so it is right
// after that has run for the current raw layer, and gives 0 for a disk without a raw portion.
uint32_t LdmDriver::GetPortionIdOfDisk(uint32_t diskId) const {
  if (missingPortions_.count(diskId)) return diskId;
  const auto found = portionOfDisk_.find(diskId);
  return found == portionOfDisk_.end() ? 0 : found->second;
}

void LdmDriver::IndexRawLayer() {
  portionOfDisk_.clear();
  // The first raw portion of a disk, in key order, stands for it.
  for (const auto& entry : raw_) {
    const RawLocation* raw = RawOf(entry.second);
    if (raw) portionOfDisk_.emplace(raw->GetDiskId().GetNumber(), entry.second.GetId().GetNumber());
  }
}

void LdmDriver::ForgetMissingDisk(uint32_t id) {
  missingPortions_.erase(id);
  placeholders_.erase(id);
}

Common::Error LdmDriver::ProcessMissingDisks() {
  // The keys are copied first because ForgetMissingDisk erases from the very map that would
  // otherwise be walked.
  std::vector<uint32_t> keys;
  for (const auto& entry : missingPortions_) keys.push_back(entry.first);
  for (uint32_t key : keys) ForgetMissingDisk(key);
  // One description per group, however many of its disks are missing.
  const LdmGroupGuidIndex groups(computer_->GetDiskGroups());
  std::map<const LdmDgAccess*, LdmLocation::GroupInfo> infos;
  for (const WiseObject<LdmDisk>& disk : computer_->GetDisks()) {
    // Corrupted disks are listed here as well, although they are physically present: their content
    // cannot be shown in any other form.
    if (disk->kind != LdmDisk::kMissing && disk->kind != LdmDisk::kCorrupted) continue;
    const uint32_t id = disk->GetId().GetNumber();
    uint32_t rawPortion = disk->rawPortionId;
    if (disk->kind == LdmDisk::kMissing) {
      // A missing disk has no raw portion, so its own id serves as one, and a placeholder disk
      // with that id is created for others to refer to. A corrupted disk keeps its real raw
      // portion.
      rawPortion = id;
      WiseObject<DiskImpl> placeholder(new DiskImpl());
      placeholder->SetId(InternalID(id));
      placeholders_[id] = placeholder;
    }
    // A disk whose database could not be read belongs to no group: it is
    // shown with an empty group description. Only a group that went away
    // while the disk still named it is an error.
    LdmLocation::GroupInfo info;
    // An empty control block means that the disk was never linked to a group, while a block whose
    // Lock fails means that the group has been destroyed.
    if (disk->groupLink.Block() != nullptr) {
      WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
      if (!group) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      auto known = infos.find(group.get());
      if (known == infos.end()) known = infos.emplace(group.get(), computer_->MakeGroupInfo(group, groups)).first;
      info = known->second;
    }
    MissingPortion portion(GetId().GetNumber(), id, rawPortion, disk->GetDiskGuid(), info, disk->HasNoSubdisks() ? 1 : 0);
    portion.SetId(InternalID(id));
    missingPortions_.erase(id);
    missingPortions_.emplace(id, portion);
  }
  return Common::Error();
}

// A resolver set on the driver takes precedence over the disk named by the portion's location. The
// result may be empty, and both callers throw in that case.
WiseObject<SimpleDisk> LdmDriver::DeviceOfRawPortion(const Portion& raw, uint32_t diskId) const {
  if (resolver_) return resolver_(raw, diskId);
  return raw.GetLocation().GetDisk().Lock();
}

// Works during a request; after EndRequest the map is empty and so is the handle returned.
WiseObject<SimpleDisk> LdmDriver::DeviceOfDisk(uint32_t diskId) const {
  auto it = weakDevices_.find(diskId);
  return it == weakDevices_.end() ? WiseObject<SimpleDisk>() : it->second.Lock();
}

WiseObject<SimpleDisk> LdmDriver::MakeVolumeDevice(const VolumeDeviceSpec& spec) const {
  if (deviceMaker_) return deviceMaker_(spec);
  // A volume without size or runs gets no device, and callers pass the empty handle on to the
  // location.
  if (spec.size == 0 || spec.runs.empty()) return WiseObject<SimpleDisk>();
  // Each run's disk device straight from the disk, not by a walk of the
  // driver's disks per run.
  DM::LdmSimpleDisk::DeviceOverrides devices;
  for (const LdmLocationExtent& run : spec.runs) {
    if (devices.count(run.diskObjectId)) continue;
    const WiseObject<LdmDisk> disk = computer_->FindDisk(run.diskObjectId);
    const WeakObject<SimpleDisk> device = disk ? disk->device : WeakObject<SimpleDisk>();
    // The function captures a weak handle, so the volume device does not keep the disks below it
    // alive. A disk that is unknown gives an empty handle here instead of an error.
    devices[run.diskObjectId] = [device] { return device; };
  }
  return WiseObject<SimpleDisk>(new DM::LdmSimpleDisk(WiseObject<LdmDriverSide>(computer_), spec.runs,
                                                      static_cast<LdmVolType>(spec.volumeType), spec.size,
                                                      static_cast<uint32_t>(spec.stripeSize), devices,
                                                      spec.sectorSize));
}

namespace {

// A run of a volume or of free space as the volume I/O lays it out.
LdmLocationExtent RunOf(const LdmDisk& disk, const LdmLocation::Extent& e, uint32_t resync, uint32_t regenerate) {
  // The extent's general fields get their meaning here: wide is the offset within the volume,
  // wordA the plex number and wordB the column.
  LdmLocationExtent run;
  run.diskObjectId = e.device;
  run.diskId = e.diskId;
  run.start = e.start;
  run.length = e.length;
  run.volumeOffset = e.wide;
  run.plexNumber = e.wordA;
  run.columnIndex = e.wordB;
  run.resync = resync;
  // The volume I/O is told of three kinds at most: a corrupted or undetermined disk is passed on
  // as missing.
  run.diskKind = disk.kind == LdmDisk::kDynamic || disk.kind == LdmDisk::kStalled ? disk.kind : LdmDisk::kMissing;
  run.sectorSize = disk.GetSectorSize();
  run.regenerate = regenerate;
  return run;
}

}  // namespace

void LdmDriver::AddGroupPortions(const WiseObject<LdmDgAccess>& group, const std::vector<WiseObject<LdmDisk>>& disks,
                                 const LdmGroupGuidIndex& groups) {
  // Described once a portion needs it: a group that holds no disk yet (a
  // conversion from scratch that failed) has no primary disk to describe
  // it by, and shows no portion either.
  std::unique_ptr<LdmLocation::GroupInfo> described;
  auto info = [&]() -> const LdmLocation::GroupInfo& {
    if (!described) described.reset(new LdmLocation::GroupInfo(computer_->MakeGroupInfo(group, groups)));
    return *described;
  };
  const uint32_t driverId = GetId().GetNumber();
  // Free space: the free-space lists of the group's present disks, in the
  // computer's order, computed for the whole group at once.
  const std::map<uint64_t, LdmFreeSpaceList> lists = LdmDisk::ComputeGroupFreeSpaces(*group);
  LdmLocation::ExtentMap freeExtents;
  std::vector<LdmLocationExtent> freeRuns;
  // Free space of the group is shown as one portion that strings the extents together. With 1000
  // free sectors on the first disk and 500 on the second, the extents get the offsets 0 and 1000
  // and total ends at 1500.
  uint64_t total = 0;
  uint32_t position = 0;
  uint32_t freeSectorSize = 0;
  for (const WiseObject<LdmDisk>& disk : disks) {
    if (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kStalled) continue;
    const auto list = lists.find(disk->diskRecordId);
    if (list == lists.end()) continue;
    // Stalled disks get their list here too, which UpdateFreeSpaces would leave as it was.
    disk->freeSpaces = list->second;
    for (const LdmExtent& free : list->second.Extents()) {
      LdmLocation::Extent e;
      e.device = disk->GetId().GetNumber();
      // Needs the indexes of raw and missing portions, which RebuildPortions fills before it calls
      // this method.
      e.diskId = GetPortionIdOfDisk(e.device);
      e.start = free.start;
      e.length = free.Length();
      e.wide = total;
      e.wordA = 1;
      e.wordD = 3;
      e.rangeX = static_cast<uint32_t>(disk->GetSectorSize());
      // The device counts the sectors of the disk its first run lies on.
      if (freeExtents.empty()) freeSectorSize = static_cast<uint32_t>(disk->GetSectorSize());
      freeExtents[position++] = e;
      freeRuns.push_back(RunOf(*disk, e, 0, 0));
      total += e.length;
    }
  }
  if (total != 0) {
    VolumeDeviceSpec spec{freeExtents, 0, total, 0, freeSectorSize, freeRuns};
    std::unique_ptr<LdmLocation> location(new LdmLocation(freeExtents, MakeVolumeDevice(spec), 0, 0));
    location->SetGroupInfo(info());
    location->SetSize(total);
    Portion portion(driverId, std::move(location), 1, Portion::kViewFull);
    // The free-space portion is made anew on each rebuild. Keeping its id by group lets it stay
    // the same portion to the outside; the first time, the id it was created with is recorded.
    auto& kept = computer_->KeptPortionIds();
    auto id = kept.find(group->GetId().GetNumber());
    if (id != kept.end())
      portion.SetId(InternalID(id->second));
    else
      kept[group->GetId().GetNumber()] = portion.GetId().GetNumber();
    // emplace does not replace an existing entry, so an older portion with this id has to go
    // first.
    portions_.erase(portion.GetId().GetNumber());
    portions_.emplace(portion.GetId().GetNumber(), portion);
  }
  // Volumes.
  for (WiseObject<LdmRecord> volume = group->GetRecords(); volume; volume = volume->GetNext()) {
    if (volume->GetKind() != LdmRecordData::kVolume) continue;
    LdmLocation::ExtentMap extents;
    std::vector<LdmLocationExtent> runs;
    uint32_t position = 0;
    WiseObject<LdmDisk> firstDisk;
    // The volume counts the sectors of its first disk; a missing first disk
    // has none to measure by, and the next disk that has them does.
    uint32_t sectorSize = 0;
    for (WiseObject<LdmRecord> plex = volume->GetFirstChild(); plex && sectorSize == 0; plex = plex->GetNextSibling())
      for (WiseObject<LdmRecord> sd = plex->GetFirstChild(); sd && sectorSize == 0; sd = sd->GetNextSibling())
        if (WiseObject<LdmDisk> disk = group->FindDiskById(sd->Data().subDisk.diskRid))
          sectorSize = static_cast<uint32_t>(disk->GetSectorSize());
    // The records of a disk without sectors (a missing one) keep 512-byte
    // units: they are counted in the volume's sectors like the others.
    const uint64_t factor = sectorSize >= 512 ? sectorSize / 512 : 1;
    auto units = [factor](const LdmDisk& disk) { return disk.GetSectorSize() == 0 ? factor : 1; };
    for (WiseObject<LdmRecord> plex = volume->GetFirstChild(); plex; plex = plex->GetNextSibling()) {
      // Flag 0x2 of the plex marks all its runs for resync, while flag 0x08 below belongs to the
      // single sub-disk and marks its run for regeneration.
      const uint32_t resync = (plex->Data().plex.flags & 0x2) != 0 ? 1 : 0;
      for (WiseObject<LdmRecord> sd = plex->GetFirstChild(); sd; sd = sd->GetNextSibling()) {
        WiseObject<LdmDisk> disk = group->FindDiskById(sd->Data().subDisk.diskRid);
        // A sub-disk whose disk record has no disk object is left out, so the volume may show
        // fewer extents than it has sub-disks.
        if (!disk) continue;
        if (!firstDisk) firstDisk = disk;
        const uint64_t per = units(*disk);
        LdmLocation::Extent e;
        e.device = disk->GetId().GetNumber();
        e.diskId = GetPortionIdOfDisk(e.device);
        e.start = disk->logicalStart + sd->Data().subDisk.diskStart / per;
        e.length = sd->Data().subDisk.size / per;
        e.wide = sd->Data().subDisk.volumeOffset / per;
        e.wordA = plex->GetPlexNumber();
        e.wordB = sd->Data().subDisk.column;
        e.rangeX = static_cast<uint32_t>(disk->GetSectorSize());
        extents[position++] = e;
        runs.push_back(RunOf(*disk, e, resync, (sd->Data().subDisk.flags & 0x08) != 0 ? 1 : 0));
      }
    }
    // From here on there is at least one extent, and with it a firstDisk, which the restricted
    // branch below dereferences.
    if (extents.empty()) continue;
    const uint32_t type = static_cast<uint32_t>(group->GetVolumeType(volume));
    const WiseObject<LdmDisk> sizedBy = group->FindDiskOfVolume(volume);
    // The size is counted in the units of the disk it is measured by, so it is scaled like the
    // extents when that disk has no sectors.
    const uint64_t size = group->GetVolumeSize(volume) / (sizedBy ? units(*sizedBy) : 1);
    const uint64_t stripe = group->GetVolumeStripeSize(volume);
    WiseObject<SimpleDisk> device;
    if (type == static_cast<uint32_t>(LdmVolType::kSimpleRestricted)) {
      // A restricted simple volume is one contiguous run, so its device is a window onto the
      // disk's own device. It stays empty when the disk has none in this request.
      WiseObject<SimpleDisk> inner = DeviceOfDisk(firstDisk->GetId().GetNumber());
      const LdmLocation::Extent& first = extents.begin()->second;
      if (inner) device = WiseObject<SimpleDisk>(new ContiguousDisk(inner, first.start, first.length));
    } else {
      // Reached when none of the disks has sectors. The factor was 1 in that case, so the extents
      // are in 512-byte units already.
      if (sectorSize == 0) sectorSize = 512;
      device = MakeVolumeDevice(VolumeDeviceSpec{extents, type, size, stripe, sectorSize, runs});
    }
    std::unique_ptr<LdmLocation> location(new LdmLocation(extents, device, group->HasVolumeFlags21And23(volume) ? 1 : 0,
                                                          group->HasVolumeFlags22And23(volume) ? 1 : 0));
    uint8_t guid[16];
    group->GetVolumeGuid(volume, guid);
    location->SetVolumeGuid(Common::Guid::FromBytes(guid));
    location->SetGroupInfo(info());
    location->SetSize(size);
    location->SetLayout(type);
    const uint32_t state = HealthOf(*group, volume);
    location->SetVolumeState(state);
    location->SetVolumeValue(stripe);
    location->SetPartitionType(volume->Data().volume.partitionType);
    // What the model reads of the volume: whether it holds a system's
    // loader or its files, and the table entry a volume kept from its basic
    // disk still has.
    location->SetSystemVolume(group->HasVolumeFlags21And23(volume));
    location->SetBootVolume(group->HasVolumeFlags22And23(volume));
    // The partition entry found belongs to head_, so the location gets a clone of it that it can
    // own.
    if (group->HasVolumeFlag23(volume))
      if (const Portion* kept = FindMbrPartitionOfVolume(*group, volume, head_))
        location->SetLowerLayerLocations(
            LdmLocation::LocationList{WiseObject<Portion::Location>(kept->GetLocation().Clone().release())});
    // A degraded volume can still be read in full from its whole plex, so it is shown like a
    // healthy one; a failed one is shown offline.
    Portion portion(driverId, std::move(location), 0, (state == 1 || state == 2) ? Portion::kViewFull : Portion::kViewOffline);
    // The portion takes the id of the volume record, which ties the two together across rebuilds
    // as long as the record stays.
    portion.SetId(volume->GetObjectId());
    portions_.erase(portion.GetId().GetNumber());
    portions_.emplace(portion.GetId().GetNumber(), portion);
  }
}

// The order matters. Missing disks and the raw index come first, because the extents look up
// portion ids in both. Volumes and free space are added next, then missing disks, then head
// portions; the last two use emplace, so an entry whose key is already taken is dropped.
void LdmDriver::RebuildPortions() {
  (void)ProcessMissingDisks();
  portions_.clear();
  IndexRawLayer();
  // Each group's disks in the computer's order, gathered in one walk.
  std::map<const LdmDgAccess*, std::vector<WiseObject<LdmDisk>>> disksOfGroup;
  for (const WiseObject<LdmDisk>& disk : computer_->GetDisks()) {
    // Disks without a group, such as basic ones, are left out here; they show up through the head
    // layer.
    const WiseObject<LdmDgAccess> group = disk->groupLink.Lock();
    if (group) disksOfGroup[group.get()].push_back(disk);
  }
  const std::vector<WiseObject<LdmDgAccess>> groups = computer_->GetDiskGroups();
  const LdmGroupGuidIndex index(groups);
  for (const WiseObject<LdmDgAccess>& group : groups) AddGroupPortions(group, disksOfGroup[group.get()], index);
  for (const auto& entry : missingPortions_) portions_.emplace(entry.first, entry.second);
  for (const auto& entry : head_)
    if (KeepHeadPortion(entry.second)) portions_.emplace(entry.first, entry.second);
}

// Decides which portions of the layer below stay visible beside the dynamic ones. Entries that
// dynamic disks use for their own structures are hidden, since the volumes already stand for that
// space.
bool LdmDriver::KeepHeadPortion(const Portion& portion) const {
  LdmLowerLayerVisitor v(portion);
  auto diskOf = [this](uint32_t rawPortion) { return computer_->FindDisk(GetDiskIdOfPortion(rawPortion)); };
  if (v.isMbr) {
    WiseObject<LdmDisk> disk = diskOf(v.mbr->GetLowerLayerId());
    // An MBR entry on a disk the computer does not know is kept, whereas a GPT entry on such a
    // disk is dropped below.
    return !disk || disk->kind == LdmDisk::kBasic;
  }
  if (v.isGpt) {
    WiseObject<LdmDisk> disk = diskOf(v.gptLocation->GetLowerLayerId());
    if (!disk) return false;
    if (disk->kind == LdmDisk::kBasic) return true;
    const std::set<Platform::DiskRange> extents = v.gptLocation->GetExtents();
    if (!extents.empty()) {
      const Platform::DiskRange& r = *extents.begin();
      const uint64_t first = r.GetBegin(), end = r.GetEnd();
      const uint64_t dbFirst = disk->databaseStart, dbEnd = disk->databaseStart + disk->databaseSize;
      // Both ranges are half-open, so touching is no overlap. With the database at [34, 2082), an
      // entry at [2048, 264192) is hidden and one that starts at 2082 is not. The lowest range of
      // the entry is the one checked.
      if (first < dbEnd && dbFirst < end) return false;
    }
    Common::Guid metadata;
    (void)Common::Guid::FromString(metadata, kLdmMetadataType);
    return !(v.gptLocation->GetTypeGuid() == metadata);
  }
  if (v.isRaw) {
    WiseObject<LdmDisk> disk = computer_->FindDisk(v.raw->GetDiskId().GetNumber());
    // By the order of the enum this takes in undetermined, uninitialised and basic disks. The raw
    // portion of any other disk is represented by volumes or a missing portion.
    return disk && disk->kind <= LdmDisk::kBasic;
  }
  if (v.isApple) {
    WiseObject<LdmDisk> disk = diskOf(v.apple->GetLowerLayerId());
    return disk && disk->kind == LdmDisk::kBasic;
  }
  if (v.isMd) return true;
  // This driver's own portions have just been rebuilt, so old ones coming in with the head layer
  // are dropped; those of another driver are kept.
  if (v.isLdm || v.isMissing) return portion.GetDriverId() != GetId().GetNumber();
  return true;
}

// Although const, this refills the member caches on each call. The returned pointer belongs to
// storeLocation_ and becomes invalid with the next call or with the driver.
const Driver::Location* LdmDriver::GetSchemeRecord() const {
  ldmRawPortions_.clear();
  metadataSectors_.clear();
  Driver::Location::DiskMap disks;
  // The dynamic computer's disks by id, listed once for all raw portions.
  const std::vector<WiseObject<LdmDisk>> known = computer_->GetDisks();
  // The lists point into known, which therefore has to stay unchanged while they are in use.
  std::map<uint32_t, std::vector<const WiseObject<LdmDisk>*>> byId;
  for (const WiseObject<LdmDisk>& disk : known) byId[disk->GetId().GetNumber()].push_back(&disk);
  const std::vector<const WiseObject<LdmDisk>*> none;
  for (const auto& entry : raw_) {
    const RawLocation* raw = RawOf(entry.second);
    if (!raw) continue;
    const auto listed = byId.find(raw->GetDiskId().GetNumber());
    for (const WiseObject<LdmDisk>* held : listed == byId.end() ? none : listed->second) {
      const WiseObject<LdmDisk>& disk = *held;
      // Stalled and corrupted disks count too, as they still carry database sectors; basic and
      // missing ones have none to report.
      if (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kStalled && disk->kind != LdmDisk::kCorrupted)
        continue;
      ldmRawPortions_.erase(entry.first);
      ldmRawPortions_.emplace(entry.first, entry.second);
      std::deque<uint64_t> sectors;
      disk->GetMetadataSectors(sectors);
      metadataSectors_[entry.first] = sectors;
      // The disk is entered by its id, with an empty handle.
      disks[raw->GetDiskId()] = WeakObject<DiskImpl>();
    }
  }
  storeLocation_.reset(new LdmDriverLocation(ldmRawPortions_, metadataSectors_, disks));
  return storeLocation_.get();
}

}  // namespace PS

// True when some id of a or b does not occur in c: {1, 2} and {} against {1} gives true because of
// 2. Two empty lists give false even when c is empty.
bool HasIdOutsideList(const std::list<InternalID>& a, const std::list<InternalID>& b, const std::list<InternalID>& c) {
  if (a.empty() && b.empty()) return false;
  const std::set<InternalID> held(c.begin(), c.end());
  for (const auto* list : {&a, &b})
    for (InternalID id : *list)
      if (!held.count(id)) return true;
  return false;
}

}  // namespace Fdisk
