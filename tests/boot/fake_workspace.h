#pragma once
// A computer of the detection workspace built from a plain description: its
// disks and their partitions answer what the test wrote, and the
// identities compare by number. It can hand out no iterator, a null element
// or throw where a test asks, to show how a walk or lookup meets a broken
// model. Every object is made anew, as the engine's are.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace TestBoot {

struct FakePartitionPlan {
  uint64_t start = 0;
  uint32_t number = 0;  // numbering kind 0
  uint32_t laterNumber = 0;  // numbering kinds 1 and 2
  uint32_t fsType = 0;
  uint32_t id = 0;      // 0: no identity
  uint32_t parent = 0;  // 0: no parent identity
  char letter = 0;
  bool active = false;
  bool primary = true;
  qir::Guid typeGuid;
  qir::Guid partitionGuid;
  std::string fsUuid;
  std::u16string devicePath;  // get_text_b
  std::u16string storedName;  // get_text_c
  uint32_t sectorSize = 512;
  uint64_t size = 1;
  // The file system mount() answers; none when unset.
  std::function<rio_dir*()> mounter;
  // Sector requests relative to the partition; refused when unset.
  std::function<Common::Error(uint32_t op, uint64_t first, void* buffer, uint64_t count)> io;
};

struct FakeDiskPlan {
  std::vector<FakePartitionPlan> partitions;
  uint32_t number = 0;
  uint32_t bios = 0;
  uint32_t ntSignature = 0;
  qir::Guid gptSignature;
  uint32_t scheme = 2;
  uint32_t sectorSize = 512;
  uint32_t id = 0;
  uint32_t container = 0;
  uint32_t bus = 0;
  uint32_t positions[3] = {0, 0, 0};
  bool noPartitionIterator = false;
  int nullPartitionAt = -1;    // the iterator hands out null there
  int throwAtPartition = -1;   // get() throws 0x600010 there
  // Sector requests of the disk; refused when unset.
  std::function<Common::Error(uint32_t op, uint64_t first, void* buffer, uint64_t count)> io;
};

struct FakeComputerPlan {
  std::vector<FakeDiskPlan> disks;
  uint32_t id = 0;
  bool current = true;
  bool noDiskIterator = false;
  int nullDiskAt = -1;
  int throwAtDisk = -1;  // get() throws 0x600011 there
  size_t* gets = nullptr;  // counts the disks and partitions handed out
};

constexpr uint32_t kFakePartitionThrow = 0x600010;
constexpr uint32_t kFakeDiskThrow = 0x600011;

// How many times fake identifiers were compared, for tests of how a walk
// grows.
inline size_t fakeIdentifierComparisons = 0;

template <class Interface>
class FakeIdentifier : public qir::identifier_base<Interface> {
 public:
  explicit FakeIdentifier(uint32_t value) : value_(value) {}
  using Base = typename qir::identifier_base<Interface>::Base;
  bool equals(const Base& other) const override {
    ++fakeIdentifierComparisons;
    const FakeIdentifier* fake = dynamic_cast<const FakeIdentifier*>(&other);
    return fake != nullptr && fake->value_ == value_;
  }
  bool lookup_key(std::string& key) const override {
    key = "F" + std::to_string(value_);
    return true;
  }
 private:
  uint32_t value_;
};

class FakePartitionId : public FakeIdentifier<qir::partition_identifier> {
 public:
  using FakeIdentifier::FakeIdentifier;
  bool equals_zo2(const qir::zo2_partition_identifier&) const override { return false; }
};
class FakeDiskId : public FakeIdentifier<qir::disk_identifier> {
 public:
  using FakeIdentifier::FakeIdentifier;
  bool equals_zo2(const qir::zo2_disk_identifier&) const override { return false; }
};
class FakeComputerId : public FakeIdentifier<qir::computer_identifier> {
 public:
  using FakeIdentifier::FakeIdentifier;
  bool equals_zo2(const qir::zo2_computer_identifier&) const override { return false; }
};

template <class T>
boost::shared_ptr<T> IdOrNone(uint32_t value) {
  return value == 0 ? boost::shared_ptr<T>() : boost::shared_ptr<T>(new T(value));
}

using PlanPointer = std::shared_ptr<const FakeComputerPlan>;

boost::shared_ptr<qir::computer_info> MakeFakeComputer(const PlanPointer& plan);
boost::shared_ptr<qir::disk_info> MakeFakeDisk(const PlanPointer& plan, size_t disk);

