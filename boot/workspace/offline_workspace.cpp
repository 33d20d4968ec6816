/*
 * Copies the chosen computers with their disks and partitions into a tree of plain records, then
 * serves the workspace interfaces from that tree. CreateOfflineComputersWorkspace walks the source
 * once, from computer to disk to partition, and nothing changes the records afterwards. Info
 * objects are thin views, made anew for each request, that pair a raw record pointer with a shared
 * pointer to the tree's root. That root pointer is what keeps the raw pointers valid after the
 * workspace object itself is gone. One value can still come from the source later: the NT
 * signature of a disk whose computer is not current.
 */
#include "boot/workspace/offline_workspace.h"

#include <cstdint>
#include <string>
#include <vector>

#include "boot/workspace/bootsect_view.h"
#include "common/line_tag.h"

namespace qir {
namespace {

// Children are owned by their parents; a parent is reached by a plain
// pointer, and every object handed out keeps the whole tree alive through
// the workspace holder.
struct offline_workspace_holder;
struct offline_computer_holder;
struct offline_disk_holder;

// The recorded answers of one partition. CopyPartition fills it once, and offline_partition_info
// reads it without asking the source again.
struct offline_partition_holder {
  uint64_t start = 0, size = 0;
  // Indexed by the `kind` that get_number takes, so the array size, the copy loop and the getter's
  // range check must change together.
  uint32_t numbers[3] = {0, 0, 0};
  uint32_t linuxNumber = 0;
  boost::shared_ptr<partition_identifier> identifier;
  Guid partitionGuid, volumeGuid, typeGuid;
  std::u16string textB, textC;
  std::string fsUuid;
  std::u16string textA;
  // Raw on purpose: the disk record already owns this one, and a shared pointer back would form a
  // cycle that is never freed.
  const offline_disk_holder* disk = nullptr;
  uint32_t sectorSize = 0;
  bool volumeMember = false;
};

// The record of one disk, owning its partition records. Partitions point back to it, so it must
// stay at one address: it lives on the heap, and growing the vector that lists it moves only the
// shared pointers.
struct offline_disk_holder {
  uint64_t size = 0;
  // For a disk of a computer that is not current, ntSignature stays 0 and `source` is set instead.
  uint32_t diskNumber = 0, biosNumber = 0, ntSignature = 0, sectorSize = 0;
  boost::shared_ptr<disk_identifier> identifier, container;
  const offline_computer_holder* computer = nullptr;
  std::vector<boost::shared_ptr<offline_partition_holder>> partitions;
  boost::shared_ptr<disk_info> source;  // only of a computer that is not current
  Guid gptSignature;
  uint32_t scheme = 0;
  bool queryA = false, queryB = false;
  std::string name;
};

// The record of one computer, owning its disk records. `current` decides how the NT signature of
// its disks is obtained, both while copying and when it is read.
struct offline_computer_holder {
  bool current = false, flagA = false, flagB = false;
  uint32_t value = 0;
  boost::shared_ptr<computer_identifier> identifier;
  const offline_workspace_holder* workspace = nullptr;
  std::vector<boost::shared_ptr<offline_disk_holder>> disks;
};

// Top of the tree and the one object whose lifetime counts: whoever holds a Root holds the records
// below it too.
struct offline_workspace_holder {
  std::vector<boost::shared_ptr<offline_computer_holder>> computers;
};

using Root = boost::shared_ptr<const offline_workspace_holder>;

// Declared ahead of the classes because the views refer to each other in both directions: a disk
// makes partition and computer views, and a partition makes a disk view.
boost::shared_ptr<computer_info> MakeComputer(const Root& root, const offline_computer_holder* holder);
boost::shared_ptr<disk_info> MakeDisk(const Root& root, const offline_disk_holder* holder);
boost::shared_ptr<partition_info> MakePartition(const Root& root, const offline_partition_holder* holder);

// One iterator for all three levels. It walks a record vector and turns the current record into a
// view through `make`, so a view exists only when get is called.
template <class Interface, class Holder, class Made>
class offline_iterator : public Interface {
 public:
  using Maker = Made (*)(const Root&, const Holder*);
  // `items` must be a vector inside the tree that `root` owns, since only a reference to it is
  // kept. An empty filter means no filtering.
  offline_iterator(Root root, const std::vector<boost::shared_ptr<Holder>>& items, Maker make,
                   boost::shared_ptr<disk_identifier> filter = {})
      : root_(std::move(root)), items_(items), make_(make), filter_(std::move(filter)) {
    // The first record may already fail the filter, so the iterator has to settle on a match
    // before is_valid is first asked.
    Skip();
  }
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override {
    ++at_;
    Skip();
  }
  // Call only while is_valid is true; the index is not checked here. Two calls at the same
  // position give two separate view objects over the same record.
  Made get() const override { return make_(root_, items_[at_].get()); }

