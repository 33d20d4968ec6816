// The md-array location and the volume I/O it assembles.
#include <algorithm>
#include <tuple>
#include <vector>

#include "common/line_tag.h"
#include "engine/platform/compound_disk.h"
#include "engine/schemes/detail/ps_location_errors.h"
#include "engine/schemes/detail/ps_location_kind.h"
#include "engine/schemes/dm/device_mapper.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

// Forwards the volume's messages to the md driver's receiver. Owned by the
// location and its clones together, as the receiver it calls is.
class MDLocation::Observer final : public DM::MethodObserver<MessageReceiver, DM::Message*> {
 public:
  explicit Observer(MessageReceiver* receiver)
      : DM::MethodObserver<MessageReceiver, DM::Message*>(receiver, &MessageReceiver::OnMessage) {}
};

namespace {

const NamedVars::VarKey<DM::PlexType> kPlexTypeName("PlexTypeName");
const NamedVars::VarKey<uint32_t> kChunkSize("ChunkSize");
const NamedVars::VarKey<DM::LayoutType> kLayoutName("LayoutName");

DM::LayoutType LayoutTypeOf(uint32_t code) {
  switch (code) {
    case 1: return static_cast<DM::LayoutType>(2);
    case 2: return static_cast<DM::LayoutType>(1);
    default: return static_cast<DM::LayoutType>(code);
  }
}

void CheckMember(const MDLocation::MemberDevices& devices, const MDLocation::Member& member) {
  if (devices.find(member.number) == devices.end()) Detail::ThrowIdNotFound(COMMON_LINE_TAG);
}

// The disk id of a column whose member is absent: no member device has it.
constexpr uint32_t kAbsentDisk = ~uint32_t(0);

// The sub-disk runs from the data offset to the member's end.
uint64_t DataLength(const MDLocation::Member& member) {
  return member.offset < member.size ? member.size - member.offset : 0;
}

}  // namespace

MDLocation::MDLocation(uint32_t columns, uint64_t size, const Common::Guid& uuid, uint32_t plexType,
                       const MemberDevices& memberDevices, const std::vector<Member>& members, uint32_t chunkSize,
                       uint32_t sectorSize, uint32_t layoutCode, std::unique_ptr<MessageReceiver> receiver)
    : members_(members), columns_(columns), size_(size), sectorSize_(sectorSize), uuid_(uuid),
      plexType_(plexType), layoutCode_(layoutCode), level_(plexType), memberDevices_(memberDevices),
      locus_{0, 0, 0} {
  receiver_ = WiseObject<MessageReceiver>(receiver.release());
  // The last sector would be size - 1: an empty array has none.
  if (size == 0) Detail::ThrowInvalidParameter(COMMON_LINE_TAG);

  parameters_.Set(kPlexTypeName, static_cast<DM::PlexType>(plexType));
  parameters_.Set(kChunkSize, chunkSize);
  parameters_.Set(kLayoutName, LayoutTypeOf(layoutCode));

  std::unique_ptr<DM::DeviceMapper> volume;
  DM::DeviceMapper::Create(parameters_, memberDevices_, volume);
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.index < b.index; });

  if (plexType != 1) {
    const uint32_t plex = volume->AddPlex(parameters_);
    auto addSubDisk = [&](const Member& member) {
      CheckMember(memberDevices_, member);
      volume->BuildSubDisk(plex, static_cast<uint32_t>(member.index), member.offset, DataLength(member),
                           member.number, true);
    };
    // A column whose member is absent keeps its place, built failed: the
    // others keep their positions in every stripe, reads of it are rebuilt
    // from parity and writes leave it out.
    uint64_t columnLength = 0;
    for (const Member& member : members_) columnLength = std::max(columnLength, DataLength(member));
    std::vector<Member>::const_iterator rest = members_.begin();
    for (uint32_t column = 0; column < columns; ++column) {
      const auto found = std::find_if(members_.cbegin(), members_.cend(), [column](const Member& member) {
        return member.index == static_cast<int64_t>(column);
      });
      if (found == members_.cend()) {
        if (columnLength != 0) volume->BuildSubDisk(plex, column, 0, columnLength, kAbsentDisk, false);
        continue;
      }
      addSubDisk(*found);
      rest = found + 1;
    }
    for (; rest != members_.cend(); ++rest) addSubDisk(*rest);
  } else {
    for (const Member& member : members_) {
      const uint32_t plex = volume->AddPlex(parameters_);
      CheckMember(memberDevices_, member);
      // Every copy is usable: a mirror whose first member failed still
      // reads, and writes reach every copy.
      volume->BuildSubDisk(plex, 0, member.offset, DataLength(member), member.number, true);
    }
  }

  observer_ = WiseObject<Observer>(new Observer(receiver_.get()));
  volume->AddObserver(WeakObject<DM::MessageObserver>(WiseObject<DM::MessageObserver>(observer_)));

  locus_ = Locus{4, 2, (size >> 3) - 1};
  device_ = WiseObject<CompoundDisk>(new CompoundDisk(volume, size - 1, sectorSize, locus_));
}

MDLocation::MDLocation(const Common::Guid& uuid, uint32_t level, const std::vector<Member>& members)
    : members_(members), columns_(0), size_(0), sectorSize_(0), uuid_(uuid), plexType_(0), layoutCode_(0),
      level_(level), locus_{0, 0, 0} {}

MDLocation::MDLocation(const MDLocation& other)
    : Location(other), members_(other.members_), columns_(other.columns_), size_(other.size_),
      sectorSize_(other.sectorSize_), uuid_(other.uuid_), plexType_(other.plexType_),
      layoutCode_(other.layoutCode_), level_(other.level_), parameters_(other.parameters_),
      device_(other.device_), receiver_(other.receiver_), observer_(other.observer_),
      memberDevices_(other.memberDevices_), locus_(other.locus_) {}

MDLocation::~MDLocation() {
  // The device (and with it the volume) goes before the observer it holds
  // weakly and the receiver the observer calls.
  device_.reset();
  observer_.reset();
  receiver_.reset();
}

std::unique_ptr<Location> MDLocation::Clone() const { return std::unique_ptr<Location>(new MDLocation(*this)); }

WeakObject<SimpleDisk> MDLocation::GetDisk() const { return WeakObject<SimpleDisk>(device_); }

namespace {

using MemberPlace = std::tuple<uint64_t, uint64_t, uint32_t>;

// The places (start, size, disk) of the members, sorted and without
// repeats: two arrays are equal when each place of one is a place of the
// other.
std::vector<MemberPlace> SortedPlaces(const std::vector<MDLocation::Member>& members) {
  std::vector<MemberPlace> places;
  places.reserve(members.size());
  for (const MDLocation::Member& member : members) places.emplace_back(member.start, member.size, member.diskId);
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

}  // namespace

bool MDLocation::operator==(const Location& other) const {
  const MDLocation* md = Detail::AsKind<MDLocation>(other);
  if (md == nullptr) return false;
  return SortedPlaces(members_) == SortedPlaces(md->members_);
}

uint64_t MDLocation::GetRelativeStart() const { Detail::ThrowNotImplemented(COMMON_LINE_TAG); }

std::set<Platform::DiskRange> MDLocation::GetExtents() const {
  std::set<Platform::DiskRange> ranges;
  for (const Member& member : members_)
    ranges.insert(Platform::DiskRange(member.diskId, member.start, member.size, sectorSize_, 0));
  return ranges;
}

}  // namespace PS
}  // namespace Fdisk
