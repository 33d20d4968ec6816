#include "engine/platform/virtual_disks.h"

#include <sys/statfs.h>

#include <memory>
#include <mutex>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

constexpr long kFatMagic = 0x4d44;

// The sector device over an opened image; one request at a time.
class ImageDisk : public VirtualMachineDisk {
 public:
  explicit ImageDisk(std::unique_ptr<VmdkImage> image) : image_(std::move(image)) {
    Fdisk::Locus locus = image_->Geometry();
    if (locus.sector == 0) locus = Fdisk::Locus{63, 15, image_->Capacity() / (63 * 16)};
    SetGeometry(kSectorBytes, image_->Capacity() - 1, locus);
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    std::lock_guard<std::mutex> hold(mutex_);
    switch (op) {
      case Fdisk::DiskOp::Read:
        return image_->Read(first, count, buffer);
      case Fdisk::DiskOp::Write:
        return image_->Write(first, count, buffer);
      case Fdisk::DiskOp::Flush:
        return image_->FinishWrites();
      case Fdisk::DiskOp::Release:
        return Common::Error();
    }
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<VmdkImage> image_;
};

Common::Error OpenImage(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path, bool writable,
                        Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  disk.reset();
  HostDirectory host(directory.GetPath());
  std::unique_ptr<VmdkImage> image;
  Common::Error error = VmdkImage::Open(host, ToNarrow(path), writable, image);
  if (error.Failed()) return error;
  disk = Fdisk::WiseObject<VirtualMachineDisk>(new ImageDisk(std::move(image)));
  return Common::Error();
}

}  // namespace

Common::Error OpenVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                              Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  return OpenImage(directory, path, false, disk);
}

Common::Error OpenVirtualDiskForWrite(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                                      Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  return OpenImage(directory, path, true, disk);
}

Common::Error CreateVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                                uint64_t capacity, uint32_t adapterKind, uint32_t option) {
  // FAT targets keep every file below 2 GB; one whose file system cannot be
  // told is treated the same.
  struct statfs info;
  const bool limit = ::statfs(directory.GetPath().c_str(), &info) != 0 || info.f_type == kFatMagic;
  HostDirectory host(directory.GetPath());
  return CreateImage(host, ToNarrow(name), capacity, adapterKind, option, limit);
}

}  // namespace VirtualDisks
