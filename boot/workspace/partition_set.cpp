/*
 * Collects partitions and finds them again by identifier, text, file system UUID or Linux name.
 * Disks are only queued when added; the first query walks them, since indexing a partition mounts
 * it to look for etc/issue. For that reason the queries call IndexPending before they read a list
 * or map. A partition added directly is indexed at once. In the maps the first partition to claim
 * a key keeps it, so the order of adding decides between duplicates.
 */
#include "boot/workspace/partition_set.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "boot/workspace/partition_helper.h"
#include "boot/workspace/zo2_identifiers.h"
#include "common/text.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr uint32_t kSetWarningLevel = 3;

using PartitionList = std::list<boost::shared_ptr<partition_info>>;
using NameMap = std::map<std::string, boost::shared_ptr<partition_info>>;

// One Index call fills all the lists and maps, and nothing is removed from them later. The set
// shares ownership of the partitions it has indexed.
class PartitionSetImpl : public PartitionSet {
 public:
  // The pointer must not be null, as Index uses it unchecked; the walk over queued disks tests for
  // null itself.
  void AddPartition(const boost::shared_ptr<partition_info>& partition) override { Index(partition); }
  void AddDisk(const boost::shared_ptr<disk_info>& disk) override { pending_.push_back(disk); }
  // Uses up the caller's iterator from its current position to the end. Null disks may be queued;
  // they are skipped when the queue is walked.
  void AddDisks(disk_iterator& disks) override {
    for (; disks.is_valid(); disks.next()) pending_.push_back(disks.get());
  }

  PartitionList GetEtcIssuePartitions() override {
    IndexPending();
    return etcIssue_;
  }
  PartitionList GetSwapPartitions() override {
    IndexPending();
    return swap_;
  }
  boost::shared_ptr<partition_info> FindByIdentifier(const partition_identifier& identifier) override {
    IndexPending();
    return Indexed(identifier);
  }
  boost::shared_ptr<partition_info> FindByTextA(const std::string& key) override {
    IndexPending();
    return Find(byTextA_, key);
  }
  boost::shared_ptr<partition_info> FindByFileSystemUuid(const std::string& key) override {
    IndexPending();
    return Find(byUuid_, key);
  }
  boost::shared_ptr<partition_info> FindByLinuxName(const std::string& name) override {
    IndexPending();
    // Only the name asked for is normalized here; keys are stored as the helper gives them. Asking
    // for "mapper/vg-root" thus looks up "vg-root".
    return Find(byLinuxName_, NormalizeLinuxName(name));
  }

 private:
  std::list<boost::shared_ptr<disk_info>> pending_;
  PartitionList etcIssue_;
  PartitionList swap_;
  NameMap byTextA_;
  NameMap byUuid_;
  NameMap byLinuxName_;
  // Engine identifiers are equal exactly when their handle numbers are, so
  // they are found by number; an identifier of another kind never equals an
  // engine one and is tested with its own `equals` among its own kind.
  std::unordered_map<uint32_t, boost::shared_ptr<partition_info>> byHandleNumber_;
  // Searched one by one, since such identifiers offer only `equals`. The first element is never
  // null: Remember is called only with an identifier.
  std::vector<std::pair<boost::shared_ptr<partition_identifier>, boost::shared_ptr<partition_info>>> byOtherIdentifier_;

  static boost::shared_ptr<partition_info> Find(const NameMap& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? boost::shared_ptr<partition_info>() : found->second;
  }

  // An exception leaves the queue as it was; indexed partitions are
  // recognised by their identifiers on the next try.
  void IndexPending() {
    for (const boost::shared_ptr<disk_info>& disk : pending_) {
      const boost::shared_ptr<partition_iterator> partitions = disk ? disk->get_partitions() : nullptr;
      for (; partitions && partitions->is_valid(); partitions->next()) {
        const boost::shared_ptr<partition_info> partition = partitions->get();
        if (partition) Index(partition);
      }
    }
    // Reached only when all queued disks went through, so a query after a success does no further
    // mounting.
    pending_.clear();
  }

  // The lookup must choose its container by the same type test as Remember, or a stored partition
  // would not be found again.
  boost::shared_ptr<partition_info> Indexed(const partition_identifier& identifier) const {
    if (const auto* engine = dynamic_cast<const zo2_partition_identifier*>(&identifier)) {
      const auto found = byHandleNumber_.find(engine->GetHandle().GetNumber());
      return found == byHandleNumber_.end() ? boost::shared_ptr<partition_info>() : found->second;
    }
    for (const auto& row : byOtherIdentifier_)
      if (row.first->equals(identifier)) return row.second;
    return boost::shared_ptr<partition_info>();
  }

  void Remember(const boost::shared_ptr<partition_identifier>& identifier,
                const boost::shared_ptr<partition_info>& partition) {
    if (const auto* engine = dynamic_cast<const zo2_partition_identifier*>(identifier.get()))
      byHandleNumber_.emplace(engine->GetHandle().GetNumber(), partition);
    else
      byOtherIdentifier_.emplace_back(identifier, partition);
  }

  void Index(const boost::shared_ptr<partition_info>& partition) {
    const boost::shared_ptr<partition_identifier> identifier = partition->get_identifier();
    // Without an identifier there is nothing to recognise it by again:
    // it is indexed under its names only.
    if (identifier) {
      // Checked before the helper is made: a partition met twice, say once directly and once
      // through its disk, is neither mounted again nor listed twice.
      if (Indexed(*identifier)) return;
      Remember(identifier, partition);
    }
    const std::unique_ptr<PartitionHelper> helper = CreatePartitionHelper(partition);
    if (helper->HasEtcIssue()) etcIssue_.push_back(partition);
    if (helper->IsLinuxSwap()) swap_.push_back(partition);
    byLinuxName_.emplace(helper->GetLinuxPartitionName(), partition);
    // Covers only the text and the UUID. An error from the steps above it passes out to the
    // caller, while one in here leaves the partition in the lists and under its Linux name.
    try {
      const std::u16string textA = helper->GetTextA();
      if (!textA.empty()) {
        std::string key;
        // Text that cannot be converted gives no key; the partition can still be found in the
        // other ways.
        if (Common::Utf16ToUtf8(key, textA)) byTextA_.emplace(key, partition);
      }
      byUuid_.emplace(helper->GetFileSystemUuid(), partition);
    } catch (const Common::Error& error) {
      // An unsupported property is an expected answer and stays silent; other errors are traced
      // and indexing goes on. If the text fails, the UUID is not tried for this partition.
      if (error.Code() != WorkspaceCodes::kUnsupported) Common::TraceError(kSetWarningLevel, error);
    }
  }
};

}  // namespace

boost::shared_ptr<PartitionSet> CreatePartitionSet() { return boost::shared_ptr<PartitionSet>(new PartitionSetImpl()); }

// Cuts a leading "mapper/" (7 characters) or "mpath/" (6), so "mapper/vg-root" becomes "vg-root"
// while "sda1" is unchanged. The length tests keep the result from being empty: "mapper/" alone
// comes back whole.
std::string NormalizeLinuxName(const std::string& name) {
  if (name.find("mapper") != std::string::npos && name.size() > 7) return name.substr(7);
  if (name.find("mpath") != std::string::npos && name.size() > 6) return name.substr(6);
  return name;
}

}  // namespace qir
