#pragma once
// The boot repair the bracket feeds. This build cannot rewrite a boot
// configuration: it records where each Windows system of the snapshot and
// its boot partition lie, and after the change refuses (0x100401) one
// whose partition moved or vanished; a change that leaves every system
// where it was passes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace qir {

class boot_restore {
 public:
  // Where one system and its boot partition lay in the snapshot.
  struct Place {
    boost::shared_ptr<partition_identifier> id;
    boost::shared_ptr<disk_identifier> disk;
    uint64_t start = 0;
    uint64_t size = 0;
  };
  struct SystemRecord {
    std::u16string name;
    std::u16string root;
    Place system;
    Place boot;
  };

  static boost::shared_ptr<boot_restore> Create();

  void record(const boost::shared_ptr<computers_workspace>& before);
  void restore(const boost::shared_ptr<computers_workspace>& after);

  const std::vector<SystemRecord>& GetRecords() const noexcept { return records_; }

 private:
  boot_restore() = default;

  std::vector<SystemRecord> records_;
};

}  // namespace qir
