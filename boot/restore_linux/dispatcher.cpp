#include "boot/restore_linux/dispatcher.h"

#include <string>

#include "boot/restore_linux/detail/dispatcher_core.h"
#include "common/error.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace detail {
namespace {

constexpr int32_t kDispatchTraceDebug = 1;
constexpr int32_t kDispatchTraceWarning = 3;
constexpr uint32_t kDispatchTraceComponent = 0x1D;
constexpr uint32_t kMsgDispatchNoMachine = 5891;

void TraceDispatched(const char16_t* templ, const std::u16string& name) {
  Fdisk::FormatMessage text(templ);
  text << name;
  Common::Trace(kDispatchTraceDebug, kDispatchTraceComponent, 0, text.c_str());
}

template <class Entry, class Object>
Entry* FindDispatched(std::vector<Entry>& list, const boost::shared_ptr<Object>& object) {
  if (!object) return nullptr;
  const auto id = object->get_identifier();
  if (!id) return nullptr;
  for (Entry& entry : list) {
    const auto& have = entry.Id();
    if (have && have->equals(*id)) return &entry;
  }
  return nullptr;
}

template <class Entry, class Object>
bool AddDispatched(std::vector<Entry>& list, const boost::shared_ptr<Object>& object) {
  if (FindDispatched(list, object)) return false;
  Entry entry;
  entry.object = object;
  list.push_back(entry);
  return true;
}

// Walks an inner iterator, handing out what the transform keeps; an
// element transformed to nothing is stepped over.
template <class Base, class Record>
class TransformIterator : public Base {
 public:
  explicit TransformIterator(const boost::shared_ptr<qir::basic_iterator<Record>>& inner) : inner_(inner) {}
  bool is_valid() const override {
    if (positioned_) return current_ != nullptr;
    current_.reset();
    positioned_ = true;
    return Advance();
  }
  void next() override {
    current_.reset();
    if (!inner_) return;
    inner_->next();
    Advance();
  }
  boost::shared_ptr<Record> get() const override { return current_; }

 protected:
  virtual boost::shared_ptr<Record> Transform(const boost::shared_ptr<Record>& record) const = 0;

 private:
  bool Advance() const {
    if (!inner_) return false;
    while (inner_->is_valid()) {
      current_ = Transform(inner_->get());
      if (current_) return true;
      inner_->next();
    }
    return false;
  }
  boost::shared_ptr<qir::basic_iterator<Record>> inner_;
  mutable boost::shared_ptr<Record> current_;
  mutable bool positioned_ = false;
};

boost::shared_ptr<qir::computer_info> WrapThroughCore(WrapperCoreImpl& core,
                                                      const boost::shared_ptr<qir::computer_info>& record) {
  return record ? core.WrapComputer(record) : nullptr;
}
boost::shared_ptr<qir::disk_info> WrapThroughCore(WrapperCoreImpl& core, const boost::shared_ptr<qir::disk_info>& record) {
  return record ? core.WrapDisk(record) : nullptr;
}
boost::shared_ptr<qir::partition_info> WrapThroughCore(WrapperCoreImpl& core,
                                                       const boost::shared_ptr<qir::partition_info>& record) {
  return record ? core.WrapPartition(record) : nullptr;
}

// Hands out the collected object equal to each element, wrapped.
template <class Base, class Record>
class DispatchedIterator : public TransformIterator<Base, Record> {
 public:
  DispatchedIterator(const boost::shared_ptr<qir::basic_iterator<Record>>& inner,
                     const boost::shared_ptr<WrapperCoreImpl>& core)
      : TransformIterator<Base, Record>(inner), core_(core) {}

 protected:
  boost::shared_ptr<Record> Transform(const boost::shared_ptr<Record>& record) const override {
    return WrapThroughCore(*core_, record);
  }

 private:
  boost::shared_ptr<WrapperCoreImpl> core_;
};

using DispatchedComputers = DispatchedIterator<qir::computer_iterator, qir::computer_info>;
using DispatchedDisks = DispatchedIterator<qir::disk_iterator, qir::disk_info>;
using DispatchedPartitions = DispatchedIterator<qir::partition_iterator, qir::partition_info>;

// A copy of the collected computers at the time it was made.
class ComputersFromList : public qir::computer_iterator {
 public:
  explicit ComputersFromList(std::vector<boost::shared_ptr<qir::computer_info>> list) : list_(std::move(list)) {}
  bool is_valid() const override { return at_ < list_.size(); }
  void next() override {
    if (at_ < list_.size()) ++at_;
  }
  boost::shared_ptr<qir::computer_info> get() const override { return at_ < list_.size() ? list_[at_] : nullptr; }

