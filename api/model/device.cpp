#include "api/model/device.h"

#include <algorithm>
#include <map>
#include <utility>

#include "api/commandbase/simple_disk.h"
#include "api/model/computer.h"
#include "api/model/mount_providers.h"
#include "api/view/api_error.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/device.h"

namespace Zoapi {
namespace {

namespace Keys = Fdisk::DiskKeys;

void LogDefault(const char* prefix, const Symbol& symbol, const char* suffix) {
  DebugLogLine line;
  line << prefix << symbol << suffix;
}

// The value, or the fallback with its debug line on any failure to read.
template <class T>
T ReadLogged(const Fdisk::NamedVars::VarContainer& bag, const Fdisk::NamedVars::VarKey<T>& key,
             const T& fallback, const Symbol& symbol, const char* prefix, const char* suffix) {
  // Absent is the common case (an image has no BIOS number): answered
  // without the throw the bag's read would make.
  if (!bag.Has(key)) {
    LogDefault(prefix, symbol, suffix);
    return fallback;
  }
  try {
    return bag.Get(key);
  } catch (...) {
    LogDefault(prefix, symbol, suffix);
    return fallback;
  }
}

constexpr const char* kUsedZero = ". Used default value = 0.";
constexpr const char* kUsedEmpty = ". Used empty default value";

}  // namespace

Enumerator<boost::shared_ptr<const DiskSpace>> Device::GetDiskSpaces() const {
  const boost::shared_ptr<Computer> computer = GetOwner();
  if (!computer) return Enumerator<boost::shared_ptr<const DiskSpace>>();
  const Computer& owner = *computer;
  return OrvCommon::MakeFilterEnumerator(owner.GetDiskSpaces(), Functors::IsLocatedOnDevice(GetSymbol()));
}

FixedDisk::FixedDisk(Symbol symbol, const boost::shared_ptr<DiskSimpleDiskProvider>& provider,
                     Fdisk::NamedVars::VarContainer properties, const SchemeNameList& schemeNames)
    : holder_(new Holder{symbol, provider, std::move(properties), schemeNames}) {}

uint64_t FixedDisk::GetSize() const { return GetAdvancedLocus().lastSector + 1; }

uint64_t FixedDisk::GetSectorSize() const {
  return ReadLogged<uint32_t>(holder_->properties, Keys::kSectorSize, 512, holder_->symbol,
                              "SectorSize is absent for FixedDisk with Symbol = ", ". Used default value = 512.");
}

bool FixedDisk::IsRemovable() const {
  if (!holder_->properties.Has(Keys::kDiskRemovableMedia)) return false;
  return holder_->properties.Get(Keys::kDiskRemovableMedia);
}

void FixedDisk::Accept(Visitor& visitor) { visitor.Visit(boost::static_pointer_cast<FixedDisk>(shared_from_this())); }

void FixedDisk::Accept(ConstVisitor& visitor) const {
  visitor.Visit(boost::static_pointer_cast<const FixedDisk>(shared_from_this()));
}

bool FixedDisk::HasSignature() const {
  try {
    return !holder_->properties.Get(Keys::kSignature).empty();
  } catch (...) {
    return false;
  }
}

Fdisk::AdvancedLocus FixedDisk::GetAdvancedLocus() const {
  return ReadLogged<Fdisk::AdvancedLocus>(holder_->properties, Keys::kAdvancedLocus, Fdisk::AdvancedLocus{0, 0, 0, 0},
                                          holder_->symbol, "AdvancedLocus is absent for FixedDisk with Symbol = ",
                                          kUsedZero);
}

HDInterfaceParams FixedDisk::GetHDInterface() const {
  try {
    HDInterfaceParams params;
    params.type = holder_->properties.Get(Keys::kHDInterfaceType);
    params.target = holder_->properties.Get(Keys::kHDInterfaceTarget);
    params.host = holder_->properties.Get(Keys::kHDInterfaceHost);
    params.bus = holder_->properties.Get(Keys::kHDInterfaceBus);
    return params;
  } catch (...) {
    LogDefault("HDInterface parameters is absent for FixedDisk with Symbol = ", holder_->symbol, kUsedZero);
    return HDInterfaceParams{static_cast<Fdisk::HDInterfaceType>(0), 0, 0, 0};
  }
}

uint32_t FixedDisk::GetNTSerialNumber() const {
  const std::string signature =
      ReadLogged<std::string>(holder_->properties, Keys::kSignature, std::string(), holder_->symbol,
                              "NTSerialNumber is absent for FixedDisk with Symbol = ", kUsedZero);
  return Fdisk::ParseDecimal(signature);
}

std::u16string FixedDisk::GetPhysicalName() const {
  return ReadLogged<std::u16string>(holder_->properties, Keys::kPhysicalName, std::u16string(), holder_->symbol,
                                    "PhisicalName is absent for FixedDisk with Symbol = ", kUsedEmpty);
}

std::string FixedDisk::GetModelName() const {
  return ReadLogged<std::string>(holder_->properties, Keys::kModel, std::string(), holder_->symbol,
                                 "ModelName is absent for FixedDisk with Symbol = ", kUsedEmpty);
}

int32_t FixedDisk::GetBiosNumber() const {
  return ReadLogged<int32_t>(holder_->properties, Keys::kBiosNumber, 0, holder_->symbol,
                             "BiosNumber is absent for FixedDisk with Symbol = ", kUsedZero);
}

uint64_t FixedDisk::GetDiskOrderNumber() const {
  return ReadLogged<uint32_t>(holder_->properties, Keys::kDiskOrderNumber, 0, holder_->symbol,
                              "DiskOrderNumber is absent for FixedDisk with Symbol = ", kUsedZero);
}

bool FixedDisk::IsOffline() const {
  return ReadLogged<bool>(holder_->properties, Keys::kDiskOffline, false, holder_->symbol,
                          "Disk type (online/offline) is absent for FixedDisk with Symbol = ",
                          ". Used default value = false.");
}

boost::shared_ptr<SimpleDisk> FixedDisk::GetSimpleDisk(uint32_t mode) {
  if (!holder_->provider) throw Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  return holder_->provider->GetSimpleDisk(mode);
}

MissingDisk::MissingDisk(Symbol symbol, const char* schemeName) : holder_(new Holder{symbol, schemeName, false, 0}) {}

uint64_t MissingDisk::GetSize() const {
  if (holder_->sizeKnown) return holder_->size;
  const boost::shared_ptr<const Computer> computer = GetOwner();
  if (computer) {
    // One walk of the computer's pieces answers every missing disk of it.
    std::map<Symbol, uint64_t> ends;
    for (auto groups = computer->GetDiskGroups(); groups.IsValid(); groups.Next()) {
      const boost::shared_ptr<const DiskGroup> group = groups.Current();
      for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
        const boost::shared_ptr<const DiskSpace> space = spaces.Current();
        for (auto pieces = space->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
          const boost::shared_ptr<const DeviceSpace> piece = pieces.Current();
          uint64_t& end = ends[piece->GetSymbol()];
          end = std::max(end, piece->GetStart() + piece->GetSize());
        }
      }
    }
    const auto endOf = [&ends](const Holder& holder) {
      const auto found = ends.find(holder.symbol);
      return found == ends.end() ? uint64_t{0} : found->second;
    };
    for (auto disks = computer->GetDisks(); disks.IsValid(); disks.Next()) {
      const boost::shared_ptr<const MissingDisk> missing = boost::dynamic_pointer_cast<const MissingDisk>(disks.Current());
      if (!missing || missing->holder_->sizeKnown) continue;
      missing->holder_->size = endOf(*missing->holder_);
      missing->holder_->sizeKnown = true;
    }
    if (!holder_->sizeKnown) holder_->size = endOf(*holder_);
  } else {
    holder_->size = 0;
  }
  holder_->sizeKnown = true;
  return holder_->size;
}

