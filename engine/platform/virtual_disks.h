#pragma once
// The calls of the VMDK image layer (vdisk/) the mock disks use.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/local_directory.h"
#include "engine/platform/simple_disk.h"


namespace VirtualDisks {

// The sector device of an opened image: 512-byte sectors, its last sector
// the capacity minus 1.
class VirtualMachineDisk : public Fdisk::SimpleDisk {};

// Opens the image at `path` (relative paths from `directory`) for reading;
// the null record on success.
Common::Error OpenVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                              Fdisk::WiseObject<VirtualMachineDisk>& disk);
// The same, with `directory` also taking the image's writes.
Common::Error OpenVirtualDiskForWrite(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                                      Fdisk::WiseObject<VirtualMachineDisk>& disk);
// A new image of `capacity` 512-byte sectors named `name` in `directory`.
Common::Error CreateVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                                uint64_t capacity, uint32_t adapterKind, uint32_t option);
// A sparse image of its own for this program: a scratch overlay over a
// disk of `capacity` sectors, which may lie outside the bounds of a new
// image (0x3C000B) CreateVirtualDisk keeps to.
Common::Error CreateScratchVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                                       uint64_t capacity, uint32_t adapterKind);
// The files CreateVirtualDisk would make for the same name, capacity and
// option, its descriptor last, each named as `name` is; nothing is made.
Common::Error PlanVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                              uint64_t capacity, uint32_t option, std::vector<std::string>& files);
// The files the image at `path` is made of, its parents' among them, each
// with whether an open for writing writes it; the image is opened for
// reading to find them and let go.
struct VirtualDiskFile {
  std::string path;
  bool written = false;
};
Common::Error ListVirtualDiskFiles(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                                   std::vector<VirtualDiskFile>& files);

}  // namespace VirtualDisks
