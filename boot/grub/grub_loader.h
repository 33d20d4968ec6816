#pragma once
// How every Linux boot loader found on a machine is described: its disk,
// the volume holding its files, its configuration path there and whether
// it is activated; an activator can re-activate it on another volume.
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_config.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

class GrubLoader {
 public:
  virtual ~GrubLoader() = default;
  virtual boost::shared_ptr<disk_info> GetDisk() const = 0;
  virtual boost::shared_ptr<partition_info> GetPartition() const = 0;
  // Relative to the partition's root, without a leading "/".
  virtual std::string GetConfigPath() const = 0;
  virtual bool IsActivated() const = 0;
  // Which dialect the configuration is read in.
  virtual Grub::ConfigType GetType() const { return Grub::kGrubLegacy; }

  boost::shared_ptr<partition_info> GetConfigPartition() const { return GetPartition(); }
  bool HasConfiguration() const { return IsActivated() && GetPartition() != nullptr && !GetConfigPath().empty(); }
};

class GrubActivator : public GrubLoader {
 public:
  virtual Common::Error Activate(const boost::shared_ptr<partition_info>& partition) = 0;
};

class DelegatedGrubActivator : public GrubActivator {
 public:
  explicit DelegatedGrubActivator(const boost::shared_ptr<GrubLoader>& loader) : loader_(loader) {}
  boost::shared_ptr<disk_info> GetDisk() const override { return loader_->GetDisk(); }
  boost::shared_ptr<partition_info> GetPartition() const override { return loader_->GetPartition(); }
  std::string GetConfigPath() const override { return loader_->GetConfigPath(); }
  bool IsActivated() const override { return loader_->IsActivated(); }
  Grub::ConfigType GetType() const override { return loader_->GetType(); }
  const boost::shared_ptr<GrubLoader>& Loader() const { return loader_; }

 protected:
  void SetLoader(const boost::shared_ptr<GrubLoader>& loader) { loader_ = loader; }

 private:
  boost::shared_ptr<GrubLoader> loader_;
};

// A loader known only by what was found: its kind, disk, volume and path.
boost::shared_ptr<GrubLoader> MakeConfiguredGrubLoader(Grub::ConfigType type,
                                                       const boost::shared_ptr<partition_info>& partition,
                                                       const std::string& path,
                                                       const boost::shared_ptr<disk_info>& disk = nullptr);

}  // namespace qir
