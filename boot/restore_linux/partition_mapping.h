/*
 * Separates what callers ask from how it is stored. The abstract mapping offers the lookups, and
 * its implementation adds the filling methods, which the builder calls before handing it out as
 * the abstract type. All indexes and role slots share the same partition records through shared
 * pointers, so a role or other change in a record is seen through each lookup. Locations have
 * their own index template, because equivalence between UEFI locations is not a plain comparison
 * of keys.
 */
#pragma once
// Which new partition holds what an old partition held, found by each way a
// restored Linux system's files name a partition: device path, GRUB
// location, label, UUID, mount point.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/disk_numbers.h"
#include "boot/restore_linux/grub_locations.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;

namespace RestoreAnywhere {

// What a partition is used for in the Linux system. Root and swap may occur several times in a
// mapping, the unknown role is not stored under any slot, and the others have one slot each.
enum PartitionRole : uint32_t {
  kRoleUnknown = 0,
  kRoleLinuxRoot = 1,
  kRoleBoot = 2,
  kRoleHome = 3,
  kRoleVar = 4,
  kRoleUsr = 5,
  kRoleSwap = 6,
  kRoleEsp = 7,
};

// Identity of a partition that outlasts a single record: two records made for the same partition
// can be compared through it, even though they are different objects.
class PartitionID {
 public:
  explicit PartitionID(boost::shared_ptr<qir::partition_identifier> id) : id_(std::move(id)) {}
  virtual ~PartitionID() = default;
  virtual bool Equals(const boost::shared_ptr<PartitionID>& other) const {
    // Two missing identifiers do not count as equal, so a partition without one matches nothing,
    // not even itself.
    return other && id_ && other->id_ && id_->equals(*other->id_);
  }

 private:
  boost::shared_ptr<qir::partition_identifier> id_;
};

// What is known about one partition, old or new. The getters that are not const may have to read
// the disk on first use, so they can be slow and are not meant for concurrent calls on one record.
class PartitionInfo {
 public:
  virtual ~PartitionInfo() = default;
  virtual GrubLocation GetLocation() const = 0;
  virtual std::string GetDeviceName() = 0;
  virtual std::u16string GetLabel() = 0;
  virtual std::string GetUuid() = 0;
  // Owned by the record; the first call mounts and may throw 0x600000.
  virtual i_dir* GetRoot() = 0;
  virtual uint32_t GetRole() const = 0;
  virtual uint32_t GetFileSystemType() = 0;
  virtual std::u16string GetDiskName() const = 0;
  virtual uint32_t GetDiskSchemeType() const = 0;
  virtual std::string GetDiskText() const = 0;
  virtual boost::shared_ptr<PartitionID> GetPartitionID() const = 0;
  virtual Common::Error SetLabel(const std::u16string& label) = 0;
  virtual void SetRole(uint32_t role) = 0;
};

using PartitionInfoPtr = boost::shared_ptr<PartitionInfo>;

boost::shared_ptr<PartitionInfo> CreatePartitionInfo(const boost::shared_ptr<qir::partition_info>& partition,
                                                     const GrubLocation& location, uint32_t role);

// GRUB locations keyed so that equivalent ones meet without needing an
// order on them: the first location inserted among equivalent ones stays.
// UEFI locations sharing a parameter with equal partition numbers are
// equivalent, and so are all UEFI locations without parameters, whatever
// their partitions.
template <class Value>
class LocationIndex {
 public:
  // False when an equivalent location is already there.
  bool Insert(const GrubLocation& location, const Value& value);
  // Returns null if no equivalent location was inserted. The pointer leads into the index itself,
  // so it must not be used after the index is destroyed.
  const Value* Find(const GrubLocation& location) const;

 private:
  // A value together with its place in the order of insertion, which decides between several
  // matches in Find.
  struct Entry {
    size_t order;
    Value value;
  };
  // The UEFI locations of one partition number, with one entry for each parameter. A location with
  // three parameters is therefore reachable by any one of them.
  struct UefiBucket {
    std::map<UefiLocationParameters, Entry> byParameter;
  };
  using NumberKey = std::pair<uint32_t, uint32_t>;

  // The location kind is part of the key, so equal disk and partition numbers of different kinds
  // do not meet.
  std::map<std::pair<uint32_t, NumberKey>, Value> numbered_;
  std::map<std::pair<std::string, std::string>, Value> lvm_;
  std::map<uint32_t, UefiBucket> uefi_;
  // One value is enough here, because UEFI locations without parameters are all equivalent. Null
  // until the first of them is inserted.
  std::unique_ptr<Value> noParameters_;
  // Counts calls of Insert, including refused ones. Gaps do no harm, as the numbers are only
  // compared with each other.
  size_t inserted_ = 0;
};

class PartitionMapping {
 public:
  virtual ~PartitionMapping() = default;
  virtual PartitionInfoPtr FindByDevice(const std::string& path) const = 0;
  virtual PartitionInfoPtr FindByLocation(const GrubLocation& location) const = 0;
  // The disk name is a preference and not a filter: if no partition with this label is on that
  // disk, one from another disk is returned. The UUID lookup works the same way.
  virtual PartitionInfoPtr FindByLabel(const std::string& label, const std::u16string& diskName) const = 0;
  virtual PartitionInfoPtr FindByUuid(const std::string& uuid, const std::u16string& diskName) const = 0;
  virtual PartitionInfoPtr FindByMountPoint(const std::string& mountPoint, const std::u16string& diskName) const = 0;
  // The list is a copy, but its elements are the mapping's own records.
  virtual std::list<PartitionInfoPtr> GetSwapPartitions() const = 0;
  virtual PartitionInfoPtr FindRoot(const std::u16string& diskName) const = 0;
};

// What the builder fills; only read once built.
class PartitionMappingImpl : public PartitionMapping {
 public:
  // The builder dereferences the mapper when it computes locations, so it must not be null for a
  // mapping that is to be built.
  explicit PartitionMappingImpl(boost::shared_ptr<DiskNumbersMapper> diskNumbers)
      : diskNumbers_(std::move(diskNumbers)) {}

