#pragma once
// What the writable-mount tests share: the in-use and clean marks on the
// disk, and a change run over a power-cut device with what a cut leaves.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace hfsplus_test {

constexpr uint32_t kUnmounted = 0x100, kInconsistent = 0x800;

inline uint32_t DiskAttributes(const std::string& path, bool alternate) {
  const std::vector<uint8_t> v = HfsChecker::ReadFile(path);
  return Common::GetBE32(&v[alternate ? v.size() - 1024 + 4 : 1024 + 4]);
}

// What no cut may leave, even in a half-written change: a record naming a
// free block, or a structure naming a node its tree's map holds free; ""
// when there is none.
inline std::string NamesFreeSpace(const HfsChecker::Walk& walk) {
  for (size_t b = 0; b < walk.referenced.size() && b < walk.allocated.size(); ++b)
    if (walk.referenced[b] && !walk.allocated[b]) return "a record names the free block " + std::to_string(b);
  if (!walk.namedFreeNodes.empty()) return walk.namedFreeNodes.front();
  return "";
}

// What a cut leaves: a sound volume's tree, or nothing for an unsound one
// that carries the in-use mark (it mounts read-only) and whose records
// name no free block; anything else is a fault.
inline TestSupport::PartitionSet ReadAfterCut(const std::string& image) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
  if (walk.problems.empty()) {
    std::string listing;
    for (const auto& e : HfsImages::WalkListing(walk)) listing += e.first + "=" + std::to_string(e.second) + ";";
    return {listing};
  }
  const std::string named = NamesFreeSpace(walk);
  if (!named.empty()) return {named};
  if ((DiskAttributes(image, false) & (kUnmounted | kInconsistent)) == kInconsistent) return {};
  return {"unsound without the in-use mark: " + walk.problems.front()};
}

// A volume image mounted through the probe; the driver is null when it is
// not taken as HFS+.
struct MountedVolume {
  explicit MountedVolume(const std::string& path, bool writable = true) : disk(path, TestSupport::ScratchDisk(512, writable)) {
    handler = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    if (handler) handler->AddRef();
    driver = dynamic_cast<hfsplus::HFSPlusDriver*>(handler);
  }
  ~MountedVolume() { Unmount(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;
  void Unmount() {
    if (handler) handler->Release();
    handler = nullptr;
    driver = nullptr;
  }
  // The folder at a path of names from the root ("" is the root).
  std::unique_ptr<FileSystemDriver::DirectoryObject> Open(const std::string& path) {
    std::unique_ptr<FileSystemDriver::DirectoryObject> dir(driver->OpenDirectoryObject(0));
    for (size_t at = 0; at < path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      dir.reset(driver->OpenDirectoryObject(dir->LookupDirectory(Common::ToUtf16(path.substr(at, slash - at)))));
      at = slash + 1;
    }
    return dir;
  }
  TestSupport::FileSimpleDisk disk;
  FileSystemMountHandler* handler = nullptr;
  hfsplus::HFSPlusDriver* driver = nullptr;
};

// A change given the driver and its root.
using DriverChange = std::function<void(hfsplus::HFSPlusDriver&, FileSystemDriver::DirectoryObject&)>;

// Mounts the device and runs the steps on the driver and its root,
// flushing after each; the error code when something failed.
inline std::string DriverChangesOnDevice(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                                         const std::vector<DriverChange>& steps) {
  FileSystemMountHandler* h =
      OpenFileSystemHandler(device.get(), 0, device->GetMaxAbsSector() + 1, 0, nullptr, nullptr, 0);
  auto* driver = dynamic_cast<hfsplus::HFSPlusDriver*>(h);
  if (!driver) return "no driver";
  h->AddRef();
  std::string result;
  try {
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(driver->OpenDirectoryObject(0));
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i](*driver, *root);
      if (i + 1 == steps.size()) root.reset();
      driver->FlushAll();
    }
  } catch (const Common::Error& e) {
    result = "failed: " + std::to_string(e.Code());
  }
  h->Release();
  return result;
}

// The same with steps on the root alone.
inline std::string ChangesOnDevice(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                                   const std::vector<std::function<void(FileSystemDriver::DirectoryObject&)>>& steps) {
  std::vector<DriverChange> given;
  for (const auto& step : steps)
    given.push_back([step](hfsplus::HFSPlusDriver&, FileSystemDriver::DirectoryObject& root) { step(root); });
  return DriverChangesOnDevice(device, given);
}

// Mounts the device, runs the change and flushes.
inline std::string ChangeOnDevice(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device, const DriverChange& change) {
  return DriverChangesOnDevice(device, {change});
}

inline std::string ChangeOnDevice(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                                  const std::function<void(FileSystemDriver::DirectoryObject&)>& change) {
  return ChangesOnDevice(device, {change});
}

// A change on the volume's root as a write-cache power-cut edit; after
// the uncut run the walk must find the volume sound and `done` the change
// in it ("" when it is).
inline TestSupport::PowerCutEdit CutChange(
    const std::string& name, const std::string& image, const DriverChange& change,
    const std::function<std::string(const HfsChecker::Walk&, const std::string& image)>& done) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.writeCache = true;
  edit.run = [change](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) { return ChangeOnDevice(device, change); };
  edit.verify = [done](const std::string& image) {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
    if (!walk.problems.empty()) return walk.problems.front();
    return done(walk, image);
  };
  return edit;
}

inline TestSupport::PowerCutEdit CutChange(
    const std::string& name, const std::string& image,
    const std::function<void(FileSystemDriver::DirectoryObject&)>& change,
    const std::function<std::string(const HfsChecker::Walk&, const std::string& image)>& done) {
  return CutChange(name, image,
                   DriverChange([change](hfsplus::HFSPlusDriver&, FileSystemDriver::DirectoryObject& root) { change(root); }),
                   done);
}

}  // namespace hfsplus_test
