#pragma once
// A computer the engine does not run on, as a platform computer: its disks
// are the descriptions its reader lists. It keeps a stable order number per
// description id and tells its observers when the reader reports a change;
// its owner refreshes it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/platform/foreign_computer_reader.h"
#include "engine/platform/platform_computer.h"

namespace Fdisk {
namespace Platform {

class ForeignComputer : public CommonComputer, public ForeignComputerReaderObserver {
 public:
  // An empty reader describes a computer without disks and without a name.
  explicit ForeignComputer(const std::shared_ptr<ForeignComputerReader>& reader);
  ~ForeignComputer() override;

  // The reader's id.
  std::u16string GetName() const override;
  // Its volume creator makes no volumes: a foreign computer has none.
  WiseObject<VirtualVolumeCreator> CreateVirtualVolumeCreator() override;
  WiseObject<MountPointManager> GetMountPointManager() const override { return mountPoints_; }
  bool HasMountPointManager() const override { return true; }

  void OnReaderChanged(ForeignComputerReader& reader) override;

  const std::shared_ptr<ForeignComputerReader>& GetReader() const noexcept { return reader_; }

 protected:
  // One platform disk per description, in the reader's order. A failed
  // description ends the build with its error; the disks before it stay.
  Common::Error BuildDisks() override;

 private:
  uint32_t OrderNumberOf(const std::string& id);

  std::shared_ptr<ForeignComputerReader> reader_;
  // A description keeps the number it got when its id was first seen;
  // numbers of ids that vanish are not given out again.
  std::map<std::string, uint32_t> numbers_;
  uint32_t nextNumber_ = 0;
  WiseObject<MountPointManager> mountPoints_;
};

}  // namespace Platform
}  // namespace Fdisk
