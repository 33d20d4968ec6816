#pragma once
// A computer of the engine's model as the workspace shows it. It keeps the
// engine computer alive; whether writes are allowed goes on to every disk
// and partition made from it (the OS reader's computer allows none).
#include <cstdint>
#include <string>

#include "boot/workspace/workspace_model.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class ComputerImpl;
}  // namespace Fdisk

namespace qir {

class zo2_computer_info : public computer_info_base {
 public:
  // An expired computer throws BadWeakPtr 0x100C01.
  zo2_computer_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer, bool isCurrent, uint32_t writesAllowed);

  // Engine-backed disks belong to no container: the filter is not used.
  boost::shared_ptr<disk_iterator> get_disks_filtered(const boost::shared_ptr<disk_identifier>& filter) const override;
  bool is_current() const override { return isCurrent_; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_offline() const override { return false; }
  uint32_t reserved_value() const override { return 0; }
  // Not on this computer: 0x101C09 "Object 'Partition' cannot be found.".
  Common::Error find_partition(const partition_identifier& id, boost::shared_ptr<partition_info>& out) const override;
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<partition_info>&,
                                          boost::shared_ptr<disk_info>&) const override {
    return Common::Error();
  }
  boost::shared_ptr<volume_location> get_volume_location(const partition_identifier& id) const override;
  boost::shared_ptr<computer_identifier> get_identifier() const override;
  bool reserved_flag_c() const override { return false; }
  virtual std::string get_extra_name() const { return std::string(); }

  const Fdisk::WiseObject<Fdisk::ComputerImpl>& GetComputer() const noexcept { return computer_; }
  uint32_t GetWritesAllowed() const noexcept { return writesAllowed_; }

 private:
  Fdisk::WiseObject<Fdisk::ComputerImpl> computer_;
  bool isCurrent_;
  uint32_t writesAllowed_;
};

}  // namespace qir
