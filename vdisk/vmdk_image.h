#pragma once
// An opened VMDK image: its descriptor, its extents in disk order and its
// parent, with sector reads and writes over them. Also the making of new
// images.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"
#include "vdisk/cowd_extent.h"
#include "vdisk/extent_files.h"
#include "vdisk/flat_extent.h"
#include "vdisk/sparse_extent.h"

namespace VirtualDisks {

// Parent chains deeper than this are refused.
constexpr uint32_t kMaxChainDepth = 64;

class VmdkImage {
 public:
  // Opens `name` in `directory`. A writable image writes only its own
  // extents; parents are always opened read-only. `working` resolves raw
  // device extents (the working directory when null).
  static Common::Error Open(ExtentDirectory& directory, const std::string& name, bool writable,
                            std::unique_ptr<VmdkImage>& image, ExtentDirectory* working = nullptr);

  uint64_t Capacity() const noexcept { return capacity_; }
  // 1 SCSI, 3 IDE, 0 none: this image's or the nearest parent's.
  uint32_t AdapterType() const noexcept;
  Fdisk::Locus Geometry() const noexcept;
  bool IsWritable() const noexcept { return writable_; }

  Common::Error Read(uint64_t first, uint64_t count, void* buffer);
  Common::Error Write(uint64_t first, uint64_t count, const void* buffer);
  // Every write so far on stable storage, the maps written back between two
  // barriers.
  Common::Error FinishWrites();

  // One file the image is made of, by the path its directory finds it by.
  struct ImageFile {
    std::string path;
    // Whether an open for writing writes it: its own extents but raw
    // devices kept read-only; never a descriptor of its own or a parent's.
    bool written = false;
  };
  // The image's descriptor and extents, then its parents', in chain order.
  void ListFiles(std::vector<ImageFile>& files) const;

 private:
  struct Extent {
    uint64_t first = 0;
    uint64_t count = 0;
    std::string file;
    std::string path;
    bool writtenWhenWritable = true;
    std::unique_ptr<SparseExtent> sparse;
    std::unique_ptr<FlatExtent> flat;
    std::unique_ptr<CowdExtent> cowd;
  };
  // What the opened file is: a descriptor text, an ESX 2 image, or a COWD
  // file with its marker, which carry no text.
  enum class FileKind { kText, kEsx, kCowd };
  static Common::Error OpenChain(ExtentDirectory& directory, const std::string& name, bool writable,
                                 std::unique_ptr<VmdkImage>& image, ExtentDirectory* working,
                                 std::set<std::string>& chain, uint32_t depth);
  Common::Error LoadDescriptor(ExtentDirectory& directory, std::string& text, FileKind& kind);
  // The error with the extent's file named, unless it names a file already.
  Common::Error Named(const Common::Error& error, const Extent& extent) const;
  const Extent* Find(uint64_t sector) const noexcept;
  Extent* Find(uint64_t sector) noexcept {
    return const_cast<Extent*>(static_cast<const VmdkImage*>(this)->Find(sector));
  }
  static Common::Error FillFromParent(void* context, uint64_t sector, uint8_t* buffer, uint32_t sectors);

  std::string name_;
  std::string path_;
  bool writable_ = false;
  uint64_t capacity_ = 0;
  uint32_t adapterType_ = 0;
  std::vector<Extent> extents_;
  std::unique_ptr<VmdkImage> parent_;
};

// The checks of a new image before anything is made: sector size 512
// (0x3C003A), adapter 1 or 3 (0x3C000A), 209,715 to 1,992,294,400 sectors
// (0x3C000B).
Common::Error CheckCreateParameters(uint64_t sectors, uint32_t sectorSize, uint32_t adapterType);

// The files a new image is made of, its descriptor last (the one the image
// is opened by). `limitExtents` splits at the 2 GB limit.
struct NewImageFiles {
  std::vector<std::string> extentNames;
  std::vector<uint64_t> extentSectors;
  bool separateDescriptor = false;
};
NewImageFiles PlanImageFiles(const std::string& leaf, uint64_t sectors, uint32_t flags, bool limitExtents);

// Whether the files of a new image in `directory` must stay below 2 GB:
// on a FAT file system, or one whose kind the directory cannot tell.
bool NeedsSmallExtents(ExtentDirectory& directory);

// Makes a new image `leaf` in `directory`. `limitExtents` tells whether the
// target needs extents below 2 GB (FAT file systems; flag 0x8 forces it).
// Refused, with nothing made, when any file of it exists already.
// `anySize` lifts the bounds of the size for images of this program's own
// (a scratch overlay is as large as the disk it covers), one sector up.
Common::Error CreateImage(ExtentDirectory& directory, const std::string& leaf, uint64_t sectors,
                          uint32_t adapterType, uint32_t flags, bool limitExtents, bool anySize = false);

}  // namespace VirtualDisks
