#pragma once
// One mount object per SMB share, made on the share's first open and kept
// until unload; the browser mounts and chooses the directory. The share's
// root directory passes credential requests to its mount object.
#include <string>

#include "mount/network/share_mount.h"
#include "mount/network/smb_tree.h"

namespace SMBHandler {

class SMBMount final : public Network::ShareMountable {
 public:
  SMBMount(Network::BrowseNode* host, std::u16string share, std::string mountPoint);
  ~SMBMount() override;
  bool Mount() override;
  bool Unmount() override;
  std::string GetMountPoint() override;
  rio_dir* OpenParentDirectory() override;
  i_dir::iterator* GetRootIterator() override;
  int32_t GetDirectIoFlags() override { return directIo_; }
  void Control(void* request) override;
  Network::BrowseNode* Host() const { return host_; }
  const std::u16string& Share() const { return share_; }

 private:
  Network::BrowseNode* host_;
  std::u16string share_;
  int32_t directIo_;
};

class SMBDir final : public Network::ShareDir {
 public:
  using Network::ShareDir::ShareDir;
  void Control(void* request) override;
};

}  // namespace SMBHandler
