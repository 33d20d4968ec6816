/*
 * Lets a caller change what a workspace does at one point without touching its implementation.
 * Each wrapper holds the real object and a creator; a plain value comes straight from the real
 * object, while a workspace object reached through it is first shown to the creator, which chooses
 * what the caller gets. With the default creator the decoration follows the caller from computer
 * to disk to partition and back up again, and with the simple one it ends at the first object. The
 * partitioned disk uses the simple creator and changes only its sector transfers. The slice
 * iterator stands apart from the creators and narrows another iterator.
 */
#pragma once
// A decorating layer over the workspace: wrappers that forward every
// operation and hand the objects they reach to a creator. On it, a disk
// whose sector reads and writes go through the partition holding the
// sectors (the GRUB layout's view of a disk), and a disk iterator that lets
// through the disks of one container.
#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace qir {

// Code of the record returned when a split read or write fails on a partition or on the disk; the
// device's own error is attached to it as the reason.
constexpr uint32_t kSectorTransferFailed = 0x390009;

// Decides what is handed out in place of each workspace object a wrapper
// reaches: by default a further wrapper made with this creator, so one
// decision here covers the whole graph below the first wrapped object. The
// creator must outlive every wrapper it makes.
class WrapperObjectCreator {
 public:
  virtual ~WrapperObjectCreator() = default;
  // The overload is chosen by the static type of the pointer. A subclass that overrides only some
  // of them hides the rest from calls made through its own type, but the wrappers call through
  // this base class and still reach all of them.
  virtual boost::shared_ptr<volume_location> Wrap(const boost::shared_ptr<volume_location>& object);
  virtual boost::shared_ptr<partition_info> Wrap(const boost::shared_ptr<partition_info>& object);
  virtual boost::shared_ptr<partition_iterator> Wrap(const boost::shared_ptr<partition_iterator>& object);
  virtual boost::shared_ptr<disk_info> Wrap(const boost::shared_ptr<disk_info>& object);
  virtual boost::shared_ptr<disk_iterator> Wrap(const boost::shared_ptr<disk_iterator>& object);
  virtual boost::shared_ptr<computer_info> Wrap(const boost::shared_ptr<computer_info>& object);
  virtual boost::shared_ptr<computer_iterator> Wrap(const boost::shared_ptr<computer_iterator>& object);
  virtual boost::shared_ptr<computers_workspace> Wrap(const boost::shared_ptr<computers_workspace>& object);
};

// Wraps nothing: every object is handed out as it is.
class SimpleWrapperObjectCreator : public WrapperObjectCreator {
 public:
  // The caller gets the very same pointer, which keeps no link to this creator, so objects handed
  // out here may outlive it.
  boost::shared_ptr<volume_location> Wrap(const boost::shared_ptr<volume_location>& object) override { return object; }
  boost::shared_ptr<partition_info> Wrap(const boost::shared_ptr<partition_info>& object) override { return object; }
  boost::shared_ptr<partition_iterator> Wrap(const boost::shared_ptr<partition_iterator>& object) override {
    return object;
  }
  boost::shared_ptr<disk_info> Wrap(const boost::shared_ptr<disk_info>& object) override { return object; }
  boost::shared_ptr<disk_iterator> Wrap(const boost::shared_ptr<disk_iterator>& object) override { return object; }
  boost::shared_ptr<computer_info> Wrap(const boost::shared_ptr<computer_info>& object) override { return object; }
  boost::shared_ptr<computer_iterator> Wrap(const boost::shared_ptr<computer_iterator>& object) override {
    return object;
  }
  boost::shared_ptr<computers_workspace> Wrap(const boost::shared_ptr<computers_workspace>& object) override {
    return object;
  }
};

