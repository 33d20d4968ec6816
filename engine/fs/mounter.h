#pragma once
// The engine's mounter: a portion's file system as a file tree, or a
// directory of an operating system by the path that system sees. The
// file-system layer installs the maker of the working mounter; until it
// does, each request fails the way its mode fails, with "The code is not
// implemented." as the reason, so nothing is ever answered without a tree.
#include <cstdint>
#include <memory>
#include <string>

#include "common/file.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class Portion;
class OperatingSystem;

namespace Mount {

// How a portion is mounted.
namespace Modes {
constexpr uint32_t kOperatingSystem = 0;  // through the system's own mount
constexpr uint32_t kDrivers = 1;          // with the program's file-system drivers
constexpr uint32_t kAutomatic = 2;        // the system first when allowed, then the drivers
}  // namespace Modes

namespace Codes {
constexpr uint32_t kOperatingSystemMountFailed = 0x104001;
constexpr uint32_t kDriverMountFailed = 0x104002;
constexpr uint32_t kAutomaticMountFailed = 0x104003;
constexpr uint32_t kOpenDirectoryFailed = 0x104004;
constexpr uint32_t kInvalidDirectoryPath = 0x104007;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kAutomaticMountFailed = 3138;
constexpr uint32_t kDriverMountFailed = 3139;
constexpr uint32_t kOperatingSystemMountFailed = 3140;
constexpr uint32_t kInvalidDirectoryPath = 3141;
constexpr uint32_t kOpenDirectoryFailed = 3142;
}  // namespace Messages

class Mounter {
 public:
  using Maker = std::shared_ptr<Mounter> (*)();

  virtual ~Mounter() = default;

  // The root directory of the portion's file system, owned by the caller.
  // The mode is one of Modes (any other: 0x10047F); a writable mount may
  // change the tree. Failures are thrown, never answered with null.
  virtual std::unique_ptr<rio_dir> Mount(const WiseObject<Portion>& portion, uint32_t mode, bool writable) = 0;
  // The directory of `path` as the system sees it: the system's mount point
  // that begins the path picks the volume, mounted as by Mount, and the rest
  // is opened below its root. A path without '/' or '\' throws 0x104007.
  virtual std::unique_ptr<rio_dir> OpenDirectory(const WiseObject<OperatingSystem>& system,
                                                 const std::u16string& path, uint32_t mode,
                                                 bool writable) = 0;

  // Installs the maker of the process-wide mounter; null brings the default
  // back (the failing one until SetDefaultMaker gives another). A mounter
  // already handed out stays with its holders.
  static void SetMaker(Maker maker) noexcept;
  // The maker that serves while none is installed: the file-system layer's,
  // set when it loads.
  static void SetDefaultMaker(Maker maker) noexcept;

 protected:
  Mounter() = default;
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
};

// The process-wide mounter: made by the installed maker on first use after
// each installation. Never empty.
std::shared_ptr<Mounter> GetMounter();

// The code and message a mount in `mode` fails with; false for a mode that
// is none of Modes.
bool MountFailureOf(uint32_t mode, uint32_t& code, uint32_t& message) noexcept;

}  // namespace Mount
}  // namespace Fdisk
