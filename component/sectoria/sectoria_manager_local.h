#pragma once
// The sector editor component: each routine rebuilds the view from the
// host's record, finds the disk or volume by its symbol, opens its sector
// device, checks the byte range and runs one sector action. Nothing
// survives from one call to the next.
#include <cstdint>
#include <string>
#include <vector>

#include "component/sectoria/sectoria_manager.h"
#include "engine/platform/simple_disk.h"

namespace DiskManagementEx {

constexpr uint32_t kSectoriaManagerId = 367;

class SectoriaManagerLocal : public SectoriaManagerComponent {
 public:
  Common::Error Read(const View& view, const Guid& object, std::vector<uint8_t>& buf, uint64_t start,
                     uint64_t size) override;
  Common::Error Write(const View& view, const Guid& object, const std::vector<uint8_t>& buf,
                      uint64_t start) override;
  Common::Error Copy(const View& view, const Guid& srcObject, uint64_t srcStart, uint64_t size,
                     const Guid& tgtObject, uint64_t tgtStart) override;
  Common::Error Fill(const View& view, const Guid& object, const FillPattern& pattern, uint64_t start,
                     uint64_t size) override;
  Common::Error Search(const View& view, const Guid& object, const SearchRequest& searchRequest, uint64_t start,
                       uint64_t size, SearchResult& result) override;

  uint32_t GetId() const override { return kSectoriaManagerId; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return GetMinorVersion(); }

 private:
  std::string description_ = "Sectoria Manager 2";
};

namespace Sectoria {

// Refuses (0x16F0007) a sector size of 0, a start past the last sector and
// a range ending past it, without overflow for any start and size.
void CheckDiskRange(const Fdisk::SimpleDisk& disk, uint64_t start, uint64_t size);

// The routine's record over the caught chain, with the specific record the
// first engine code of the chain picks (access denied, write protected,
// read error, write error, in that order) between them.
Common::Error WrapRoutineError(uint64_t lineTag, uint32_t routineCode, const Common::Error& caught);

}  // namespace Sectoria
}  // namespace DiskManagementEx