// The wrappers forward every operation; the workspace objects they obtain
// go through the creator, everything else (numbers, names, identifiers,
// errors, sector devices) is returned as the wrapped object gives it.
class ComputersWorkspaceWrapper : public computers_workspace {
 public:
  // Neither pointer is checked: both must be non-null, since the methods use them without a test.
  ComputersWorkspaceWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<computers_workspace>& wrapped)
      : creator_(creator), wrapped_(wrapped) {}
  boost::shared_ptr<computer_info> get_current_computer() const override;
  boost::shared_ptr<computer_iterator> get_computers() const override;
  bool reserved_query_a() const override { return wrapped_->reserved_query_a(); }
  void reserved_action_a() override { wrapped_->reserved_action_a(); }
  void reserved_action_b() override { wrapped_->reserved_action_b(); }
  void reserved_action_c() override { wrapped_->reserved_action_c(); }
  // The partition is passed on as given and not unwrapped, so the wrapped workspace may receive a
  // PartitionInfoWrapper here rather than an object of its own making.
  void retain_partition(const partition_info* partition, uint32_t slot) override {
    wrapped_->retain_partition(partition, slot);
  }
  void reserved_setter(bool value) override { wrapped_->reserved_setter(value); }
  bool reserved_query_b() const override { return wrapped_->reserved_query_b(); }

 private:
  // A plain pointer without ownership, because a creator may be a member of the very object that
  // uses it, as in PartitionedIODiskInfo; shared ownership would not fit there.
  WrapperObjectCreator* creator_;
  boost::shared_ptr<computers_workspace> wrapped_;
};

// Derives from the bare interface and not from computer_info_base, so the searches run in the
// wrapped computer, with whatever shortcuts or rules it has, and only their results are decorated.
class ComputerInfoWrapper : public computer_info {
 public:
  ComputerInfoWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<computer_info>& wrapped)
      : creator_(creator), wrapped_(wrapped) {}
  // Its own filtered form with an empty filter, not the wrapped get_disks.
  boost::shared_ptr<disk_iterator> get_disks() const override;
  // The filter is an identifier and needs no unwrapping: identifiers are handed out undecorated,
  // so one obtained through a wrapper can be given straight back to the wrapped computer.
  boost::shared_ptr<disk_iterator> get_disks_filtered(const boost::shared_ptr<disk_identifier>& filter) const override;
  bool is_current() const override { return wrapped_->is_current(); }
  bool reserved_flag_a() const override { return wrapped_->reserved_flag_a(); }
  bool reserved_flag_b() const override { return wrapped_->reserved_flag_b(); }
  bool is_offline() const override { return wrapped_->is_offline(); }
  uint32_t reserved_value() const override { return wrapped_->reserved_value(); }
  Common::Error find_partition(const partition_identifier& id, boost::shared_ptr<partition_info>& out) const override;
  Common::Error find_partition_by_letter(const boost::shared_ptr<disk_identifier>& filter, char letter, uint32_t kind,
                                         boost::shared_ptr<partition_info>& out) const override;
  // The interface has default bodies for this method and get_name. Without these two overrides the
  // class would still compile, but would answer with an empty Guid and an empty name in place of
  // the wrapped computer's.
  Guid get_guid() const override { return wrapped_->get_guid(); }
  std::string get_name() const override { return wrapped_->get_name(); }
  // The caller's outputs change only on success.
  Common::Error lookup_partition_and_disk(uint32_t key, boost::shared_ptr<partition_info>& partition,
                                          boost::shared_ptr<disk_info>& disk) const override;
  boost::shared_ptr<volume_location> get_volume_location(const partition_identifier& id) const override;
  boost::shared_ptr<computer_identifier> get_identifier() const override { return wrapped_->get_identifier(); }
  bool reserved_flag_c() const override { return wrapped_->reserved_flag_c(); }

 private:
  WrapperObjectCreator* creator_;
  boost::shared_ptr<computer_info> wrapped_;
};

