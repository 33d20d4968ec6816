#pragma once
// One walk over every partition of a workspace, a computer or a disk, handing
// each to a visitor that may stop it; and the finders of the partitions that
// boot work looks for (the BIOS boot partition of a GPT disk, the active FAT
// or NTFS partition of a BIOS disk, the EFI System partition). A finder
// remembers whether it matched and hands the partition to its subclass's
// hook, which does the work.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

// Visit codes: 1 ends the whole walk, anything else goes on.
constexpr uint32_t kVisitStop = 1;
constexpr uint32_t kVisitContinue = 0;

// Facility 0x60 answers of the walks and finders.
namespace WalkCodes {
constexpr uint32_t kNoObject = 0x600002;
constexpr uint32_t kNotFound = 0x600003;
}  // namespace WalkCodes

class PartitionVisitor {
 public:
  virtual ~PartitionVisitor() = default;
  virtual uint32_t Visit(const boost::shared_ptr<partition_info>& partition) = 0;
  Common::Error GetResult() const { return result_; }

 protected:
  PartitionVisitor() = default;
  explicit PartitionVisitor(Common::Error initial) : result_(std::move(initial)) {}
  Common::Error result_;
};

// The answer tells only whether the walk itself went through (0x600002 for
// a null workspace, computer, disk, iterator or element); what was found is
// the visitor's. Partitions visited before a null element keep their effects.
Common::Error ForEachPartition(const boost::shared_ptr<computers_workspace>& workspace, PartitionVisitor& visitor);
Common::Error ForEachPartition(const boost::shared_ptr<computer_info>& computer, PartitionVisitor& visitor);
Common::Error ForEachPartition(const boost::shared_ptr<disk_info>& disk, PartitionVisitor& visitor);

// "21686148-6449-6E6F-744E-656564454649", parsed once at load.
const Guid& BiosBootPartitionType();

// A finder's result becomes the no-error value at its first match and stays
// so; it starts as 0x600003.
class FindBiosBootPartitionFunctor : public PartitionVisitor {
 public:
  FindBiosBootPartitionFunctor();
  uint32_t Visit(const boost::shared_ptr<partition_info>& partition) override;
  virtual uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& partition) = 0;
};

class FindActiveFatOrNtfsPartition : public PartitionVisitor {
 public:
  explicit FindActiveFatOrNtfsPartition(bool firstBiosDiskOnly);
  uint32_t Visit(const boost::shared_ptr<partition_info>& partition) override;
  virtual uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& partition) = 0;

 private:
  bool firstBiosDiskOnly_;
};

class FindEfiSystemPartitionFunctor : public PartitionVisitor {
 public:
  FindEfiSystemPartitionFunctor();
  uint32_t Visit(const boost::shared_ptr<partition_info>& partition) override;
  virtual uint32_t OnPartitionFound(const boost::shared_ptr<partition_info>& partition) = 0;
};

}  // namespace qir