 private:
  // Disks of another container than the filter's are passed over.
  void Skip() {
    // With no filter each record counts, including disks that have no container.
    if (!filter_) return;
    while (at_ < items_.size() && !Matches(*items_[at_])) ++at_;
  }
  // Fallback that lets the template compile for computers and partitions, which have no container.
  // For a disk record the plain overload below is the better match and is chosen.
  template <class H>
  bool Matches(const H&) const {
    return true;
  }
  // A disk without a container never passes a filter. Skip calls this only with a filter set, so
  // the dereference holds.
  bool Matches(const offline_disk_holder& d) const { return d.container && d.container->equals(*filter_); }

  Root root_;
  // A reference, not a copy: it stays valid because root_ keeps the owning record alive and the
  // vectors no longer change once the workspace is built.
  const std::vector<boost::shared_ptr<Holder>>& items_;
  Maker make_;
  boost::shared_ptr<disk_identifier> filter_;
  // Never rests on a filtered-out record: it is either on a match or equal to the vector's size,
  // which is the end.
  size_t at_ = 0;
};

// View of one partition record. What was recorded is returned as it was; what needs the live
// engine gets a neutral answer, such as zero, an empty pointer or an unsupported error.
class offline_partition_info : public partition_info_base {
 public:
  offline_partition_info(Root root, const offline_partition_holder* h) : root_(std::move(root)), h_(h) {}
  uint64_t get_start() const override { return h_->start; }
  uint64_t get_size() const override { return h_->size; }
  // Kinds 0 to 2 were recorded; kind 3 or above gives 0 instead of reading past the array.
  uint32_t get_number(uint32_t kind) const override { return kind < 3 ? h_->numbers[kind] : 0; }
  uint32_t get_linux_number() const override { return h_->linuxNumber; }
  char get_drive_letter(uint32_t) const override { return 0; }
  char get_alternate_drive_letter() const override { return 0; }
  // Goes up through the record's raw pointer and passes the root on, so the disk view may outlive
  // this partition view.
  boost::shared_ptr<disk_info> get_disk() const override { return MakeDisk(root_, h_->disk); }
  // The buffer is left untouched; callers have to look at the returned error.
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override {
    return UnsupportedError(COMMON_LINE_TAG);
  }
  uint32_t get_sectors_per_cluster() const override { return 0; }
  uint32_t get_fat_size() const override { return 0; }
  uint32_t get_fat_count() const override { return 0; }
  uint32_t get_root_entries() const override { return 0; }
  uint32_t get_reserved_sectors() const override { return 0; }
  // The file system type is not recorded. Code that decides by type therefore sees 0 here:
  // PartitionHelper never reports swap for such a partition, and a four-byte identifier is written
  // as plain pairs, without FAT's dash.
  uint32_t get_fs_type() const override { return 0; }
  uint32_t get_partition_type() const override { return 0; }
  // Null is the mount failure that callers test for: HasEtcIssue then answers false and
  // PartitionHelper's GetRootDirectory throws.
  rio_dir* mount() const override { return nullptr; }
  boost::shared_ptr<partition_identifier> get_identifier() const override { return h_->identifier; }
  boost::shared_ptr<partition_identifier> get_parent_identifier() const override { return {}; }
  Guid get_partition_guid() const override { return h_->partitionGuid; }
  Guid get_volume_guid() const override { return h_->volumeGuid; }
  Guid get_type_guid() const override { return h_->typeGuid; }
  std::string get_fs_uuid() const override { return h_->fsUuid; }
  std::u16string get_text_a() const override { return h_->textA; }
  std::u16string get_text_b() const override { return h_->textB; }
  std::u16string get_text_c() const override { return h_->textC; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override { return {}; }
  std::u16string get_display_name() const override { return {}; }
  bool is_primary() const override { return false; }
  bool is_active() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return h_->volumeMember; }
  bool reserved_flag_d() const override { return false; }
  // The builder keeps no locations.
  std::list<boost::shared_ptr<volume_location>> get_volume_locations() const override { return {}; }
  uint32_t get_sector_size() const override { return h_->sectorSize; }