// Element has to be the type that Iterator's get returns, because it selects the Wrap overload and
// makes get a valid override. The position lives in the wrapped iterator alone, so two wrappers
// around the same iterator advance together.
template <class Iterator, class Element>
class IteratorWrapper : public Iterator {
 public:
  IteratorWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<Iterator>& wrapped)
      : creator_(creator), wrapped_(wrapped) {}
  bool is_valid() const override { return wrapped_->is_valid(); }
  void next() override { wrapped_->next(); }
  // The creator is asked on every call, so with the default one two calls at the same position
  // return two different wrappers; compare their identifiers, not the pointers.
  boost::shared_ptr<Element> get() const override { return creator_->Wrap(wrapped_->get()); }

 private:
  WrapperObjectCreator* creator_;
  boost::shared_ptr<Iterator> wrapped_;
};

// This class and the next two give the template a concrete name for WrapperObjectCreator to
// construct; they add nothing but the inherited constructor.
class ComputerIteratorWrapper : public IteratorWrapper<computer_iterator, computer_info> {
 public:
  using IteratorWrapper::IteratorWrapper;
};
class DiskIteratorWrapper : public IteratorWrapper<disk_iterator, disk_info> {
 public:
  using IteratorWrapper::IteratorWrapper;
};
class PartitionIteratorWrapper : public IteratorWrapper<partition_iterator, partition_info> {
 public:
  using IteratorWrapper::IteratorWrapper;
};

// Serves both as the plain disk decoration and as a base for disks that change a few operations.
// An override in a subclass affects only calls made on the wrapper: when the wrapped disk calls
// its own methods, it does not come back here.
class DiskInfoWrapper : public disk_info {
 public:
  DiskInfoWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<disk_info>& disk)
      : creator_(creator), disk_(disk) {}
  uint64_t get_size() const override { return disk_->get_size(); }
  uint32_t get_disk_number() const override { return disk_->get_disk_number(); }
  uint32_t get_bios_number() const override { return disk_->get_bios_number(); }
  Guid get_gpt_signature() const override { return disk_->get_gpt_signature(); }
  uint32_t get_nt_signature() const override { return disk_->get_nt_signature(); }
  // Wrapped as well, so going up from a disk to its computer and down again does not leave the
  // decorated graph.
  boost::shared_ptr<computer_info> get_computer() const override { return creator_->Wrap(disk_->get_computer()); }
  boost::shared_ptr<partition_iterator> get_partitions() const override {
    return creator_->Wrap(disk_->get_partitions());
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return disk_->transfer_sectors(op, first, buffer, count);
  }
  uint32_t get_sector_size() const override { return disk_->get_sector_size(); }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { disk_->get_geometry(locus); }
  // The wrapped disk builds and writes the record itself, so a subclass's transfer_sectors is not
  // used for it. The boot disk is passed on as given, possibly as a wrapper.
  Common::Error write_boot_record(const disk_info* bootDisk, uint64_t start, uint8_t* output) const override {
    return disk_->write_boot_record(bootDisk, start, output);
  }
  // The wrapped disk does the search, on its own undecorated partitions, and only the one it finds
  // goes to the creator.
  boost::shared_ptr<partition_info> find_partition_by_start(uint64_t start) const override {
    return creator_->Wrap(disk_->find_partition_by_start(start));
  }
  boost::shared_ptr<partition_info> find_partition_containing(uint64_t sector) const override {
    return creator_->Wrap(disk_->find_partition_containing(sector));
  }
  boost::shared_ptr<volume_location> get_volume_location_at(uint64_t sector) const override {
    return creator_->Wrap(disk_->get_volume_location_at(sector));
  }
  boost::shared_ptr<partition_info> find_partition_by_number(uint32_t kind, uint32_t number) const override {
    return creator_->Wrap(disk_->find_partition_by_number(kind, number));
  }
  boost::shared_ptr<disk_identifier> get_identifier() const override { return disk_->get_identifier(); }
  boost::shared_ptr<disk_identifier> get_source_identifier() const override { return disk_->get_source_identifier(); }
  boost::shared_ptr<disk_identifier> get_container() const override { return disk_->get_container(); }
  // The device comes from the wrapped disk, which knows nothing of this wrapper, so transfers
  // through it do not pass through a subclass's transfer_sectors.
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return disk_->get_simple_disk(); }
  bool reserved_query_a() const override { return disk_->reserved_query_a(); }
  bool reserved_query_b() const override { return disk_->reserved_query_b(); }
  uint32_t get_scheme_type() const override { return disk_->get_scheme_type(); }
  std::u16string get_display_name() const override { return disk_->get_display_name(); }
  uint32_t get_bus_kind() const override { return disk_->get_bus_kind(); }
  uint32_t get_position_a() const override { return disk_->get_position_a(); }
  uint32_t get_position_b() const override { return disk_->get_position_b(); }
  uint32_t get_position_c() const override { return disk_->get_position_c(); }
  std::string get_name() const override { return disk_->get_name(); }

 protected:
  // Gives subclasses the undecorated disk. An override has to call the operation it replaces
  // through this, since calling it on itself would recurse. The reference is good as long as the
  // wrapper lives, and the disk must not have been null.
  const disk_info& Wrapped() const { return *disk_; }

 private:
  WrapperObjectCreator* creator_;
  boost::shared_ptr<disk_info> disk_;
};

