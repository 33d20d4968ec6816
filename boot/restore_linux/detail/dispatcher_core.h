#pragma once
// The collecting core behind the dispatcher: three insertion-ordered lists
// whose entries keep their object's identifier once asked. Wrapped records
// and iterators hold the core, which reaches itself through its shared
// owner; a core without one cannot wrap (boost::bad_weak_ptr).
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "boot/restore_linux/dispatcher.h"

namespace RestoreAnywhere {
namespace detail {

class WrapperCore {
 public:
  virtual ~WrapperCore() = default;
  // The wrapped form of the collected object equal to the argument; empty
  // when none is.
  virtual boost::shared_ptr<qir::computer_info> WrapComputer(const boost::shared_ptr<qir::computer_info>& computer) = 0;
  virtual boost::shared_ptr<qir::disk_info> WrapDisk(const boost::shared_ptr<qir::disk_info>& disk) = 0;
  virtual boost::shared_ptr<qir::partition_info> WrapPartition(
      const boost::shared_ptr<qir::partition_info>& partition) = 0;
};

class WrapperCoreImpl : public WrapperCore,
                        public PartitionsDispatcher,
                        public boost::enable_shared_from_this<WrapperCoreImpl> {
 public:
  void DispatchPartition(const boost::shared_ptr<qir::partition_info>& partition) override;
  void DispatchAllDisks() override;
  void DispatchRestPartitions() override;
  boost::shared_ptr<qir::computer_iterator> EnumerateComputers() override;

  boost::shared_ptr<qir::computer_info> WrapComputer(const boost::shared_ptr<qir::computer_info>& computer) override;
  boost::shared_ptr<qir::disk_info> WrapDisk(const boost::shared_ptr<qir::disk_info>& disk) override;
  boost::shared_ptr<qir::partition_info> WrapPartition(
      const boost::shared_ptr<qir::partition_info>& partition) override;

  template <class Object, class Identifier>
  struct Entry {
    boost::shared_ptr<Object> object;
    boost::shared_ptr<Identifier> id;
    bool idRead = false;
    const boost::shared_ptr<Identifier>& Id();
  };
  using ComputerEntry = Entry<qir::computer_info, qir::computer_identifier>;
  using DiskEntry = Entry<qir::disk_info, qir::disk_identifier>;
  using PartitionEntry = Entry<qir::partition_info, qir::partition_identifier>;

 private:
  void CollectRest(const boost::shared_ptr<qir::disk_info>& disk, bool diskAnyway);
  void CollectRestOfComputers(bool allDisks);

  std::vector<ComputerEntry> computers_;
  std::vector<DiskEntry> disks_;
  std::vector<PartitionEntry> partitions_;
};

}  // namespace detail
}  // namespace RestoreAnywhere
