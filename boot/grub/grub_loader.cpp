#include "boot/grub/grub_loader.h"

namespace qir {
namespace {

class ConfiguredGrubLoader : public GrubLoader {
 public:
  ConfiguredGrubLoader(Grub::ConfigType type, const boost::shared_ptr<partition_info>& partition,
                       const std::string& path, const boost::shared_ptr<disk_info>& disk)
      : type_(type), partition_(partition), path_(path), disk_(disk) {}
  boost::shared_ptr<disk_info> GetDisk() const override { return disk_; }
  boost::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::string GetConfigPath() const override { return path_; }
  bool IsActivated() const override { return partition_ != nullptr; }
  Grub::ConfigType GetType() const override { return type_; }

 private:
  Grub::ConfigType type_;
  boost::shared_ptr<partition_info> partition_;
  std::string path_;
  boost::shared_ptr<disk_info> disk_;
};

}  // namespace

boost::shared_ptr<GrubLoader> MakeConfiguredGrubLoader(Grub::ConfigType type,
                                                       const boost::shared_ptr<partition_info>& partition,
                                                       const std::string& path,
                                                       const boost::shared_ptr<disk_info>& disk) {
  return boost::shared_ptr<GrubLoader>(new ConfiguredGrubLoader(type, partition, path, disk));
}

}  // namespace qir