// Values are forwarded rather than worked out again from other forwarded values, so a partition
// that computes one of them in its own way, such as the first data sector, keeps that answer.
class PartitionInfoWrapper : public partition_info {
 public:
  PartitionInfoWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<partition_info>& wrapped)
      : creator_(creator), wrapped_(wrapped) {}
  uint64_t get_start() const override { return wrapped_->get_start(); }
  uint64_t get_size() const override { return wrapped_->get_size(); }
  uint32_t get_number(uint32_t kind) const override { return wrapped_->get_number(kind); }
  char get_drive_letter(uint32_t kind) const override { return wrapped_->get_drive_letter(kind); }
  char get_alternate_drive_letter() const override { return wrapped_->get_alternate_drive_letter(); }
  // Through the creator, so a partition reached from a decorated disk leads back to a decorated
  // disk, though with the default creator to a new wrapper and not the one the caller started
  // from.
  boost::shared_ptr<disk_info> get_disk() const override { return creator_->Wrap(wrapped_->get_disk()); }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return wrapped_->transfer_sectors(op, first, buffer, count);
  }
  uint32_t get_sectors_per_cluster() const override { return wrapped_->get_sectors_per_cluster(); }
  uint32_t get_fat_size() const override { return wrapped_->get_fat_size(); }
  uint32_t get_fat_count() const override { return wrapped_->get_fat_count(); }
  uint32_t get_root_entries() const override { return wrapped_->get_root_entries(); }
  uint32_t get_reserved_sectors() const override { return wrapped_->get_reserved_sectors(); }
  uint64_t get_first_data_sector() const override { return wrapped_->get_first_data_sector(); }
  uint32_t get_fs_type() const override { return wrapped_->get_fs_type(); }
  uint32_t get_partition_type() const override { return wrapped_->get_partition_type(); }
  // Ownership of the directory passes straight to the caller; the wrapper keeps no hold on it.
  rio_dir* mount() const override { return wrapped_->mount(); }
  boost::shared_ptr<partition_identifier> get_identifier() const override { return wrapped_->get_identifier(); }
  boost::shared_ptr<partition_identifier> get_parent_identifier() const override {
    return wrapped_->get_parent_identifier();
  }
  Guid get_partition_guid() const override { return wrapped_->get_partition_guid(); }
  Guid get_volume_guid() const override { return wrapped_->get_volume_guid(); }
  Guid get_type_guid() const override { return wrapped_->get_type_guid(); }
  std::string get_fs_uuid() const override { return wrapped_->get_fs_uuid(); }
  std::u16string get_text_a() const override { return wrapped_->get_text_a(); }
  std::u16string get_text_b() const override { return wrapped_->get_text_b(); }
  std::u16string get_text_c() const override { return wrapped_->get_text_c(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override {
    return wrapped_->get_writable_simple_disk();
  }
  std::u16string get_display_name() const override { return wrapped_->get_display_name(); }
  bool is_primary() const override { return wrapped_->is_primary(); }
  bool is_active() const override { return wrapped_->is_active(); }
  bool reserved_flag_b() const override { return wrapped_->reserved_flag_b(); }
  bool is_volume_member() const override { return wrapped_->is_volume_member(); }
  bool reserved_flag_d() const override { return wrapped_->reserved_flag_d(); }
  // Each place in the list is wrapped, not just the list returned, because a place leads on to a
  // disk.
  std::list<boost::shared_ptr<volume_location>> get_volume_locations() const override;
  Common::Error get_error(uint32_t unused) const override { return wrapped_->get_error(unused); }
  uint32_t get_sector_size() const override { return wrapped_->get_sector_size(); }
  // Has a default body in the interface that returns get_number(0). Without this override a
  // wrapped partition that numbers itself differently for Linux, such as a GPT entry, could show
  // the wrong number.
  uint32_t get_linux_number() const override { return wrapped_->get_linux_number(); }

 private:
  WrapperObjectCreator* creator_;
  boost::shared_ptr<partition_info> wrapped_;
};

// Start and size are plain numbers; the disk is the one way from here back into the graph, so it
// alone goes through the creator.
class VolumeLocationWrapper : public volume_location {
 public:
  VolumeLocationWrapper(WrapperObjectCreator* creator, const boost::shared_ptr<volume_location>& wrapped)
      : creator_(creator), wrapped_(wrapped) {}
  boost::shared_ptr<disk_info> get_disk() const override { return creator_->Wrap(wrapped_->get_disk()); }
  uint64_t get_start() const override { return wrapped_->get_start(); }
  uint64_t get_size() const override { return wrapped_->get_size(); }

 private:
  WrapperObjectCreator* creator_;
  boost::shared_ptr<volume_location> wrapped_;
};

// Reads and writes inside a partition go through the partition, counted
// from its start; sectors outside every partition go to the bare disk one
// at a time. A partition that is one extent of a volume spread over several
// places counts from the volume's start, not from this extent: its runs go
// to the bare disk too.
// Everything reached from it is the plain object.
class PartitionedIODiskInfo : public DiskInfoWrapper {
 public:
  // Only the address of the embedded creator is taken while it is built.
  explicit PartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk) : DiskInfoWrapper(&plain_, disk) {}
  // The buffer must hold count times the disk's sector size in bytes, since the position in it
  // advances by that size for partition runs too. On failure part of the request may already have
  // been carried out.
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override;

 private:
  // Built after the base class that holds its address, which works because the base constructor
  // only stores the pointer. Copying this disk would leave the copy's base pointing at the
  // original's creator, so share it by pointer instead.
  SimpleWrapperObjectCreator plain_;
};

