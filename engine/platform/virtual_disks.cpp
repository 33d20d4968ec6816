/*
 * Opens, creates, plans and lists VMDK images named by a path. Every call first has SplitPath turn
 * the path into an existing folder and a leaf, then works through a HostDirectory on that folder.
 * Opening also goes through a registry keyed by file identity: devices over the same file share
 * one image and its mutex, and the registry holds only weak references, so the image goes with its
 * last device. Creating, planning and listing do not consult the registry.
 */
#include "engine/platform/virtual_disks.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

// One opened image, shared by every device over the same file, so that two
// of them never allocate the same grains.
struct SharedImage {
  // Held by ImageDisk for the whole of a request, so requests from different devices over the same
  // image take turns too.
  std::mutex mutex;
  std::unique_ptr<VmdkImage> image;
};

// The images open in this process by file identity. Held from the lookup
// to the registration, so that two opens of one file never make two.
std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<SharedImage>> g_registry;

// The sector device over an opened image; one request at a time.
class ImageDisk : public VirtualMachineDisk {
 public:
  explicit ImageDisk(std::shared_ptr<SharedImage> shared) : shared_(std::move(shared)) {
    VmdkImage& image = *shared_->image;
    Fdisk::Locus locus = image.Geometry();
    // An image whose geometry has sector 0 gets one derived from its capacity, at 63 * 16 = 1008
    // sectors per cylinder. For 2097152 sectors the last value is 2097152 / 1008 = 2080, the
    // remainder being dropped.
    if (locus.sector == 0) locus = Fdisk::Locus{63, 15, image.Capacity() / (63 * 16)};
    SetGeometry(kSectorBytes, image.Capacity() - 1, locus);
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    VmdkImage& image = *shared_->image;
    switch (op) {
      case Fdisk::DiskOp::Read:
        return image.Read(first, count, buffer);
      case Fdisk::DiskOp::Write:
        return image.Write(first, count, buffer);
      case Fdisk::DiskOp::Flush:
        return image.FinishWrites();
      case Fdisk::DiskOp::Release:
        // Nothing is let go here: the image lives as long as some device holds it through shared_.
        return Common::Error();
    }
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  }

 private:
  std::shared_ptr<SharedImage> shared_;
};

// The folder of an image path and its leaf: the image's extents and
// parents are named from the folder that holds its descriptor. False, with
// 0x3C0001, when that folder is not one.
Common::Error SplitPath(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                        std::string& folder, std::string& leaf) {
  const std::string whole = directory.Join(ToNarrow(path));
  const size_t slash = whole.rfind('/');
  // A slash at position 0 is kept, so "/a.vmdk" gives folder "/" and leaf "a.vmdk", while
  // "x/a.vmdk" gives "x" and "a.vmdk".
  folder = slash == std::string::npos ? std::string(".") : whole.substr(0, slash == 0 ? 1 : slash);
  leaf = slash == std::string::npos ? whole : whole.substr(slash + 1);
  struct stat info;
  // An empty leaf, as after a trailing slash, is refused with the same code.
  if (leaf.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return VmdkErrorNaming(COMMON_LINE_TAG, 0x3C0001, ToNarrow(path));
  return Common::Error();
}

Common::Error OpenImage(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path, bool writable,
                        Fdisk::WiseObject<VirtualMachineDisk>& disk) {
  // Dropped first, so a failed open leaves the caller with no device instead of the previous one.
  disk.reset();
  std::string folder, name;
  Common::Error failed = SplitPath(directory, path, folder, name);
  if (failed.Failed()) return failed;
  HostDirectory host(folder);
  std::lock_guard<std::mutex> hold(g_registryMutex);
  const std::string identity = host.Identity(name);
  // A file without an identity is neither looked up nor registered, so each open of it gets an
  // image of its own.
  auto found = identity.empty() ? g_registry.end() : g_registry.find(identity);
  std::shared_ptr<SharedImage> shared;
  if (found != g_registry.end()) {
    shared = found->second.lock();
    // The devices of this entry are all gone. Erasing it now means a failed open below leaves no
    // stale entry behind.
    if (!shared) g_registry.erase(found);
  }
  if (!shared) {
    std::unique_ptr<VmdkImage> image;
    Common::Error error = VmdkImage::Open(host, name, writable, image);
    if (error.Failed()) return error;
    shared = std::make_shared<SharedImage>();
    shared->image = std::move(image);
    if (!identity.empty()) g_registry[identity] = shared;
  }
  disk = Fdisk::WiseObject<VirtualMachineDisk>(new ImageDisk(shared));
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
  std::string folder, leaf;
  Common::Error failed = SplitPath(directory, name, folder, leaf);
  if (failed.Failed()) return failed;
  HostDirectory host(folder);
  return CreateImage(host, leaf, capacity, adapterKind, option, NeedsSmallExtents(host));
}

Common::Error CreateScratchVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                                       uint64_t capacity, uint32_t adapterKind) {
  std::string folder, leaf;
  Common::Error failed = SplitPath(directory, name, folder, leaf);
  if (failed.Failed()) return failed;
  HostDirectory host(folder);
  // Differs from CreateVirtualDisk in the fixed option 0 and the final true.
  return CreateImage(host, leaf, capacity, adapterKind, 0, NeedsSmallExtents(host), true);
}

Common::Error PlanVirtualDisk(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& name,
                              uint64_t capacity, uint32_t option, std::vector<std::string>& files) {
  files.clear();
  std::string folder, leaf;
  Common::Error failed = SplitPath(directory, name, folder, leaf);
  if (failed.Failed()) return failed;
  // As creation plans them: the split flag asks for the small extents too.
  HostDirectory host(folder);
  const bool limit = NeedsSmallExtents(host) || (option & kCreateSplit) != 0;
  const NewImageFiles plan = PlanImageFiles(leaf, capacity, option, limit);
  const std::string given = ToNarrow(name);
  const size_t slash = given.rfind('/');
  // The plan is made from the leaf alone, so the caller's own folder part is put back: for
  // "images/a.vmdk" the prefix is "images/", and it goes before each extent name.
  const std::string prefix = slash == std::string::npos ? std::string() : given.substr(0, slash + 1);
  // An extent with the leaf's own name is the file added last, so skipping it keeps that file from
  // being listed twice.
  for (const std::string& extent : plan.extentNames)
    if (extent != leaf) files.push_back(prefix + extent);
  files.push_back(given);
  return Common::Error();
}

Common::Error ListVirtualDiskFiles(const Fdisk::Platform::LocalDirectory& directory, const std::u16string& path,
                                   std::vector<VirtualDiskFile>& files) {
  files.clear();
  std::string folder, name;
  Common::Error failed = SplitPath(directory, path, folder, name);
  if (failed.Failed()) return failed;
  HostDirectory host(folder);
  std::unique_ptr<VmdkImage> image;
  // Opened for reading and outside the registry, so this image is private to the call and closes
  // when it returns.
  Common::Error error = VmdkImage::Open(host, name, false, image);
  if (error.Failed()) return error;
  std::vector<VmdkImage::ImageFile> listed;
  image->ListFiles(listed);
  for (const VmdkImage::ImageFile& file : listed) files.push_back(VirtualDiskFile{file.path, file.written});
  return Common::Error();
}

}  // namespace VirtualDisks
