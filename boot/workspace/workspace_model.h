#pragma once
// The OS-detection workspace: computers that hold disks, disks that hold
// partitions, and the identities that tell the same object apart across
// two workspaces. Detection, loader handling and the boot repair read the
// layout only through these classes, never the engine's model directly.
// Failures are returned as records; an engine-backed implementation lets
// the engine's own exceptions through. Every object is handed out anew.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/guid.h"

class rio_dir;

namespace Fdisk {
class SimpleDisk;
struct AdvancedLocus;
}  // namespace Fdisk

namespace qir {

using Guid = Common::Guid;

// The file-system kinds the shared bodies tell apart.
namespace FsTypes {
constexpr uint32_t kNone = 0;
constexpr uint32_t kFat16 = 13;
constexpr uint32_t kFat32 = 14;
}  // namespace FsTypes

// Sector operation codes of the sector devices.
namespace SectorOps {
constexpr uint32_t kRead = 2;
constexpr uint32_t kWrite = 3;
}  // namespace SectorOps

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

class zo2_computer_identifier;
class zo2_disk_identifier;
class zo2_partition_identifier;

// The five comparisons of an identity; `equals` asks the other side, so
// the other identifier's class decides.
template <class Zo2>
class basic_identifier {
 public:
  virtual ~basic_identifier() = default;
  virtual bool equals(const basic_identifier& other) const = 0;
  virtual bool equals_kind1(const basic_identifier& other) const = 0;
  virtual bool equals_zo2(const Zo2& other) const = 0;
  virtual bool equals_kind3(const basic_identifier& other) const = 0;
  virtual bool equals_kind4(const basic_identifier& other) const = 0;
  // Bytes that two identifiers of kinds that have them share exactly when
  // they are equal, so a layout's objects can be found through a map; a
  // kind without them answers false and is compared with `equals`.
  virtual bool lookup_key(std::string& key) const {
    (void)key;
    return false;
  }
};

class computer_identifier : public basic_identifier<zo2_computer_identifier> {};
class disk_identifier : public basic_identifier<zo2_disk_identifier> {};
class partition_identifier : public basic_identifier<zo2_partition_identifier> {};

// Kinds this program never makes answer false.
template <class Interface>
class identifier_base : public Interface {
 public:
  using Base = typename Interface::basic_identifier;
  bool equals_kind1(const Base&) const override { return false; }
  bool equals_kind3(const Base&) const override { return false; }
  bool equals_kind4(const Base&) const override { return false; }
};
using computer_identifier_base = identifier_base<computer_identifier>;
using disk_identifier_base = identifier_base<disk_identifier>;
using partition_identifier_base = identifier_base<partition_identifier>;

// Single pass: once at its end an iterator stays there.
template <class E>
class basic_iterator {
 public:
  virtual ~basic_iterator() = default;
  virtual bool is_valid() const = 0;
  virtual void next() = 0;
  virtual boost::shared_ptr<E> get() const = 0;
};

class computer_info;
class disk_info;
class partition_info;
class volume_location;

class computer_iterator : public basic_iterator<computer_info> {};
class disk_iterator : public basic_iterator<disk_info> {};
class partition_iterator : public basic_iterator<partition_info> {};

class computers_workspace {
 public:
  virtual ~computers_workspace() = default;
  virtual boost::shared_ptr<computer_info> get_current_computer() const = 0;
  virtual boost::shared_ptr<computer_iterator> get_computers() const = 0;
  virtual bool reserved_query_a() const = 0;
  virtual void reserved_action_a() = 0;
  virtual void reserved_action_b() = 0;
  virtual void reserved_action_c() = 0;
  virtual void retain_partition(const partition_info* partition, uint32_t slot) = 0;
  virtual void reserved_setter(bool value) = 0;
  virtual bool reserved_query_b() const = 0;
};

class computers_workspace_base : public computers_workspace {
 public:
  boost::shared_ptr<computer_info> get_current_computer() const override;
  bool reserved_query_a() const override { return false; }
  void reserved_action_a() override {}
  void reserved_action_b() override {}
  void reserved_action_c() override {}
  void reserved_setter(bool) override {}
  bool reserved_query_b() const override { return false; }
};

class computer_info {
 public:
  virtual ~computer_info() = default;
  virtual boost::shared_ptr<disk_iterator> get_disks() const = 0;
  virtual boost::shared_ptr<disk_iterator> get_disks_filtered(const boost::shared_ptr<disk_identifier>& filter) const = 0;
  virtual bool is_current() const = 0;
  virtual bool reserved_flag_a() const = 0;
  virtual bool reserved_flag_b() const = 0;
  virtual bool is_offline() const = 0;
  virtual uint32_t reserved_value() const = 0;
  virtual Common::Error find_partition(const partition_identifier& id, boost::shared_ptr<partition_info>& out) const = 0;
  virtual Common::Error find_partition_by_letter(const boost::shared_ptr<disk_identifier>& filter, char letter,
                                                 uint32_t kind, boost::shared_ptr<partition_info>& out) const = 0;
  virtual Guid get_guid() const { return Guid(); }
  virtual std::string get_name() const { return std::string(); }
  virtual Common::Error lookup_partition_and_disk(uint32_t key, boost::shared_ptr<partition_info>& partition,
                                                  boost::shared_ptr<disk_info>& disk) const = 0;
  virtual boost::shared_ptr<volume_location> get_volume_location(const partition_identifier& id) const = 0;
  virtual boost::shared_ptr<computer_identifier> get_identifier() const = 0;
  virtual bool reserved_flag_c() const = 0;
};

class computer_info_base : public computer_info {
 public:
  boost::shared_ptr<disk_iterator> get_disks() const override;
  Common::Error find_partition_by_letter(const boost::shared_ptr<disk_identifier>& filter, char letter, uint32_t kind,
                                         boost::shared_ptr<partition_info>& out) const override;
};

class disk_info {
 public:
  virtual ~disk_info() = default;
  virtual uint64_t get_size() const = 0;
  virtual uint32_t get_disk_number() const = 0;
  virtual uint32_t get_bios_number() const = 0;
  virtual Guid get_gpt_signature() const = 0;
  virtual uint32_t get_nt_signature() const = 0;
  virtual boost::shared_ptr<computer_info> get_computer() const = 0;
  virtual boost::shared_ptr<partition_iterator> get_partitions() const = 0;
  virtual Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const = 0;
  virtual uint32_t get_sector_size() const = 0;
  virtual void get_geometry(Fdisk::AdvancedLocus& locus) const = 0;
  // `output` null writes the record; otherwise it receives the 512 bytes
  // and nothing is written.
  virtual Common::Error write_boot_record(const disk_info* bootDisk, uint64_t start, uint8_t* output) const = 0;
  virtual boost::shared_ptr<partition_info> find_partition_by_start(uint64_t start) const = 0;
  virtual boost::shared_ptr<partition_info> find_partition_containing(uint64_t sector) const = 0;
  virtual boost::shared_ptr<volume_location> get_volume_location_at(uint64_t sector) const = 0;
  virtual boost::shared_ptr<partition_info> find_partition_by_number(uint32_t kind, uint32_t number) const = 0;
  virtual boost::shared_ptr<disk_identifier> get_identifier() const = 0;
  virtual boost::shared_ptr<disk_identifier> get_source_identifier() const = 0;
  virtual boost::shared_ptr<disk_identifier> get_container() const = 0;
  virtual boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const = 0;
  virtual bool reserved_query_a() const = 0;
  virtual bool reserved_query_b() const = 0;
  virtual uint32_t get_scheme_type() const = 0;
  virtual std::u16string get_display_name() const = 0;
  virtual uint32_t get_bus_kind() const = 0;
  virtual uint32_t get_position_a() const = 0;
  virtual uint32_t get_position_b() const = 0;
  virtual uint32_t get_position_c() const = 0;
  virtual std::string get_name() const = 0;
};

class disk_info_base : public disk_info {
 public:
  boost::shared_ptr<partition_info> find_partition_by_start(uint64_t start) const override;
  boost::shared_ptr<partition_info> find_partition_containing(uint64_t sector) const override;
  boost::shared_ptr<partition_info> find_partition_by_number(uint32_t kind, uint32_t number) const override;
};

class partition_info {
 public:
  virtual ~partition_info() = default;
  virtual uint64_t get_start() const = 0;
  virtual uint64_t get_size() const = 0;
  virtual uint32_t get_number(uint32_t kind) const = 0;
  virtual char get_drive_letter(uint32_t kind) const = 0;
  virtual char get_alternate_drive_letter() const = 0;
  virtual boost::shared_ptr<disk_info> get_disk() const = 0;
  virtual Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const = 0;
  virtual uint32_t get_sectors_per_cluster() const = 0;
  virtual uint32_t get_fat_size() const = 0;
  virtual uint32_t get_fat_count() const = 0;
  virtual uint32_t get_root_entries() const = 0;
  virtual uint32_t get_reserved_sectors() const = 0;
  virtual uint64_t get_first_data_sector() const = 0;
  virtual uint32_t get_fs_type() const = 0;
  virtual uint32_t get_partition_type() const = 0;
  // The caller owns the directory; null when nothing can be mounted.
  virtual rio_dir* mount() const = 0;
  virtual boost::shared_ptr<partition_identifier> get_identifier() const = 0;
  virtual boost::shared_ptr<partition_identifier> get_parent_identifier() const = 0;
  virtual Guid get_partition_guid() const = 0;
  virtual Guid get_volume_guid() const = 0;
  virtual Guid get_type_guid() const = 0;
  virtual std::string get_fs_uuid() const = 0;
  virtual std::u16string get_text_a() const = 0;
  virtual std::u16string get_text_b() const = 0;
  virtual std::u16string get_text_c() const = 0;
  virtual boost::shared_ptr<Fdisk::SimpleDisk> get_writable_simple_disk() const = 0;
  virtual std::u16string get_display_name() const = 0;
  virtual bool is_primary() const = 0;
  virtual bool is_active() const = 0;
  virtual bool reserved_flag_b() const = 0;
  virtual bool is_volume_member() const = 0;
  virtual bool reserved_flag_d() const = 0;
  virtual std::list<boost::shared_ptr<volume_location>> get_volume_locations() const = 0;
  virtual Common::Error get_error(uint32_t unused) const = 0;
  virtual uint32_t get_sector_size() const = 0;
  // The number Linux puts after the disk's name (sda3): an MBR entry's
  // number, a GPT entry's place in its array; 0 when none.
  virtual uint32_t get_linux_number() const { return get_number(0); }
};

class partition_info_base : public partition_info {
 public:
  uint64_t get_first_data_sector() const override;
  Common::Error get_error(uint32_t) const override { return Common::Error(); }
};

class volume_location {
 public:
  virtual ~volume_location() = default;
  virtual boost::shared_ptr<disk_info> get_disk() const = 0;
  virtual uint64_t get_start() const = 0;
  virtual uint64_t get_size() const = 0;
};

class volume_location_base : public volume_location {};

// Facility 0x60: the workspace model's own answers.
namespace WorkspaceCodes {
constexpr uint32_t kUnsupported = 0x600000;
constexpr uint32_t kNothingFound = 0x600005;
constexpr uint32_t kNoDiskObject = 0x600066;
}  // namespace WorkspaceCodes

// 0x600066 "Disk <n> is not contain disk object".
Common::Error NoDiskObjectError(uint64_t lineTag, uint32_t disk);

}  // namespace qir
