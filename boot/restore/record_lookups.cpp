#include "boot/restore/record_lookups.h"

#include <algorithm>

namespace qir {

namespace {

std::string LookupKeyOfGuid(const Guid& guid) {
  uint8_t bytes[16];
  guid.ToBytes(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

RecordLookups::RecordLookups(const boot_restore_impl& restorer, const DiskScope& scope,
                             boost::shared_ptr<partition_info> windowsPartition,
                             boost::shared_ptr<disk_info> windowsDisk, bool sameIdentity)
    : restorer_(restorer),
      windowsPartition_(std::move(windowsPartition)),
      windowsDisk_(std::move(windowsDisk)),
      sameIdentity_(sameIdentity) {
  const boost::shared_ptr<disk_iterator> disks =
      scope.computer ? scope.computer->get_disks_filtered(scope.filter) : boost::shared_ptr<disk_iterator>();
  const Guid none;
  size_t position = 0;
  for (; disks && disks->is_valid(); disks->next()) {
    const boost::shared_ptr<disk_info> disk = disks->get();
    if (!disk) continue;
    disks_.push_back(DiskEntry{disk, {}});
    DiskEntry& entry = disks_.back();
    // The first disk of a signature is the one a record names, even when
    // it has no partition at the record's start.
    diskBySignature_.emplace(disk->get_nt_signature(), disks_.size() - 1);
    const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
    for (; partitions && partitions->is_valid(); partitions->next()) {
      const boost::shared_ptr<partition_info> partition = partitions->get();
      if (!partition) continue;
      positions_.emplace(partition.get(), position++);
      entry.byStart.emplace(partition->get_start(), partition);
      const Guid guid = partition->get_partition_guid();
      if (guid != none) byGuid_.emplace(LookupKeyOfGuid(guid), partition);
    }
  }
}

boost::shared_ptr<disk_info> RecordLookups::DiskBySignature(uint32_t signature) const {
  const auto found = diskBySignature_.find(signature);
  return found == diskBySignature_.end() ? boost::shared_ptr<disk_info>() : disks_[found->second].disk;
}

boost::shared_ptr<partition_info> RecordLookups::PartitionAt(uint32_t signature, uint64_t start) const {
  const auto disk = diskBySignature_.find(signature);
  if (disk == diskBySignature_.end()) return boost::shared_ptr<partition_info>();
  const auto& byStart = disks_[disk->second].byStart;
  const auto found = byStart.find(start);
  return found == byStart.end() ? boost::shared_ptr<partition_info>() : found->second;
}

boost::shared_ptr<partition_info> RecordLookups::PartitionByGuid(const Guid& guid) const {
  if (guid == Guid()) return boost::shared_ptr<partition_info>();
  const auto found = byGuid_.find(LookupKeyOfGuid(guid));
  return found == byGuid_.end() ? boost::shared_ptr<partition_info>() : found->second;
}

void RecordLookups::KeyedPlaces::Add(const partition_identifier& id, size_t place) {
  std::string key;
  if (id.lookup_key(key))
    byKey[key].push_back(place);
  else
    unkeyed.push_back(place);
}

std::vector<size_t> RecordLookups::KeyedPlaces::Matches(
    const partition_identifier& id, const std::vector<boost::shared_ptr<partition_identifier>>& ids,
    bool idAsks) const {
  auto equal = [&](size_t place) { return idAsks ? id.equals(*ids[place]) : ids[place]->equals(id); };
  std::vector<size_t> found;
  std::string key;
  if (!id.lookup_key(key)) {
    // A kind without a key may equal any other: every place is asked.
    for (size_t place = 0; place < ids.size(); ++place)
      if (ids[place] && equal(place)) found.push_back(place);
    return found;
  }
  const auto keyed = byKey.find(key);
  if (keyed != byKey.end()) found = keyed->second;
  bool added = false;
  for (const size_t place : unkeyed)
    if (equal(place)) {
      found.push_back(place);
      added = true;
    }
  if (added) std::sort(found.begin(), found.end());
  return found;
}

void RecordLookups::IndexCurrentLayout() {
  if (currentIndexed_) return;
  currentIndexed_ = true;
  const WorkspacePtr& layout = restorer_.CurrentLayout();
  const boost::shared_ptr<computer_iterator> computers =
      layout ? layout->get_computers() : boost::shared_ptr<computer_iterator>();
  for (; computers && computers->is_valid(); computers->next()) {
    const boost::shared_ptr<computer_info> computer = computers->get();
    if (!computer) continue;
    ForEachPartitionOf(*computer, [&](const boost::shared_ptr<partition_info>& partition) {
      current_.push_back(CurrentEntry{partition, partition->get_identifier(), GetSourceIdentifier(*partition)});
    });
  }
  for (size_t place = 0; place < current_.size(); ++place) {
    currentIds_.push_back(current_[place].id);
    sourceIds_.push_back(current_[place].source);
    if (current_[place].id) byId_.Add(*current_[place].id, place);
    if (current_[place].source) bySource_.Add(*current_[place].source, place);
  }
  for (const PartitionIdPair& pair : restorer_.PartitionIdPairs()) {
    if (pair.second) byPairSecond_.Add(*pair.second, pairs_.size());
    pairs_.push_back(&pair);
    pairSeconds_.push_back(pair.second);
  }
}

size_t RecordLookups::FindCurrent(const partition_identifier& id, size_t near) const {
  // An identity names one object of a layout, so the first match met is
  // the match; the look starts where the layout's order puts it.
  const size_t count = current_.size();
  size_t best = count, bestStep = count;
  for (const size_t at : byId_.Matches(id, currentIds_)) {
    const size_t step = (at + count - near % count) % count;
    if (step < bestStep) {
      best = at;
      bestStep = step;
    }
  }
  return best;
}

boost::shared_ptr<partition_info> RecordLookups::SameIdentityAfter(const partition_info& old, size_t position) {
  const boost::shared_ptr<partition_identifier> id = old.get_identifier();
  if (!id || current_.empty()) return boost::shared_ptr<partition_info>();
  const int64_t guess = static_cast<int64_t>(position) + shift_;
  const size_t count = current_.size();
  const size_t near = static_cast<size_t>(((guess % static_cast<int64_t>(count)) + static_cast<int64_t>(count)) %
                                          static_cast<int64_t>(count));
  const size_t found = FindCurrent(*id, near);
  if (found != count) {
    shift_ = static_cast<int64_t>(found) - static_cast<int64_t>(position);
    return current_[found].partition;
  }
  // The first pair whose second side names the partition gives its
  // counterpart on the first side.
  const std::vector<size_t> pairs = byPairSecond_.Matches(*id, pairSeconds_, true);
  if (pairs.empty()) return boost::shared_ptr<partition_info>();
  const PartitionIdPair& pair = *pairs_[pairs.front()];
  const size_t to = pair.first ? FindCurrent(*pair.first, near) : count;
  return to == count ? boost::shared_ptr<partition_info>() : current_[to].partition;
}

boost::shared_ptr<partition_info> RecordLookups::ChosenCopy(const partition_info& old) {
  const boost::shared_ptr<partition_identifier> id = old.get_identifier();
  if (!id) return boost::shared_ptr<partition_info>();
  PartitionList candidates;
  for (const size_t place : bySource_.Matches(*id, sourceIds_)) candidates.push_back(current_[place].partition);
  return ChooseAmongCopies(candidates, windowsPartition_, windowsDisk_);
}

boost::shared_ptr<partition_info> RecordLookups::CounterpartOf(const boost::shared_ptr<partition_info>& old) {
  if (!old) return old;
  const auto known = counterparts_.find(old.get());
  if (known != counterparts_.end()) return known->second;
  IndexCurrentLayout();
  const auto position = positions_.find(old.get());
  boost::shared_ptr<partition_info> found;
  if (sameIdentity_)
    found = SameIdentityAfter(*old, position == positions_.end() ? 0 : position->second);
  else
    found = ChosenCopy(*old);
  counterparts_.emplace(old.get(), found);
  return found;
}

}  // namespace qir
