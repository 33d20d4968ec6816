#pragma once
// The objects the plug-in registers whose own subsystems have not landed
// yet: each answers as its component does towards the host (id, texts,
// versions, interface names) and refuses every routine with 0x950031 "This
// action is not supported.". The sector editor's local object replaces it.
#include <cstdint>
#include <string>

#include "component/diskmanager/disk_manager_ex.h"
#include "component/entry/interface_map.h"
#include "component/sectoria/sectoria_manager.h"

namespace DiskManagementEx {

constexpr uint32_t kErrNotSupported = 0x950031;

class SectoriaManagerStandIn : public SectoriaManagerComponent {
 public:
  Common::Error Read(const View&, const Guid&, std::vector<uint8_t>&, uint64_t, uint64_t) override;
  Common::Error Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) override;
  Common::Error Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) override;
  Common::Error Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) override;
  Common::Error Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t, SearchResult&) override;

  uint32_t GetId() const override { return 367; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return GetMinorVersion(); }

 private:
  std::string description_ = "Sectoria Manager 2";
};

}  // namespace DiskManagementEx