 private:
  std::vector<boost::shared_ptr<qir::computer_info>> list_;
  size_t at_ = 0;
};

class DispatchedPartitionInfo : public qir::partition_info_base {
 public:
  DispatchedPartitionInfo(const boost::shared_ptr<WrapperCoreImpl>& core,
                          const boost::shared_ptr<qir::partition_info>& delegate)
      : core_(core), delegate_(delegate) {}
  uint64_t get_start() const override { return delegate_->get_start(); }
  uint64_t get_size() const override { return delegate_->get_size(); }
  uint32_t get_number(uint32_t kind) const override { return delegate_->get_number(kind); }
  char get_drive_letter(uint32_t kind) const override { return delegate_->get_drive_letter(kind); }
  char get_alternate_drive_letter() const override { return delegate_->get_alternate_drive_letter(); }
  boost::shared_ptr<qir::disk_info> get_disk() const override {
    const boost::shared_ptr<qir::disk_info> disk = delegate_->get_disk();
    return disk ? core_->WrapDisk(disk) : nullptr;
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return delegate_->transfer_sectors(op, first, buffer, count);
  }
  uint32_t get_sectors_per_cluster() const override { return delegate_->get_sectors_per_cluster(); }
  uint32_t get_fat_size() const override { return delegate_->get_fat_size(); }
  uint32_t get_fat_count() const override { return delegate_->get_fat_count(); }
  uint32_t get_root_entries() const override { return delegate_->get_root_entries(); }
  uint32_t get_reserved_sectors() const override { return delegate_->get_reserved_sectors(); }
  uint32_t get_fs_type() const override { return delegate_->get_fs_type(); }
  uint32_t get_partition_type() const override { return delegate_->get_partition_type(); }
  rio_dir* mount() const override { return delegate_->mount(); }
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override { return delegate_->get_identifier(); }
  boost::shared_ptr<qir::partition_identifier> get_parent_identifier() const override {
    return delegate_->get_parent_identifier();
  }
  qir::Guid get_partition_guid() const override { return delegate_->get_partition_guid(); }
  qir::Guid get_volume_guid() const override { return delegate_->get_volume_guid(); }
  qir::Guid get_type_guid() const override { return delegate_->get_type_guid(); }
  std::string get_fs_uuid() const override { return delegate_->get_fs_uuid(); }
  std::u16string get_text_a() const override { return delegate_->get_text_a(); }
  std::u16string get_text_b() const override { return delegate_->get_text_b(); }
  std::u16string get_text_c() const override { return delegate_->get_text_c(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override {
    return delegate_->get_writable_simple_disk();
  }
  std::u16string get_display_name() const override { return delegate_->get_display_name(); }
  bool is_primary() const override { return delegate_->is_primary(); }
  bool is_active() const override { return delegate_->is_active(); }
  bool reserved_flag_b() const override { return delegate_->reserved_flag_b(); }
  bool is_volume_member() const override { return delegate_->is_volume_member(); }
  bool reserved_flag_d() const override { return delegate_->reserved_flag_d(); }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override {
    return delegate_->get_volume_locations();
  }
  uint32_t get_sector_size() const override { return delegate_->get_sector_size(); }
  uint32_t get_linux_number() const override { return delegate_->get_linux_number(); }

 private:
  boost::shared_ptr<WrapperCoreImpl> core_;
  boost::shared_ptr<qir::partition_info> delegate_;
};

class DispatchedDiskInfo : public qir::disk_info_base {
 public:
  DispatchedDiskInfo(const boost::shared_ptr<WrapperCoreImpl>& core, const boost::shared_ptr<qir::disk_info>& delegate)
      : core_(core), delegate_(delegate) {}
  uint64_t get_size() const override { return delegate_->get_size(); }
  uint32_t get_disk_number() const override { return delegate_->get_disk_number(); }
  uint32_t get_bios_number() const override { return delegate_->get_bios_number(); }
  qir::Guid get_gpt_signature() const override { return delegate_->get_gpt_signature(); }
  uint32_t get_nt_signature() const override { return delegate_->get_nt_signature(); }
  boost::shared_ptr<qir::computer_info> get_computer() const override {
    const boost::shared_ptr<qir::computer_info> computer = delegate_->get_computer();
    return computer ? core_->WrapComputer(computer) : nullptr;
  }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override {
    return boost::shared_ptr<qir::partition_iterator>(new DispatchedPartitions(delegate_->get_partitions(), core_));
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return delegate_->transfer_sectors(op, first, buffer, count);
  }
  uint32_t get_sector_size() const override { return delegate_->get_sector_size(); }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { delegate_->get_geometry(locus); }
  Common::Error write_boot_record(const qir::disk_info* bootDisk, uint64_t start, uint8_t* output) const override {
    return delegate_->write_boot_record(bootDisk, start, output);
  }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t sector) const override {
    return delegate_->get_volume_location_at(sector);
  }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return delegate_->get_identifier(); }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override {
    return delegate_->get_source_identifier();
  }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return delegate_->get_container(); }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return delegate_->get_simple_disk(); }
  bool reserved_query_a() const override { return delegate_->reserved_query_a(); }
  bool reserved_query_b() const override { return delegate_->reserved_query_b(); }
  uint32_t get_scheme_type() const override { return delegate_->get_scheme_type(); }
  std::u16string get_display_name() const override { return delegate_->get_display_name(); }
  uint32_t get_bus_kind() const override { return delegate_->get_bus_kind(); }
  uint32_t get_position_a() const override { return delegate_->get_position_a(); }
  uint32_t get_position_b() const override { return delegate_->get_position_b(); }
  uint32_t get_position_c() const override { return delegate_->get_position_c(); }
  std::string get_name() const override { return delegate_->get_name(); }

 private:
  boost::shared_ptr<WrapperCoreImpl> core_;
  boost::shared_ptr<qir::disk_info> delegate_;
};