 private:
  Root root_;
  const offline_partition_holder* h_;
};

// View of one disk record. Sizes, numbers, identifiers and the name come from the record; sector
// access and boot record writing are refused with an error.
class offline_disk_info : public disk_info_base {
 public:
  offline_disk_info(Root root, const offline_disk_holder* h) : root_(std::move(root)), h_(h) {}
  uint64_t get_size() const override { return h_->size; }
  uint32_t get_disk_number() const override { return h_->diskNumber; }
  uint32_t get_bios_number() const override { return h_->biosNumber; }
  Guid get_gpt_signature() const override { return h_->gptSignature; }
  // A disk of another computer may get its signature later; it is asked again.
  uint32_t get_nt_signature() const override {
    // The recorded value is final when it is non-zero, when the computer is current, or when there
    // is no source to ask. A current computer's disk recorded with 0 thus keeps answering 0, while
    // another computer's disk goes on to the source on each call.
    if (h_->ntSignature != 0 || h_->computer->current || !h_->source) return h_->ntSignature;
    // Not stored in the record, which views see as const, so a signature that changes in the
    // source is seen at the next call.
    return h_->source->get_nt_signature();
  }
  boost::shared_ptr<computer_info> get_computer() const override { return MakeComputer(root_, h_->computer); }
  boost::shared_ptr<partition_iterator> get_partitions() const override {
    return boost::shared_ptr<partition_iterator>(
        new offline_iterator<partition_iterator, offline_partition_holder, boost::shared_ptr<partition_info>>(
            root_, h_->partitions, &MakePartition));
  }
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override {
    return UnsupportedError(COMMON_LINE_TAG);
  }
  uint32_t get_sector_size() const override { return h_->sectorSize; }
  // Leaves the caller's structure as it was, so the caller must have given it a value beforehand.
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const disk_info*, uint64_t, uint8_t*) const override {
    return UnsupportedError(COMMON_LINE_TAG);
  }
  boost::shared_ptr<volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<disk_identifier> get_identifier() const override { return h_->identifier; }
  boost::shared_ptr<disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<disk_identifier> get_container() const override { return h_->container; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return h_->queryA; }
  bool reserved_query_b() const override { return h_->queryB; }
  uint32_t get_scheme_type() const override { return h_->scheme; }
  std::u16string get_display_name() const override { return {}; }
  // Bus kind and positions are not recorded and read as zero; the name the source gave the disk
  // is.
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return h_->name; }

 private:
  Root root_;
  const offline_disk_holder* h_;
};