  void IndexDevice(const std::string& path, const PartitionInfoPtr& target) { byDevice_.emplace(path, target); }
  bool IndexLocation(const GrubLocation& location, const PartitionInfoPtr& target) {
    return byLocation_.Insert(location, target);
  }
  // Keeps each partition that shares a label, so that a lookup can still choose by disk. A plain
  // map would drop all but the first.
  void IndexLabel(const std::string& label, const PartitionInfoPtr& target) { byLabel_.emplace(label, target); }
  void IndexUuid(const std::string& uuid, const PartitionInfoPtr& target) { byUuid_.emplace(uuid, target); }
  // False when the role's slot is already taken (roots and swaps always add).
  bool SetRolePartition(uint32_t role, const PartitionInfoPtr& target);

  PartitionInfoPtr FindByDevice(const std::string& path) const override;
  PartitionInfoPtr FindByLocation(const GrubLocation& location) const override;
  PartitionInfoPtr FindByLabel(const std::string& label, const std::u16string& diskName) const override;
  PartitionInfoPtr FindByUuid(const std::string& uuid, const std::u16string& diskName) const override;
  PartitionInfoPtr FindByMountPoint(const std::string& mountPoint, const std::u16string& diskName) const override;
  std::list<PartitionInfoPtr> GetSwapPartitions() const override { return swaps_; }
  PartitionInfoPtr FindRoot(const std::u16string& diskName) const override;

  const boost::shared_ptr<DiskNumbersMapper>& DiskNumbers() const { return diskNumbers_; }
  bool HasRoot() const { return !roots_.empty(); }
  const std::list<PartitionInfoPtr>& Roots() const { return roots_; }

 private:
  using TextIndex = std::multimap<std::string, PartitionInfoPtr>;
  static PartitionInfoPtr FindPreferringDisk(const TextIndex& index, const std::string& key,
                                             const std::u16string& diskName);

  TextIndex byDevice_;
  LocationIndex<PartitionInfoPtr> byLocation_;
  TextIndex byLabel_;
  TextIndex byUuid_;
  // Empty until a partition with the role is added, which is also what the mount point lookup then
  // returns.
  PartitionInfoPtr boot_;
  PartitionInfoPtr usr_;
  PartitionInfoPtr var_;
  PartitionInfoPtr home_;
  PartitionInfoPtr esp_;
  std::list<PartitionInfoPtr> roots_;
  std::list<PartitionInfoPtr> swaps_;
  boost::shared_ptr<DiskNumbersMapper> diskNumbers_;
};

template <class Value>
bool LocationIndex<Value>::Insert(const GrubLocation& location, const Value& value) {
  const size_t order = inserted_++;
  // Inserting into the map leaves an existing entry untouched and reports false, which gives the
  // first location precedence without a separate check.
  if (location.kind == kLocationLvm) return lvm_.emplace(std::make_pair(location.vg, location.lv), value).second;
  if (location.kind != kLocationUefi)
    return numbered_.emplace(std::make_pair(location.kind, NumberKey(location.disk, location.partition)), value)
        .second;
  if (!location.uefi || location.uefi->empty()) {
    if (noParameters_) return false;
    noParameters_.reset(new Value(value));
    return true;
  }
  // Grouping by partition number first means that the same parameters with another partition
  // number are a different location.
  UefiBucket& bucket = uefi_[location.partition];
  // Already equivalent to an earlier location: that one keeps answering.
  for (const UefiLocationParameters& p : *location.uefi)
    if (bucket.byParameter.count(p)) return false;
  // Runs only after all parameters were found to be new, so a refused location leaves none of its
  // own behind. With {p, q} stored, inserting {q, r} for the same partition is refused because of
  // q, and a later search for {r} finds nothing.
  for (const UefiLocationParameters& p : *location.uefi) bucket.byParameter.emplace(p, Entry{order, value});
  return true;
}

template <class Value>
const Value* LocationIndex<Value>::Find(const GrubLocation& location) const {
  if (location.kind == kLocationLvm) {
    const auto found = lvm_.find(std::make_pair(location.vg, location.lv));
    return found == lvm_.end() ? nullptr : &found->second;
  }
  if (location.kind != kLocationUefi) {
    const auto found = numbered_.find(std::make_pair(location.kind, NumberKey(location.disk, location.partition)));
    return found == numbered_.end() ? nullptr : &found->second;
  }
  if (!location.uefi || location.uefi->empty()) return noParameters_.get();
  const auto bucket = uefi_.find(location.partition);
  if (bucket == uefi_.end()) return nullptr;
  const Entry* earliest = nullptr;
  // The location searched for may touch several stored ones, so each parameter is checked and the
  // earliest insertion wins. If {p} was stored first and {q} second, searching for {q, p} gives
  // the value of {p}, whatever the order of the parameters.
  for (const UefiLocationParameters& p : *location.uefi) {
    const auto hit = bucket->second.byParameter.find(p);
    if (hit != bucket->second.byParameter.end() && (!earliest || hit->second.order < earliest->order))
      earliest = &hit->second;
  }
  return earliest ? &earliest->value : nullptr;
}

}  // namespace RestoreAnywhere
