#include "engine/schemes/ps_raw_driver.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/disk.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr uint32_t kInvalidPointerMessage = 2419;

const NamedVars::VarKey<Type>& kPSTypeVar = EngineKeys::PSType;

Common::Error MakeError(uint64_t tag, uint32_t code, uint32_t message) {
  return Common::Error(tag, code, Common::Msg(message));
}

Common::Error NotImplemented(uint64_t tag) {
  return MakeError(tag, Fdisk::Codes::kNotImplemented, Fdisk::Messages::kNotImplemented);
}

// The portion's raw location, seen through decorations; null when it has
// none.
RawLocation* FindRaw(Portion& portion) {
  Detector::DeepPsLocation<RawLocation> detector;
  portion.AcceptLocation(detector);
  return detector.Get();
}

// A new raw portion of driver `driverId` over the disk; its id is drawn
// here. The scheme kind the probe found goes to `kind`.
Portion BuildRawPortion(uint32_t driverId, const WeakObject<DiskImpl>& disk, Type& kind) {
  std::unique_ptr<RawLocation> raw(new RawLocation(disk));
  kind = raw->GetSchemeType();
  RawLocation& location = *raw;
  const Portion plain(driverId, std::move(raw), 0, Portion::kViewFull);
  if (!plain.GetDisk().Lock())
    Error::Throw(MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, SectorIo::Messages::kDiskNotFound));
  const WeakObject<SimpleDisk> device = location.GetDisk();
  if (!device.Lock())
    Error::Throw(MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, SectorIo::Messages::kDiskNotFound));
  // The drivers above stage their pending sectors in the decorated device.
  std::unique_ptr<SimpleDiskDecorated> decorated(new SimpleDiskDecorated(device));
  std::unique_ptr<Portion::Location> wrapped(new LocationDecorated(location, decorated));
  Portion portion(driverId, std::move(wrapped), static_cast<uint8_t>(plain.GetFlag()), plain.GetViewMode());
  portion.SetId(plain.GetId());
  return portion;
}

}  // namespace

RawDriver::RawDriver(uint32_t) {}

RawDriver::RawDriver(const RawDriver& other)
    : IdObject(other), PropertyObjectImpl(), Driver(other), portions_(other.portions_), withheld_(other.withheld_) {}

RawDriver::~RawDriver() = default;

std::unique_ptr<Driver> RawDriver::Clone() const {
  std::unique_ptr<RawDriver> copy(new RawDriver(*this));
  copy->Driver::SetComputer(WeakObject<ComputerImpl>());
  return std::unique_ptr<Driver>(copy.release());
}

const PortionMap& RawDriver::ProcessDisks(const PortionMap&, const PortionMap&, bool) {
  Error::Throw(NotImplemented(COMMON_LINE_TAG));
}

Common::Error RawDriver::ProcessComputerDisks(const ComputerDiskMap& disks, bool reread) {
  try {
    // Each disk's first held portion, and where the first portion without
    // a raw place stands: one walk of the held portions for all disks. A
    // disk whose portion lies past such a one (or that has none) is refused,
    // as a walk per disk would have met it first.
    std::map<InternalID, std::pair<size_t, PortionMap::value_type*>> heldByDisk;
    size_t firstInvalid = portions_.size();
    size_t position = 0;
    for (auto& held : portions_) {
      RawLocation* raw = FindRaw(held.second);
      if (raw == nullptr) {
        firstInvalid = std::min(firstInvalid, position);
      } else {
        heldByDisk.emplace(raw->GetDiskId(), std::make_pair(position, &held));
      }
      ++position;
    }
    PortionMap fresh;
    for (const auto& entry : disks) {
      const WiseObject<DiskImpl> disk = entry.second.Lock();
      if (!disk) return MakeError(COMMON_LINE_TAG, Fdisk::Codes::kWeakPtrExpired, Fdisk::Messages::kWeakPtrExpired);

      const auto held = heldByDisk.find(entry.first);
      const size_t place = held == heldByDisk.end() ? portions_.size() : held->second.first;
      if (firstInvalid < place) return MakeError(COMMON_LINE_TAG, kInvalidPointer, kInvalidPointerMessage);
      if (held != heldByDisk.end()) {
        PortionMap::value_type& kept = *held->second.second;
        if (reread) FindRaw(kept.second)->Probe();
        fresh.emplace(kept.first, kept.second);
        continue;
      }

      Type kind = Type::kNone;
      Portion portion = BuildRawPortion(GetId().GetNumber(), entry.second, kind);
      const Common::Error stored = disk->GetProperties().Set(kPSTypeVar, kind);
      if (stored.Failed()) return stored;
      const uint32_t id = portion.GetId().GetNumber();
      fresh.emplace(id, std::move(portion));
    }
    portions_.swap(fresh);
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  }
}

Driver::DiskIdentifierMap RawDriver::GetDiskIdentifiers(const std::list<uint32_t>& disks) const {
  DiskIdentifierMap table;
  for (const auto& held : portions_) {
    const RawLocation* raw = FindRawLocation(held.second.GetLocation());
    if (raw == nullptr) continue;
    const uint32_t disk = raw->GetDiskId().GetNumber();
    table.emplace(disk, withheld_.count(disk) != 0 ? std::string() : raw->GetIdentifier());
  }
  DiskIdentifierMap result;
  for (uint32_t disk : disks) {
    const auto found = table.find(disk);
    if (found == table.end())
      Error::Throw(MakeError(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, Fdisk::Messages::kInvalidParameter));
    result.insert(*found);
  }
  return result;
}

Common::Error RawDriver::RenewDiskIdentifiers(const std::set<uint32_t>& disks) {
  withheld_.insert(disks.begin(), disks.end());
  return Common::NoError;
}

void RawDriver::SetSchemeType(uint32_t portion, Type type) {
  const auto found = portions_.find(portion);
  RawLocation* raw = found != portions_.end() ? FindRaw(found->second) : nullptr;
  if (raw == nullptr)
    Error::Throw(MakeError(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Fdisk::Messages::kInternalError));
  raw->SetSchemeType(type);
}

Common::Error RawDriver::CreateScheme(DirectorImpl&, const PortionMap&, const PortionMap&, const PortionMap&,
                                      NamedVars::VarContainer&) {
  return NotImplemented(COMMON_LINE_TAG);
}

Common::Error RawDriver::RemoveScheme(DirectorImpl&, const PortionMap&, const PortionMap&, const PortionMap&,
                                      NamedVars::VarContainer&) {
  return NotImplemented(COMMON_LINE_TAG);
}

PortionResult RawDriver::Create(NamedVars::VarContainer&) {
  return PortionResult{NotImplemented(COMMON_LINE_TAG), Portion(1u)};
}

DeleteResult RawDriver::Delete(NamedVars::VarContainer&) {
  DeleteResult result;
  result.error = NotImplemented(COMMON_LINE_TAG);
  return result;
}

Common::Error RawDriver::ConvertPortion(DirectorImpl&, NamedVars::VarContainer&) { return NotImplemented(COMMON_LINE_TAG); }

Common::Error RawDriver::Change(DirectorImpl&, NamedVars::VarContainer&) { return Common::NoError; }

Common::Error RawDriver::Store() { return Common::NoError; }

std::list<Type> MakeSchemeStackRaw() { return {Type::kRaw}; }

std::list<Type> MakeSchemeStackMbr() { return {Type::kMbr, Type::kRaw}; }

std::list<Type> MakeSchemeStackGptOnMbr() { return {Type::kGpt, Type::kMbr, Type::kRaw}; }

}  // namespace PS
}  // namespace Fdisk