class DispatchedComputerInfo : public qir::computer_info_base {
 public:
  DispatchedComputerInfo(const boost::shared_ptr<WrapperCoreImpl>& core,
                         const boost::shared_ptr<qir::computer_info>& delegate)
      : core_(core), delegate_(delegate) {}
  boost::shared_ptr<qir::disk_iterator> get_disks_filtered(
      const boost::shared_ptr<qir::disk_identifier>& filter) const override {
    return boost::shared_ptr<qir::disk_iterator>(new DispatchedDisks(delegate_->get_disks_filtered(filter), core_));
  }
  bool is_current() const override { return delegate_->is_current(); }
  bool reserved_flag_a() const override { return delegate_->reserved_flag_a(); }
  bool reserved_flag_b() const override { return delegate_->reserved_flag_b(); }
  // The view is never offline, whatever the machine behind it is.
  bool is_offline() const override { return false; }
  uint32_t reserved_value() const override { return delegate_->reserved_value(); }
  // Not answered through the view: it could lead outside the collected set.
  Common::Error find_partition(const qir::partition_identifier&, boost::shared_ptr<qir::partition_info>&) const override {
    return Common::Error(COMMON_LINE_TAG, 1);
  }
  qir::Guid get_guid() const override { return delegate_->get_guid(); }
  std::string get_name() const override { return delegate_->get_name(); }
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<qir::partition_info>&,
                                          boost::shared_ptr<qir::disk_info>&) const override {
    return Common::Error();
  }
  boost::shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier& id) const override {
    return delegate_->get_volume_location(id);
  }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override { return delegate_->get_identifier(); }
  bool reserved_flag_c() const override { return delegate_->reserved_flag_c(); }

 private:
  boost::shared_ptr<WrapperCoreImpl> core_;
  boost::shared_ptr<qir::computer_info> delegate_;
};

}  // namespace

template <class Object, class Identifier>
const boost::shared_ptr<Identifier>& WrapperCoreImpl::Entry<Object, Identifier>::Id() {
  if (!idRead) {
    idRead = true;
    if (object) id = object->get_identifier();
  }
  return id;
}

