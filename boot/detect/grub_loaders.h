#pragma once
// Where GRUB keeps its pieces and which loader is installed there, as much
// as the detection needs: the loader's kind and the partition and path of
// its configuration. A GRUB 2 boot sector for BIOS start names its
// configuration through its core image; until that is read, the first of
// "boot/grub/grub.cfg" and "grub/grub.cfg" on the disk's partitions is taken.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_config.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;
class ri_file;

namespace Fdisk {
class SimpleDisk;
}

namespace qir {

class GrubLayout {
 public:
  GrubLayout(const boost::shared_ptr<disk_info>& disk, const boost::shared_ptr<Fdisk::SimpleDisk>& sectors,
             const boost::shared_ptr<partition_info>& biosBoot)
      : disk_(disk), sectors_(sectors), biosBoot_(biosBoot) {}
  const boost::shared_ptr<disk_info>& GetDisk() const { return disk_; }
  const boost::shared_ptr<Fdisk::SimpleDisk>& GetSectors() const { return sectors_; }
  const boost::shared_ptr<partition_info>& GetBiosBootPartition() const { return biosBoot_; }

 private:
  boost::shared_ptr<disk_info> disk_;
  boost::shared_ptr<Fdisk::SimpleDisk> sectors_;
  boost::shared_ptr<partition_info> biosBoot_;
};

boost::shared_ptr<GrubLayout> CreateRegularGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& sectors);
boost::shared_ptr<GrubLayout> CreateBiosGptGrubLayout(const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<Fdisk::SimpleDisk>& sectors,
                                                      const boost::shared_ptr<partition_info>& biosBoot);

class GrubLoader {
 public:
  GrubLoader(Grub::ConfigType type, const boost::shared_ptr<partition_info>& partition, std::string path)
      : type_(type), partition_(partition), path_(std::move(path)) {}
  Grub::ConfigType GetType() const { return type_; }
  boost::shared_ptr<partition_info> GetConfigPartition() const { return partition_; }
  // Relative to the partition's root, without a leading "/".
  std::string GetConfigPath() const { return path_; }
  bool HasConfiguration() const { return partition_ != nullptr && !path_.empty(); }

 private:
  Grub::ConfigType type_;
  boost::shared_ptr<partition_info> partition_;
  std::string path_;
};

// `sector` holds 512 bytes.
bool IsGrub2BootSector(const uint8_t* sector);

// Empty when no loader is found; with an error output a failure is put
// there, without one nothing is reported.
boost::shared_ptr<GrubLoader> DetectGrubLoader(const GrubLayout& layout, Common::Error* error);
boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const GrubLayout& layout,
                                                   const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                                                   Common::Error* error);

// A partition and the root directory mounting it fills in; the root is
// unmounted when the handle goes.
class OwnedDirHandle {
 public:
  explicit OwnedDirHandle(const boost::shared_ptr<partition_info>& partition) : partition_(partition) {}
  ~OwnedDirHandle() { Release(); }
  OwnedDirHandle(const OwnedDirHandle&) = delete;
  OwnedDirHandle& operator=(const OwnedDirHandle&) = delete;
  const boost::shared_ptr<partition_info>& Partition() const { return partition_; }
  // Mounts when not yet mounted; null when mounting fails.
  i_dir* Root();
  void Release();

 private:
  boost::shared_ptr<partition_info> partition_;
  i_dir* root_ = nullptr;
};

// Null when the partition does not mount (traced "Failed to mount volume
// '{0}'.") or a component is missing. The caller owns the file.
ri_file* OpenPathOnPartition(OwnedDirHandle& handle, const std::string& path);

}  // namespace qir