// View of one computer record. Its disks can be listed, but lookups by identifier or number are
// refused, so a caller has to walk the iterators to find a partition.
class offline_computer_info : public computer_info_base {
 public:
  offline_computer_info(Root root, const offline_computer_holder* h) : root_(std::move(root)), h_(h) {}
  // The filter works at listing time, on top of the choice of disks made when the tree was built:
  // a disk left out then cannot be listed by any filter.
  boost::shared_ptr<disk_iterator> get_disks_filtered(const boost::shared_ptr<disk_identifier>& filter) const override {
    return boost::shared_ptr<disk_iterator>(
        new offline_iterator<disk_iterator, offline_disk_holder, boost::shared_ptr<disk_info>>(root_, h_->disks,
                                                                                              &MakeDisk, filter));
  }
  bool is_current() const override { return h_->current; }
  bool reserved_flag_a() const override { return h_->flagA; }
  bool reserved_flag_b() const override { return h_->flagB; }
  // Fixed, not copied: it holds for any computer served from records, whatever the source computer
  // answered.
  bool is_offline() const override { return true; }
  uint32_t reserved_value() const override { return h_->value; }
  Common::Error find_partition(const partition_identifier&, boost::shared_ptr<partition_info>& out) const override {
    // Cleared first so that a caller who ignores the error does not go on with an old partition.
    out.reset();
    return UnsupportedError(COMMON_LINE_TAG);
  }
  // Unlike find_partition, this leaves both output pointers as they came in.
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<partition_info>&,
                                          boost::shared_ptr<disk_info>&) const override {
    return UnsupportedError(COMMON_LINE_TAG);
  }
  boost::shared_ptr<volume_location> get_volume_location(const partition_identifier&) const override { return {}; }
  boost::shared_ptr<computer_identifier> get_identifier() const override { return h_->identifier; }
  bool reserved_flag_c() const override { return false; }

 private:
  Root root_;
  const offline_computer_holder* h_;
};

// The workspace handed to callers. It holds only the root, so copies of that pointer in iterators
// and views keep working after the workspace is released.
class offline_computers_workspace : public computers_workspace_base {
 public:
  explicit offline_computers_workspace(Root root) : root_(std::move(root)) {}
  boost::shared_ptr<computer_iterator> get_computers() const override {
    return boost::shared_ptr<computer_iterator>(
        new offline_iterator<computer_iterator, offline_computer_holder, boost::shared_ptr<computer_info>>(
            root_, root_->computers, &MakeComputer));
  }
  // Nothing to do: partition records live as long as the tree does.
  void retain_partition(const partition_info*, uint32_t) override {}

 private:
  Root root_;
};

// The three makers share one signature shape so that offline_iterator can take them as plain
// function pointers. `holder` must belong to the tree of `root`, or the view would not keep it
// alive.
boost::shared_ptr<computer_info> MakeComputer(const Root& root, const offline_computer_holder* holder) {
  return boost::shared_ptr<computer_info>(new offline_computer_info(root, holder));
}
boost::shared_ptr<disk_info> MakeDisk(const Root& root, const offline_disk_holder* holder) {
  return boost::shared_ptr<disk_info>(new offline_disk_info(root, holder));
}
boost::shared_ptr<partition_info> MakePartition(const Root& root, const offline_partition_holder* holder) {
  return boost::shared_ptr<partition_info>(new offline_partition_info(root, holder));
}

// True when the computer's identifier equals one in the list. Empty list entries are skipped, and
// an empty list matches nothing, which yields a workspace without computers.
bool Listed(const computer_info& computer, const ComputerIdentifierList& ids) {
  const boost::shared_ptr<computer_identifier> own = computer.get_identifier();
  // A computer that cannot be identified cannot have been asked for, so it is left out.
  if (!own) return false;
  for (const boost::shared_ptr<computer_identifier>& id : ids)
    if (id && own->equals(*id)) return true;
  return false;
}

// Same test for a disk's container. A disk without one is in none of the containers, so it is
// dropped whenever the choice by container applies.
bool InContainers(const boost::shared_ptr<disk_identifier>& container, const DiskIdentifierList& containers) {
  if (!container) return false;
  for (const boost::shared_ptr<disk_identifier>& id : containers)
    if (id && container->equals(*id)) return true;
  return false;
}

// Reads each recorded property once from the live partition. A property that a view should answer
// later needs a field in the record, a line here and a getter in offline_partition_info.
boost::shared_ptr<offline_partition_holder> CopyPartition(const partition_info& p, const offline_disk_holder* disk) {
  boost::shared_ptr<offline_partition_holder> h(new offline_partition_holder());
  h->start = p.get_start();
  h->size = p.get_size();
  for (uint32_t kind = 0; kind < 3; ++kind) h->numbers[kind] = p.get_number(kind);
  h->linuxNumber = p.get_linux_number();
  h->identifier = p.get_identifier();
  h->partitionGuid = p.get_partition_guid();
  h->volumeGuid = p.get_volume_guid();
  h->typeGuid = p.get_type_guid();
  h->fsUuid = p.get_fs_uuid();
  h->textA = p.get_text_a();
  h->textB = p.get_text_b();
  h->textC = p.get_text_c();
  // The disk record is still being filled at this point; only its address is taken.
  h->disk = disk;
  h->sectorSize = p.get_sector_size();
  h->volumeMember = p.is_volume_member();
  return h;
}

