#include "mount/network/tree_entry_points.h"

#include <string>

#include "common/line_tag.h"
#include "mount/network/smb_tree.h"
#include "mount/unixtree/container_tree.h"

namespace SmbNfs {

namespace {

class ShareEntryPoint : public UnixTree::EntryPoint {
 public:
  ShareEntryPoint(UnixTree::ContainerDirManager* container, const char* name, const char16_t* display)
      : EntryPoint(container, name), display_(display) {}
  i_dir* Open(const char16_t* path) override { return Opened(path ? std::u16string(path) : name_); }
  i_dir* OpenRoot() override { return Opened(name_); }
  const std::u16string& GetDisplayName() override { return display_; }
  // An entry point of the network: the kind of a network root, which
  // filtered listings show.
  uint32_t GetFileType() override { return Network::kKindNetwork; }

 private:
  i_dir* Opened(const std::u16string& uri) {
    Common::Error error;
    rio_dir* dir = SMBHandler::OpenTreePath(uri, error);
    if (!dir) ReplaceError(error.Failed() ? error : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return dir;
  }
  std::u16string display_;
};

}  // namespace

void MakeNetworkEntryPoints(UnixTree::ContainerDirManager* network) {
  new ShareEntryPoint(network, "smb://", u"SAMBA");
  new ShareEntryPoint(network, "nfs://", u"NFS");
}

}  // namespace SmbNfs
