#pragma once
// What one hive pass looks up, each list walked once: the source
// computer's disks by NT signature, their partitions by start, partitions
// by GUID, and each named partition's counterpart after the change. A pass
// over as many records as partitions then costs no walk per record.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/restore/boot_restore.h"

namespace qir {

class RecordLookups {
 public:
  RecordLookups(const boot_restore_impl& restorer, const DiskScope& scope,
                boost::shared_ptr<partition_info> windowsPartition, boost::shared_ptr<disk_info> windowsDisk,
                bool sameIdentity);

  // The scope's first disk with this signature, as FindDiskByNtSignature.
  boost::shared_ptr<disk_info> DiskBySignature(uint32_t signature) const;
  // The first partition of that disk that starts at `start` sectors, as
  // its find_partition_by_start.
  boost::shared_ptr<partition_info> PartitionAt(uint32_t signature, uint64_t start) const;
  // The scope's first partition with this GUID (never the zero one), as
  // FindPartitionByGuid.
  boost::shared_ptr<partition_info> PartitionByGuid(const Guid& guid) const;
  // FindCounterpartAfter of a partition these lookups handed out.
  boost::shared_ptr<partition_info> CounterpartOf(const boost::shared_ptr<partition_info>& old);

 private:
  struct DiskEntry {
    boost::shared_ptr<disk_info> disk;
    std::unordered_map<uint64_t, boost::shared_ptr<partition_info>> byStart;
  };
  // A partition of the current layout with its identifiers, in the order
  // the layout's walk meets them.
  struct CurrentEntry {
    boost::shared_ptr<partition_info> partition;
    boost::shared_ptr<partition_identifier> id;
    boost::shared_ptr<partition_identifier> source;
  };

  // Places in walk order, found through identifiers' keys; those of kinds
  // without one are kept apart and compared one by one.
  struct KeyedPlaces {
    std::unordered_map<std::string, std::vector<size_t>> byKey;
    std::vector<size_t> unkeyed;
    void Add(const partition_identifier& id, size_t place);
    // Every place whose identifier equals `id`, in walk order; unkeyed
    // ones are asked `equals` from their side, or from `id`'s when
    // `idAsks`, as the walks before asked them.
    std::vector<size_t> Matches(const partition_identifier& id,
                                const std::vector<boost::shared_ptr<partition_identifier>>& ids,
                                bool idAsks = false) const;
  };

  void IndexCurrentLayout();
  // The place of the partition with this identity, or the count.
  size_t FindCurrent(const partition_identifier& id, size_t near) const;
  boost::shared_ptr<partition_info> SameIdentityAfter(const partition_info& old, size_t position);
  boost::shared_ptr<partition_info> ChosenCopy(const partition_info& old);

  const boot_restore_impl& restorer_;
  boost::shared_ptr<partition_info> windowsPartition_;
  boost::shared_ptr<disk_info> windowsDisk_;
  bool sameIdentity_;
  std::vector<DiskEntry> disks_;
  std::unordered_map<uint32_t, size_t> diskBySignature_;
  std::unordered_map<std::string, boost::shared_ptr<partition_info>> byGuid_;
  // Each source partition's place in the scope's walk.
  std::unordered_map<const partition_info*, size_t> positions_;
  std::unordered_map<const partition_info*, boost::shared_ptr<partition_info>> counterparts_;
  bool currentIndexed_ = false;
  std::vector<CurrentEntry> current_;
  std::vector<boost::shared_ptr<partition_identifier>> currentIds_, sourceIds_, pairSeconds_;
  std::vector<const PartitionIdPair*> pairs_;
  KeyedPlaces byId_, bySource_, byPairSecond_;
  // How far the last match lay from its partition's place: layouts that
  // keep their order find each match at the first look.
  int64_t shift_ = 0;
};

}  // namespace qir
