#pragma once
// The sector editor's routines as the host calls them through its stub:
// raw reads, writes, copies, fills and searches on a device or volume of a
// view, named by its GUID.
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "component/entry/interface_map.h"
#include "component/packets/routine_parameters.h"
#include "component/packets/view.h"

namespace DiskManagementEx {

class SectoriaManager {
 public:
  virtual ~SectoriaManager() = default;
  virtual Common::Error Read(const View& view, const Guid& object, std::vector<uint8_t>& buf, uint64_t start,
                             uint64_t size) = 0;
  virtual Common::Error Write(const View& view, const Guid& object, const std::vector<uint8_t>& buf,
                              uint64_t start) = 0;
  virtual Common::Error Copy(const View& view, const Guid& srcObject, uint64_t srcStart, uint64_t size,
                             const Guid& tgtObject, uint64_t tgtStart) = 0;
  virtual Common::Error Fill(const View& view, const Guid& object, const FillPattern& pattern, uint64_t start,
                             uint64_t size) = 0;
  virtual Common::Error Search(const View& view, const Guid& object, const SearchRequest& searchRequest,
                               uint64_t start, uint64_t size, SearchResult& result) = 0;
};

class SectoriaManagerComponent : public SectoriaManager, public ComponentManagement::Component {};

}  // namespace DiskManagementEx