class FakePartition : public qir::partition_info_base {
 public:
  FakePartition(PlanPointer plan, size_t disk, size_t at) : plan_(std::move(plan)), disk_(disk), at_(at) {}
  const FakePartitionPlan& S() const { return plan_->disks[disk_].partitions[at_]; }
  uint64_t get_start() const override { return S().start; }
  uint64_t get_size() const override { return S().size; }
  uint32_t get_number(uint32_t kind) const override {
    return kind == 0 ? S().number : kind <= 2 ? S().laterNumber : 0;
  }
  char get_drive_letter(uint32_t) const override { return S().letter; }
  char get_alternate_drive_letter() const override { return 0; }
  boost::shared_ptr<qir::disk_info> get_disk() const override { return MakeFakeDisk(plan_, disk_); }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    if (S().io) return S().io(op, first, buffer, count);
    return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kUnsupported);
  }
  uint32_t get_sectors_per_cluster() const override { return 0; }
  uint32_t get_fat_size() const override { return 0; }
  uint32_t get_fat_count() const override { return 0; }
  uint32_t get_root_entries() const override { return 0; }
  uint32_t get_reserved_sectors() const override { return 0; }
  uint32_t get_fs_type() const override { return S().fsType; }
  uint32_t get_partition_type() const override { return 0; }
  rio_dir* mount() const override { return S().mounter ? S().mounter() : nullptr; }
  boost::shared_ptr<qir::partition_identifier> get_identifier() const override {
    return IdOrNone<FakePartitionId>(S().id);
  }
  boost::shared_ptr<qir::partition_identifier> get_parent_identifier() const override {
    return IdOrNone<FakePartitionId>(S().parent);
  }
  qir::Guid get_partition_guid() const override { return S().partitionGuid; }
  qir::Guid get_volume_guid() const override { return {}; }
  qir::Guid get_type_guid() const override { return S().typeGuid; }
  std::string get_fs_uuid() const override { return S().fsUuid; }
  std::u16string get_text_a() const override { return {}; }
  std::u16string get_text_b() const override { return S().devicePath; }
  std::u16string get_text_c() const override { return S().storedName; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const override { return {}; }
  std::u16string get_display_name() const override { return {}; }
  bool is_primary() const override { return S().primary; }
  bool is_active() const override { return S().active; }
  bool reserved_flag_b() const override { return false; }
  bool is_volume_member() const override { return false; }
  bool reserved_flag_d() const override { return false; }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override { return {}; }
  uint32_t get_sector_size() const override { return S().sectorSize; }

 private:
  PlanPointer plan_;
  size_t disk_;
  size_t at_;
};

class FakePartitionIterator : public qir::partition_iterator {
 public:
  FakePartitionIterator(PlanPointer plan, size_t disk) : plan_(std::move(plan)), disk_(disk) {}
  bool is_valid() const override { return at_ < plan_->disks[disk_].partitions.size(); }
  void next() override { ++at_; }
  boost::shared_ptr<qir::partition_info> get() const override {
    const FakeDiskPlan& d = plan_->disks[disk_];
    if (plan_->gets != nullptr) ++*plan_->gets;
    if (static_cast<int>(at_) == d.throwAtPartition) throw Common::Error(COMMON_LINE_TAG, kFakePartitionThrow);
    if (static_cast<int>(at_) == d.nullPartitionAt) return {};
    return boost::shared_ptr<qir::partition_info>(new FakePartition(plan_, disk_, at_));
  }

 private:
  PlanPointer plan_;
  size_t disk_;
  size_t at_ = 0;
};

class FakeDisk : public qir::disk_info_base {
 public:
  FakeDisk(PlanPointer plan, size_t at) : plan_(std::move(plan)), at_(at) {}
  const FakeDiskPlan& S() const { return plan_->disks[at_]; }
  uint64_t get_size() const override { return 0; }
  uint32_t get_disk_number() const override { return S().number; }
  uint32_t get_bios_number() const override { return S().bios; }
  qir::Guid get_gpt_signature() const override { return S().gptSignature; }
  uint32_t get_nt_signature() const override { return S().ntSignature; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return MakeFakeComputer(plan_); }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override {
    if (S().noPartitionIterator) return {};
    return boost::shared_ptr<qir::partition_iterator>(new FakePartitionIterator(plan_, at_));
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    if (S().io) return S().io(op, first, buffer, count);
    return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kUnsupported);
  }
  uint32_t get_sector_size() const override { return S().sectorSize; }
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override {
    return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kUnsupported);
  }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return IdOrNone<FakeDiskId>(S().id); }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override {
    return IdOrNone<FakeDiskId>(S().container);
  }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return S().scheme; }
  std::u16string get_display_name() const override { return {}; }
  uint32_t get_bus_kind() const override { return S().bus; }
  uint32_t get_position_a() const override { return S().positions[0]; }
  uint32_t get_position_b() const override { return S().positions[1]; }
  uint32_t get_position_c() const override { return S().positions[2]; }
  std::string get_name() const override { return {}; }

 private:
  PlanPointer plan_;
  size_t at_;
};

