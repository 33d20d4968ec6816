// The foreign platform computer: platform disks built from its reader's
// descriptions.
#include "engine/platform/foreign_computer.h"

#include <list>

#include "common/line_tag.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/model/mount_point_manager.h"
#include "engine/platform/disk_properties.h"

namespace Fdisk {
namespace Platform {
namespace {

// A described disk: its device is the one the description supplied.
class ForeignDiskImpl : public Disk {
 public:
  // Computed values go in first and described ones after them, so the later Set decides. A missing
  // required property throws out of this constructor, and BuildDisks turns that into its returned
  // error.
  explicit ForeignDiskImpl(const ForeignDisk& description) : device_(description.GetSimpleDisk()) {
    // Each call makes a new bag, so one is fetched here and used for the lookups below.
    const NamedVars::VarContainer given = description.GetProperties();
    NamedVars::VarContainer& bag = GetProperties();
    const uint64_t last = device_ ? device_->GetMaxAbsSector() : 0;
    (void)bag.Set(DiskKeys::kSectorSize, device_ ? device_->GetSectorSize() : 0u);
    (void)bag.Set(DiskKeys::kSize, last + 1);
    (void)bag.Set(DiskKeys::kAdvancedLocus, GeometryOf(last));
    // The describer's own geometry wins over the computed one.
    if (given.Has(DiskKeys::kAdvancedLocus)) (void)bag.Set(DiskKeys::kAdvancedLocus, given.Get(DiskKeys::kAdvancedLocus));
    Copy(bag, given, DiskKeys::kBiosNumber);
    Copy(bag, given, DiskKeys::kHDInterfaceType);
    Copy(bag, given, DiskKeys::kHDInterfaceHost);
    Copy(bag, given, DiskKeys::kHDInterfaceBus);
    Copy(bag, given, DiskKeys::kHDInterfaceTarget);
    Copy(bag, given, DiskKeys::kModel);
    // Required like the others, though BuildDisks then replaces it with the number it keeps for
    // the description's id.
    Copy(bag, given, DiskKeys::kDiskOrderNumber);
    // Optional: the image a described disk is served from, where it has one.
    if (given.Has(DiskKeys::kPhysicalName)) (void)bag.Set(DiskKeys::kPhysicalName, given.Get(DiskKeys::kPhysicalName));
  }

  // The disk keeps the device alive through device_; callers get a weak reference and must lock it
  // before use.
  WeakObject<SimpleDisk> GetSimpleDisk() override { return WeakObject<SimpleDisk>(device_); }
  Common::Error BeginUse() override { return Common::Error(); }
  Common::Error EndUse() override { return Common::Error(); }

 private:
  AdvancedLocus GeometryOf(uint64_t last) const {
    const Locus* locus = device_ ? device_->GetMaxLocus() : nullptr;
    const uint8_t sectors = locus == nullptr ? 0 : locus->sector;
    const uint8_t maxHead = locus == nullptr ? 0 : locus->head;
    // A cylinder has (maxHead + 1) * sectors sectors. With maxHead 254 and 63 sectors that is
    // 16065, so last sector 16064 gives cylinder 0 and 16065 gives cylinder 1. Without a sector
    // count the result is 0, which avoids a division by zero.
    const uint64_t cylinder = sectors == 0 ? 0 : last / (static_cast<uint64_t>(maxHead) + 1) / sectors;
    return AdvancedLocus{sectors, maxHead, cylinder, last};
  }
  // Every one of these must be described: a missing one is 0x101C03.
  template <class T>
  static void Copy(NamedVars::VarContainer& bag, const NamedVars::VarContainer& given, const NamedVars::VarKey<T>& key) {
    (void)bag.Set(key, given.GetRequired(key, COMMON_LINE_TAG));
  }

  WiseObject<SimpleDisk> device_;
};

// A foreign computer has no volumes, so its virtual stages get none either.
class ForeignVirtualVolumeCreator final : public VirtualVolumeCreator {
 public:
  WiseObject<Volume> Create(const std::set<DiskRange>&, const WeakObject<SimpleDisk>&) override {
    return WiseObject<Volume>();
  }
  WiseObject<Volume> CreateCopy(const Volume&) override { return WiseObject<Volume>(); }
  WiseObject<Volume> CreateFollower(const WiseObject<Volume>&) override { return WiseObject<Volume>(); }
};

}  // namespace

ForeignComputer::ForeignComputer(const std::shared_ptr<ForeignComputerReader>& reader)
    : reader_(reader), mountPoints_(new MountPointManager()) {
  if (reader_) reader_->AddObserver(this);
}

ForeignComputer::~ForeignComputer() {
  // The reader was given a plain pointer and is shared, so it may outlive this computer; still
  // registered, it could call a destroyed observer.
  if (reader_) reader_->RemoveObserver(this);
}

std::u16string ForeignComputer::GetName() const { return reader_ ? Common::ToUtf16(reader_->GetId()) : std::u16string(); }

WiseObject<VirtualVolumeCreator> ForeignComputer::CreateVirtualVolumeCreator() {
  return WiseObject<VirtualVolumeCreator>(new ForeignVirtualVolumeCreator());
}

// Passes the notice on; the new disk list comes from BuildDisks, once the owner refreshes.
void ForeignComputer::OnReaderChanged(ForeignComputerReader&) { NotifyDisksChanged(); }

// Ids a and b get 0 and 1. If a vanishes, a new id c gets 2, and a gets 0 again when it returns.
// Equal ids in one list share a number.
uint32_t ForeignComputer::OrderNumberOf(const std::string& id) {
  const auto known = numbers_.find(id);
  if (known != numbers_.end()) return known->second;
  numbers_.emplace(id, nextNumber_);
  return nextNumber_++;
}

Common::Error ForeignComputer::BuildDisks() {
  DiskList& disks = GetDiskList();
  disks.clear();
  if (!reader_) return Common::Error();
  const std::list<WiseObject<ForeignDisk>> described = reader_->ReadDisks();
  try {
    for (const WiseObject<ForeignDisk>& description : described) {
      if (!description) continue;
      const uint32_t number = OrderNumberOf(description->GetId());
      // The number is taken before the disk is built, so a description that fails here keeps it
      // for the next build.
      WiseObject<Disk> disk(new ForeignDiskImpl(*description));
      (void)disk->GetProperties().Set(DiskKeys::kDiskOrderNumber, number);
      // Added only once its properties are complete, so a failed description leaves no partial
      // disk in the list.
      disks.push_back(disk);
    }
  } catch (const Error& error) {
    return error;
  }
  return Common::Error();
}

}  // namespace Platform
}  // namespace Fdisk