// `container` is the disk's, asked once by the caller.
boost::shared_ptr<offline_disk_holder> CopyDisk(const boost::shared_ptr<disk_info>& d,
                                                const boost::shared_ptr<disk_identifier>& container,
                                                const offline_computer_holder* computer) {
  // Created before the partitions are read, because each partition record stores this address as
  // its disk.
  boost::shared_ptr<offline_disk_holder> h(new offline_disk_holder());
  h->size = d->get_size();
  h->diskNumber = d->get_disk_number();
  h->biosNumber = d->get_bios_number();
  h->sectorSize = d->get_sector_size();
  h->gptSignature = d->get_gpt_signature();
  h->scheme = d->get_scheme_type();
  h->identifier = d->get_identifier();
  h->container = container;
  h->computer = computer;
  h->name = d->get_name();
  h->queryA = d->reserved_query_a();
  h->queryB = d->reserved_query_b();
  // `computer->current` must already be set by the caller. The signature is either read now or
  // left to the source, never both; keeping `source` also keeps that live disk object alive as
  // long as the tree.
  if (computer->current)
    h->ntSignature = d->get_nt_signature();
  else
    h->source = d;
  // A disk that gives no iterator is kept with an empty partition list, and empty entries in the
  // iteration are passed over.
  const boost::shared_ptr<partition_iterator> parts = d->get_partitions();
  for (; parts && parts->is_valid(); parts->next()) {
    const boost::shared_ptr<partition_info> p = parts->get();
    if (p) h->partitions.push_back(CopyPartition(*p, h.get()));
  }
  return h;
}

}  // namespace

// Builds the whole tree before any view exists, which is why the records can be shared later as
// const. If the source throws midway, the part built so far is freed with `root`.
boost::shared_ptr<computers_workspace> CreateOfflineComputersWorkspace(const computers_workspace& source,
                                                                       const ComputerIdentifierList& computers,
                                                                       const DiskIdentifierList& containers) {
  boost::shared_ptr<offline_workspace_holder> root(new offline_workspace_holder());
  const boost::shared_ptr<computer_iterator> it = source.get_computers();
  for (; it && it->is_valid(); it->next()) {
    const boost::shared_ptr<computer_info> c = it->get();
    if (!c || !Listed(*c, computers)) continue;
    boost::shared_ptr<offline_computer_holder> h(new offline_computer_holder());
    // The flags have to be filled before the disk loop: CopyDisk reads `current`, and
    // `byContainer` is worked out from `flagA`.
    h->current = c->is_current();
    h->flagA = c->reserved_flag_a();
    h->flagB = c->reserved_flag_b();
    h->identifier = c->get_identifier();
    h->value = c->reserved_value();
    h->workspace = root.get();
    // Listed before its disks are known, so a computer whose disks are all filtered out still
    // appears, with no disks.
    root->computers.push_back(h);
    // Both conditions are needed. With two containers given, a computer without flag a still gets
    // all its disks; with flag a but no containers given, it gets all of them too.
    const bool byContainer = h->flagA && !containers.empty();
    const boost::shared_ptr<disk_iterator> disks = c->get_disks();
    for (; disks && disks->is_valid(); disks->next()) {
      const boost::shared_ptr<disk_info> d = disks->get();
      if (!d) continue;
      // Asked once and used twice, for the choice below and for the record.
      const boost::shared_ptr<disk_identifier> container = d->get_container();
      if (byContainer && !InContainers(container, containers)) continue;
      h->disks.push_back(CopyDisk(d, container, h.get()));
    }
  }
  return boost::shared_ptr<computers_workspace>(new offline_computers_workspace(root));
}

}  // namespace qir