void MissingDisk::Accept(Visitor& visitor) {
  visitor.Visit(boost::static_pointer_cast<MissingDisk>(shared_from_this()));
}

void MissingDisk::Accept(ConstVisitor& visitor) const {
  visitor.Visit(boost::static_pointer_cast<const MissingDisk>(shared_from_this()));
}

RaidDevice::RaidDevice(Symbol symbol) : holder_(new Holder{symbol}) {}

void RaidDevice::Accept(Visitor& visitor) { visitor.Visit(boost::static_pointer_cast<RaidDevice>(shared_from_this())); }

void RaidDevice::Accept(ConstVisitor& visitor) const {
  visitor.Visit(boost::static_pointer_cast<const RaidDevice>(shared_from_this()));
}

DeviceSpace::DeviceSpace(Symbol device, uint64_t start, uint64_t size, const SchemeNameList& schemeNames,
                         uint32_t plexIndex, uint32_t inPlexIndex, uint64_t volumeOffset)
    : holder_(boost::make_shared<Holder>(
          Holder{device, start, size, schemeNames, plexIndex, inPlexIndex, volumeOffset, {}})) {}

bool Functors::IsLocatedOnDevice::operator()(const boost::shared_ptr<const DiskSpace>& space) const {
  const Symbol device = device_;
  const Enumerator<boost::shared_ptr<const DeviceSpace>> onDevice = OrvCommon::MakeFilterEnumerator(
      space->GetDeviceSpaces(),
      [device](const boost::shared_ptr<const DeviceSpace>& piece) { return piece->GetSymbol() == device; });
  return onDevice.IsValid();
}

boost::shared_ptr<SimpleDisk> DiskSimpleDiskProvider::GetSimpleDisk(uint32_t mode) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk =
      device_->GetSimpleDisk(static_cast<Fdisk::IOAccessMode::ID>(mode));
  if (!disk) return boost::shared_ptr<SimpleDisk>();
  return boost::shared_ptr<SimpleDisk>(new SimpleDisk(disk));
}

}  // namespace Zoapi
