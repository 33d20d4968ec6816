// Names given to the device entries of the browse tree: the device path an
// entry makes of a name, the directory it opens and the display-path
// mapping of renames. Every result stays below the device's root, and
// nothing is mounted or written (the directories are only made, not used).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/text.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/unixtree/container_tree.h"
#include "mount/unixtree/mounted_dir.h"
#include "mount/unixtree/removable_devices.h"

namespace {

// Below the root: begins with '/', no "." or ".." component, no empty one.
bool Below(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  return path == "/" || Common::PlainPathParts(path.substr(1));
}

std::vector<UnixTree::RemovableDevice*>& Devices() {
  static std::vector<UnixTree::RemovableDevice*> devices = [] {
    char image[] = "/tmp/fuzz-mounted-paths-XXXXXX";
    const int fd = mkstemp(image);
    if (fd < 0 || ftruncate(fd, 1 << 20) != 0) abort();
    close(fd);
    setenv("HALLORN_MANIFEST", "", 1);
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    if (HallornAddImage((std::string(image) + " 512 removable=1 flags2=2 name=sdb1 mount=/media/stick").c_str()) ==
        0xFFFFFFFFu)
      abort();
    std::vector<UnixTree::RemovableDevice*> out;
    for (UnixTree::EntryPoint* e : UnixTree::UnixMountManager::Instance()->Entries())
      if (auto* d = dynamic_cast<UnixTree::RemovableDevice*>(e)) out.push_back(d);
    if (out.empty()) abort();
    return out;
  }();
  return devices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::u16string tail;
  for (size_t i = 0; i + 1 < size; i += 2) tail += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  for (char16_t& c : tail)
    if (c == 0) c = u'/';
  for (UnixTree::RemovableDevice* device : Devices()) {
    const std::u16string name = device->Name() + tail;
    std::string path;
    if (device->DevicePath(name.c_str(), path) && !Below(path)) abort();
    std::unique_ptr<i_dir> opened(device->Open(name.c_str()));
    auto* dir = dynamic_cast<UnixTree::MountedDir*>(opened.get());
    if (opened && (!dir || !Below(dir->NativePath()))) abort();
    if (dir) {
      const std::u16string mapped = dir->MapDisplayPath((u"sdb1:" + tail).c_str());
      const std::string mappedPath = dir->ChildPathByName(mapped.c_str());
      if (!mappedPath.empty() && !Below(mappedPath)) abort();
    }
    if (device->IsMounted()) abort();
  }
  // An absolute path is rewritten by the mount points and opened the same way.
  const std::u16string absolute = u"/media/stick" + tail;
  std::unique_ptr<i_dir> opened(UnixTree::UnixMountManager::Instance()->Open(absolute.c_str()));
  auto* dir = dynamic_cast<UnixTree::MountedDir*>(opened.get());
  if (opened && (!dir || !Below(dir->NativePath()))) abort();
  UnixTree::UnixMountManager::Instance()->TakeError();
  return 0;
}