// The disk must not be null: it is not checked here, and the first operation would dereference it.
// The result shares ownership of the disk.
boost::shared_ptr<disk_info> CreatePartitionedIODiskInfo(const boost::shared_ptr<disk_info>& disk);

// The disks of the inner iterator whose container equals the filter; every
// disk when the filter is empty.
class DiskSliceIterator : public disk_iterator {
 public:
  // Takes over the inner iterator from where it stands: disks already passed are not seen again.
  // It may advance the iterator at once, looking for the first match.
  DiskSliceIterator(const boost::shared_ptr<disk_iterator>& inner, const boost::shared_ptr<disk_identifier>& filter);
  // The inner iterator always rests on a disk that passes the filter or at its end, so its own
  // validity is the answer. Advancing it from outside would break that, and get could then return
  // a disk of another container.
  bool is_valid() const override { return inner_->is_valid(); }
  void next() override;
  boost::shared_ptr<disk_info> get() const override { return inner_->get(); }

 private:
  // Moves forward to the nearest disk that passes the filter, staying put if the current one does.
  // It must therefore follow a step of the inner iterator in next, or the same disk would come up
  // again.
  void Skip();
  boost::shared_ptr<disk_iterator> inner_;
  // Null stands for no filter, which is tested before any disk is looked at.
  boost::shared_ptr<disk_identifier> filter_;
};

}  // namespace qir
