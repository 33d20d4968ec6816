#pragma once
// What the host's create-vmdk reaches the VMDK layer by: the plan of a new
// image's files and their making. The host finds it in the disk manager's
// interface map.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace ComponentManagement {

class VirtualDiskAccess {
 public:
  // The files a new image at `path` of `sectors` 512-byte sectors would be
  // made of, each a path beside `path`, its descriptor last; `flags` as
  // CreateVirtualDisk takes them. Nothing is made.
  virtual Common::Error PlanVirtualDisk(const std::string& path, uint64_t sectors, uint32_t flags,
                                        std::vector<std::string>& files) = 0;
  // Makes the image: nothing is made when any of its files exists already
  // (0x3C0005 naming it), a folder that cannot be opened answers 0x3C0001.
  virtual Common::Error CreateVirtualDisk(const std::string& path, uint64_t sectors, uint32_t adapter,
                                          uint32_t flags) = 0;
  // Opens the image at `path` for reading and lets it go: the layer's
  // error when it cannot be served (an unknown kind, a broken chain, ...).
  virtual Common::Error CheckVirtualDisk(const std::string& path, uint64_t& sectors) = 0;
  // The files of the image at `path`, its parents' among them: each path
  // and whether an open for writing writes it (parents and raw devices
  // kept read-only are only read).
  struct ImageFile {
    std::string path;
    bool written = false;
  };
  virtual Common::Error ListVirtualDiskFiles(const std::string& path, std::vector<ImageFile>& files) = 0;

 protected:
  ~VirtualDiskAccess() = default;
};

}  // namespace ComponentManagement