// The disks the filter admits, in order, with the plan's breakages.
class FakeDiskIterator : public qir::disk_iterator {
 public:
  FakeDiskIterator(PlanPointer plan, boost::shared_ptr<qir::disk_identifier> filter)
      : plan_(std::move(plan)), filter_(std::move(filter)) {
    Skip();
  }
  bool is_valid() const override { return at_ < plan_->disks.size(); }
  void next() override {
    ++at_;
    Skip();
  }
  boost::shared_ptr<qir::disk_info> get() const override {
    if (plan_->gets != nullptr) ++*plan_->gets;
    if (static_cast<int>(at_) == plan_->throwAtDisk) throw Common::Error(COMMON_LINE_TAG, kFakeDiskThrow);
    if (static_cast<int>(at_) == plan_->nullDiskAt) return {};
    return MakeFakeDisk(plan_, at_);
  }

 private:
  void Skip() {
    if (!filter_) return;
    while (at_ < plan_->disks.size()) {
      const uint32_t container = plan_->disks[at_].container;
      if (container != 0 && FakeDiskId(container).equals(*filter_)) return;
      ++at_;
    }
  }
  PlanPointer plan_;
  boost::shared_ptr<qir::disk_identifier> filter_;
  size_t at_ = 0;
};

class FakeComputer : public qir::computer_info_base {
 public:
  explicit FakeComputer(PlanPointer plan) : plan_(std::move(plan)) {}
  boost::shared_ptr<qir::disk_iterator> get_disks_filtered(
      const boost::shared_ptr<qir::disk_identifier>& filter) const override {
    if (plan_->noDiskIterator) return {};
    return boost::shared_ptr<qir::disk_iterator>(new FakeDiskIterator(plan_, filter));
  }
  bool is_current() const override { return plan_->current; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_offline() const override { return false; }
  uint32_t reserved_value() const override { return 0; }
  Common::Error find_partition(const qir::partition_identifier&,
                               boost::shared_ptr<qir::partition_info>&) const override {
    return Common::Error(COMMON_LINE_TAG, qir::WorkspaceCodes::kUnsupported);
  }
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<qir::partition_info>&,
                                          boost::shared_ptr<qir::disk_info>&) const override {
    return {};
  }
  boost::shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier&) const override {
    return {};
  }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override {
    return IdOrNone<FakeComputerId>(plan_->id);
  }
  bool reserved_flag_c() const override { return false; }

 protected:
  PlanPointer plan_;
};

inline boost::shared_ptr<qir::computer_info> MakeFakeComputer(const PlanPointer& plan) {
  return boost::shared_ptr<qir::computer_info>(new FakeComputer(plan));
}

inline boost::shared_ptr<qir::disk_info> MakeFakeDisk(const PlanPointer& plan, size_t disk) {
  return boost::shared_ptr<qir::disk_info>(new FakeDisk(plan, disk));
}

// A workspace of several fake computers.
class FakeWorkspace : public qir::computers_workspace_base {
 public:
  explicit FakeWorkspace(std::vector<FakeComputerPlan> computers) {
    for (FakeComputerPlan& c : computers) computers_.push_back(std::make_shared<const FakeComputerPlan>(std::move(c)));
  }
  boost::shared_ptr<qir::computer_iterator> get_computers() const override {
    return boost::shared_ptr<qir::computer_iterator>(new Iterator(computers_));
  }
  void retain_partition(const qir::partition_info*, uint32_t) override {}

 private:
  class Iterator : public qir::computer_iterator {
   public:
    explicit Iterator(const std::vector<PlanPointer>& computers) : computers_(computers) {}
    bool is_valid() const override { return at_ < computers_.size(); }
    void next() override { ++at_; }
    boost::shared_ptr<qir::computer_info> get() const override { return MakeFakeComputer(computers_[at_]); }

   private:
    const std::vector<PlanPointer>& computers_;
    size_t at_ = 0;
  };
  std::vector<PlanPointer> computers_;
};

inline PlanPointer Share(FakeComputerPlan plan) { return std::make_shared<const FakeComputerPlan>(std::move(plan)); }

}  // namespace TestBoot