void WrapperCoreImpl::DispatchPartition(const boost::shared_ptr<qir::partition_info>& partition) {
  if (!partition) return;
  const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
  const boost::shared_ptr<qir::computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (!computer) {
    Fdisk::FormatMessage text(Common::Msg(kMsgDispatchNoMachine));
    text << partition->get_display_name();
    Common::TraceError(kDispatchTraceWarning, Common::Error::ErrorW(COMMON_LINE_TAG, kDispatchNoMachine, text.c_str()));
    return;
  }
  AddDispatched(computers_, computer);
  if (AddDispatched(disks_, disk)) TraceDispatched(u"Added dispatched dependent disk '{0}'", disk->get_display_name());
  if (AddDispatched(partitions_, partition))
    TraceDispatched(u"Added dispatched partition '{0}'", partition->get_display_name());
}

void WrapperCoreImpl::CollectRest(const boost::shared_ptr<qir::disk_info>& disk, bool diskAnyway) {
  bool added = false;
  if (const boost::shared_ptr<qir::partition_iterator> parts = disk->get_partitions()) {
    for (; parts->is_valid(); parts->next()) {
      const boost::shared_ptr<qir::partition_info> partition = parts->get();
      if (!partition || !AddDispatched(partitions_, partition)) continue;
      TraceDispatched(u"Added rest dispatched partition '{0}'", partition->get_display_name());
      added = true;
    }
  }
  if ((added || diskAnyway) && AddDispatched(disks_, disk))
    TraceDispatched(u"Added rest dispatched disk '{0}'", disk->get_display_name());
}

void WrapperCoreImpl::CollectRestOfComputers(bool allDisks) {
  std::vector<boost::shared_ptr<qir::computer_info>> computers;
  for (const ComputerEntry& entry : computers_) computers.push_back(entry.object);
  for (const auto& computer : computers) {
    const boost::shared_ptr<qir::disk_iterator> disks = computer->get_disks_filtered(nullptr);
    if (!disks) continue;
    for (; disks->is_valid(); disks->next()) {
      const boost::shared_ptr<qir::disk_info> disk = disks->get();
      if (disk) CollectRest(disk, allDisks);
    }
  }
}

void WrapperCoreImpl::DispatchAllDisks() { CollectRestOfComputers(true); }

void WrapperCoreImpl::DispatchRestPartitions() { CollectRestOfComputers(false); }

boost::shared_ptr<qir::computer_iterator> WrapperCoreImpl::EnumerateComputers() {
  const boost::shared_ptr<WrapperCoreImpl> self = shared_from_this();
  std::vector<boost::shared_ptr<qir::computer_info>> computers;
  for (const ComputerEntry& entry : computers_) computers.push_back(entry.object);
  const boost::shared_ptr<qir::computer_iterator> inner(new ComputersFromList(std::move(computers)));
  return boost::shared_ptr<qir::computer_iterator>(new DispatchedComputers(inner, self));
}

boost::shared_ptr<qir::computer_info> WrapperCoreImpl::WrapComputer(
    const boost::shared_ptr<qir::computer_info>& computer) {
  const ComputerEntry* entry = FindDispatched(computers_, computer);
  if (!entry) return nullptr;
  return boost::shared_ptr<qir::computer_info>(new DispatchedComputerInfo(shared_from_this(), entry->object));
}

boost::shared_ptr<qir::disk_info> WrapperCoreImpl::WrapDisk(const boost::shared_ptr<qir::disk_info>& disk) {
  const DiskEntry* entry = FindDispatched(disks_, disk);
  if (!entry) return nullptr;
  return boost::shared_ptr<qir::disk_info>(new DispatchedDiskInfo(shared_from_this(), entry->object));
}

boost::shared_ptr<qir::partition_info> WrapperCoreImpl::WrapPartition(
    const boost::shared_ptr<qir::partition_info>& partition) {
  const PartitionEntry* entry = FindDispatched(partitions_, partition);
  if (!entry) return nullptr;
  return boost::shared_ptr<qir::partition_info>(new DispatchedPartitionInfo(shared_from_this(), entry->object));
}

}  // namespace detail

boost::shared_ptr<PartitionsDispatcher> CreatePartitionsDispatcher() {
  const boost::shared_ptr<detail::WrapperCoreImpl> core(new detail::WrapperCoreImpl());
  return core;
}

}  // namespace RestoreAnywhere
