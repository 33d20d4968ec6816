#pragma once
// The working mounter: a portion's file system opened by the program's own
// drivers and handed out wrapped, so the device, the portion's identity and
// (for a writable tree) its file-system guard live as long as any object of
// the tree.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/fs/mounter.h"

namespace Fdisk {
namespace Mount {

namespace Codes {
constexpr uint32_t kIoObjectGone = 0x100C02;
constexpr uint32_t kSystemMountNotSupported = 0x100C07;
constexpr uint32_t kNoFileSystem = 0x103801;
constexpr uint32_t kRemainderNotOpened = 0x103809;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kIoObjectGone = 2430;
constexpr uint32_t kNoFileSystem = 2779;
constexpr uint32_t kRemainderNotOpened = 2780;
}  // namespace Messages

class MounterImpl : public Mounter {
 public:
  // Sectors of the portion's device, the end exclusive; start equal to end
  // means the whole device.
  struct SectorRange {
    uint64_t start = 0;
    uint64_t end = 0;
  };

  // The process-wide instance, made once; GetMounter hands out the same one
  // while this maker serves.
  static std::shared_ptr<MounterImpl> Instance();
  static std::shared_ptr<Mounter> Make();

  std::unique_ptr<rio_dir> Mount(const WiseObject<Portion>& portion, uint32_t mode, bool writable) override;
  std::unique_ptr<rio_dir> OpenDirectory(const WiseObject<OperatingSystem>& system, const std::u16string& path,
                                         uint32_t mode, bool writable) override;
  // As Mount with the drivers, over a run of the device's sectors.
  virtual std::unique_ptr<rio_dir> MountRange(const WiseObject<Portion>& portion, bool writable,
                                              const SectorRange* range);
};

}  // namespace Mount
}  // namespace Fdisk
