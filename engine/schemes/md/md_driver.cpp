#include "engine/schemes/md/md_driver.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/schemes/seen_location.h"

namespace Fdisk {
namespace MD {
namespace {

constexpr uint32_t kMdPartitionType = 0xFD;

Common::Error NotImplemented(uint64_t tag) {
  return Common::Error(tag, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}

const PS::MbrLocation* MdPartition(const PS::Portion& portion) {
  const PS::MbrLocation* mbr = PS::Detail::SeenLocation<PS::MbrLocation>(portion);
  return mbr != nullptr && mbr->GetPartitionType() == kMdPartitionType ? mbr : nullptr;
}

// The md level doubles as the plex kind: 0 striped, 1 mirrored, 4 and 5
// parity; other levels make a volume without plex I/O.
uint32_t PlexTypeOfLevel(uint32_t level) { return level; }

}  // namespace

void MdTrace(const char* format, ...) {
  char text[1024] = {};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  text[sizeof text - 1] = '\0';
  Common::TraceA(1, kMdTraceComponent, 0, text);
}

void ProcessLayer(const PS::PortionMap& layer, ProcessStrategy& strategy) {
  CandidateMap candidates;
  for (const auto& entry : layer) {
    const PS::MbrLocation* mbr = MdPartition(entry.second);
    if (mbr == nullptr || candidates.count(entry.first) != 0) continue;
    MDDiskEntry candidate;
    candidate.tag = mbr->GetExtent().GetDisk();
    candidate.start = mbr->GetExtent().GetBegin();
    candidate.length = mbr->GetExtent().GetSize();
    candidate.disk = mbr->GetDisk();
    candidates.emplace(entry.first, candidate);
  }
  MDArraySet set;
  set.Collect(candidates);
  for (MDArray& array : set.GetArrays()) {
    strategy.BeginArray(array);
    for (auto it = array.MembersBegin(); it != array.MembersEnd(); ++it) strategy.AddMember(*it);
    strategy.EndArray(array);
  }
}

void StoreLayerBuilder::AddMember(const MDMember& member) {
  const auto found = layer_.find(member.GetPortionId());
  if (found != layer_.end()) members_.emplace(found->first, found->second);
  const uint64_t first = member.GetSuperblockSector();
  sectors_[member.GetPortionId()] = std::deque<uint64_t>{first, first + 1, first + 2, first + 3};
}

void HeadLayerBuilder::BeginArray(MDArray&) {
  members_.clear();
  devices_.clear();
}

void HeadLayerBuilder::AddMember(const MDMember& member) {
  const auto found = layer_.find(member.GetPortionId());
  if (found == layer_.end())
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kIdNotFound, Common::Msg(Fdisk::Messages::kIdNotFound));
  devices_[member.GetPortionId()] = member.GetEntry().disk;
  // Spares and faulty members hold no column of the array.
  if (!member.GetSuper().HasSlot()) return;
  const PS::MbrLocation* mbr = PS::Detail::SeenLocation<PS::MbrLocation>(found->second);
  PS::MDLocation::Member slot;
  slot.index = static_cast<int32_t>(member.GetRole());
  slot.number = member.GetPortionId();
  slot.start = mbr != nullptr ? mbr->GetExtent().GetBegin() : member.GetEntry().start;
  slot.size = mbr != nullptr ? mbr->GetExtent().GetSize() : member.GetEntry().length;
  slot.diskId = mbr != nullptr ? mbr->GetExtent().GetDisk() : member.GetEntry().tag;
  slot.offset = member.GetSuper().GetDataOffset();
  members_.push_back(slot);
}

void HeadLayerBuilder::EndArray(MDArray& array) {
  const uint64_t size = array.GetDataSize();
  // A level whose sectors have no place (size 0), or a chunk of 0, gives no
  // readable volume; its partitions stay hidden all the same.
  if (size == 0 || size == ~uint64_t(0)) {
    MdTrace("Device was not built level = %d, devices = %d", static_cast<int>(array.GetLevel()),
            static_cast<int>(members_.size()));
    return;
  }
  const Uuid uuid = array.GetUuid();
  std::unique_ptr<PS::MDLocation::MessageReceiver> receiver(new MDMessageReceiver());
  std::unique_ptr<PS::Location> location(new PS::MDLocation(
      array.GetRaidDisks(), size, Common::Guid::FromBytes(uuid.data()), PlexTypeOfLevel(array.GetLevel()), devices_,
      members_, array.GetChunkSectors(), array.GetSectorSize(), array.GetLayout(), std::move(receiver)));
  PS::Portion portion(driverId_, std::move(location), 0, PS::Portion::kViewFull);
  result_.emplace(portion.GetId().GetNumber(), portion);
  MdTrace("Device was built level = %d, devices = %d", static_cast<int>(array.GetLevel()),
          static_cast<int>(members_.size()));
}

namespace {

std::atomic<uint64_t> rebuiltComparisons{0};

// What an array's equality reads: the set of its members' places.
using MemberPlaces = std::set<std::tuple<uint64_t, uint64_t, uint32_t>>;

MemberPlaces PlacesOf(const PS::MDLocation& md) {
  MemberPlaces places;
  for (const PS::MDLocation::Member& member : md.GetMembers()) places.emplace(member.start, member.size, member.diskId);
  return places;
}

}  // namespace

uint64_t RebuiltArrayComparisons() noexcept { return rebuiltComparisons.load(std::memory_order_relaxed); }

std::vector<std::pair<uint32_t, uint32_t>> MatchRebuiltArrays(const PS::PortionMap& rebuilt,
                                                              const PS::PortionMap& previous, uint32_t driverId) {
  // The previous arrays by their members' places, each list in id order
  // and without the ids `rebuilt` uses; a list's head moves past the ids
  // taken, so each is passed once.
  struct Candidates {
    std::vector<std::pair<uint32_t, const PS::MDLocation*>> ids;
    std::vector<bool> taken;
    size_t next = 0;
  };
  std::map<MemberPlaces, Candidates> byPlaces;
  for (const auto& old : previous) {
    const PS::MDLocation* before = PS::Detail::SeenLocation<PS::MDLocation>(old.second);
    if (before == nullptr || rebuilt.count(old.first) != 0) continue;
    Candidates& candidates = byPlaces[PlacesOf(*before)];
    candidates.ids.emplace_back(old.first, before);
    candidates.taken.push_back(false);
  }
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  for (const auto& entry : rebuilt) {
    const PS::MDLocation* md = PS::Detail::SeenLocation<PS::MDLocation>(entry.second);
    if (md == nullptr || entry.second.GetDriverId() != driverId) continue;
    const auto hit = byPlaces.find(PlacesOf(*md));
    if (hit == byPlaces.end()) continue;
    Candidates& candidates = hit->second;
    for (size_t i = candidates.next; i < candidates.ids.size(); ++i) {
      if (candidates.taken[i]) continue;
      rebuiltComparisons.fetch_add(1, std::memory_order_relaxed);
      if (!(*candidates.ids[i].second == *md)) continue;
      moves.emplace_back(entry.first, candidates.ids[i].first);
      candidates.taken[i] = true;
      while (candidates.next < candidates.ids.size() && candidates.taken[candidates.next]) ++candidates.next;
      break;
    }
  }
  return moves;
}

PS::PortionMap BuildMdLayer(const PS::PortionMap& layer, uint32_t driverId) {
  HeadLayerBuilder builder(layer, driverId);
  ProcessLayer(layer, builder);
  return builder.GetResult();
}

void MDMessageReceiver::OnMessage(DM::Message* message) {
  last_.reset(message == nullptr ? nullptr : message->Clone());
}

PS::MDLocation::MessageReceiver* MDMessageReceiver::Clone() const {
  MDMessageReceiver* copy = new MDMessageReceiver();
  if (last_) copy->last_.reset(last_->Clone());
  return copy;
}

}  // namespace MD

namespace PS {

MDDriver::MDDriver(const MDDriver& other)
    : IdObject(other), PropertyObjectImpl(), Driver(other), portions_(other.portions_),
      store_(other.store_ ? new MD::StoreLayerBuilder(*other.store_) : nullptr) {}

MDDriver::~MDDriver() = default;

std::unique_ptr<Driver> MDDriver::Clone() const {
  std::unique_ptr<MDDriver> copy(new MDDriver(*this));
  copy->Driver::SetComputer(WeakObject<ComputerImpl>());
  return std::unique_ptr<Driver>(copy.release());
}

const PortionMap& MDDriver::ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool) {
  const int id = static_cast<int>(GetId().GetNumber());
  MD::MdTrace("Enter to process disks in MD Driver (id = %d)", id);
  // Each pass starts afresh; the arrays found again keep their portion ids.
  PortionMap previous;
  previous.swap(portions_);
  ScanLiveArrays(raw, candidates);
  const PortionMap layer = portions_;
  RebuildFromLayer(layer);
  // The moves are applied after the walk: erasing the portion the walk
  // stands on would leave it a dead iterator.
  const std::vector<std::pair<uint32_t, uint32_t>> moves =
      MD::MatchRebuiltArrays(portions_, previous, GetId().GetNumber());
  for (const auto& move : moves) {
    Portion kept(portions_.at(move.first));
    kept.SetId(InternalID(move.second));
    portions_.erase(move.first);
    portions_.emplace(move.second, kept);
  }
  MD::MdTrace("Exit from process disks in MD Driver (id = %d)", id);
  return portions_;
}

void MDDriver::ScanLiveArrays(const PortionMap&, const PortionMap& candidates) {
  // The platform reports no running arrays, so nothing is skipped.
  std::list<MD::LiveMdDevice> live;
  MD::CollectLiveArrays(live);
  for (const auto& entry : candidates) portions_.emplace(entry.first, entry.second);
}

void MDDriver::RebuildFromLayer(const PortionMap& layer) {
  std::unique_ptr<MD::StoreLayerBuilder> store(new MD::StoreLayerBuilder(layer));
  MD::ProcessLayer(layer, *store);
  store_ = std::move(store);
  portions_ = MD::BuildMdLayer(layer, GetId().GetNumber());
  for (const auto& entry : layer)
    if (MD::MdPartition(entry.second) == nullptr) portions_.emplace(entry.first, entry.second);
}

Common::Error MDDriver::CreateScheme(DirectorImpl&, const PortionMap&, const PortionMap&, const PortionMap&,
                                     NamedVars::VarContainer&) {
  return MD::NotImplemented(COMMON_LINE_TAG);
}

Common::Error MDDriver::RemoveScheme(DirectorImpl&, const PortionMap&, const PortionMap&, const PortionMap&,
                                     NamedVars::VarContainer&) {
  return MD::NotImplemented(COMMON_LINE_TAG);
}

PortionResult MDDriver::Create(NamedVars::VarContainer&) {
  return PortionResult{MD::NotImplemented(COMMON_LINE_TAG), Portion(1u)};
}

DeleteResult MDDriver::Delete(NamedVars::VarContainer&) {
  DeleteResult result;
  result.error = MD::NotImplemented(COMMON_LINE_TAG);
  return result;
}

Common::Error MDDriver::Change(DirectorImpl&, NamedVars::VarContainer&) { return MD::NotImplemented(COMMON_LINE_TAG); }

Common::Error MDDriver::ConvertPortion(DirectorImpl&, NamedVars::VarContainer&) {
  return MD::NotImplemented(COMMON_LINE_TAG);
}

Common::Error MDDriver::Store() { return MD::NotImplemented(COMMON_LINE_TAG); }

}  // namespace PS
}  // namespace Fdisk
