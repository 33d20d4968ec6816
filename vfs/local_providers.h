#pragma once
// The providers of the local machine's files: "avfs:/local", the drive tree
// the mount layer shows, and "avfs:/localos", the operating system's own
// tree from "/". Each VFS they make is the provider's root in a filtered
// rooted view, a simple VFS over it and a local delegate around that.
#include <memory>
#include <string>

#include "common/file.h"
#include "vfs/vfs.h"

namespace FileManagement {

class VFSProviderLocal : public VFSProvider {
 public:
  VFS* CreateVFS(const std::u16string& location) override;
  VFS* CreateVFSWith(const std::u16string& location) override;

  // Returns when the location names this provider's tree; throws 0x40007
  // (parameter "uri": the location without a password) otherwise.
  virtual void CheckLocation(const std::u16string& location) = 0;
  virtual std::u16string GetPrefix() = 0;
  // The tree's root, owned by the caller; may be null.
  virtual i_dir* OpenRootDirectory() = 0;
};

class VFSProviderOSFiles : public VFSProviderLocal {
 public:
  explicit VFSProviderOSFiles(const std::u16string& prefix) : prefix_(prefix) {}
  void CheckLocation(const std::u16string& location) override;
  std::u16string GetPrefix() override { return prefix_; }
  i_dir* OpenRootDirectory() override;

 private:
  std::u16string prefix_;
};

// The provider of "avfs:/local".
std::unique_ptr<VFSProviderLocal> MakeGuiFilesProvider();

// A "file" URI without host, or one with the scheme and path of
// "avfs:/local".
bool IsLocalUri(const std::u16string& text);

// The text with the password of its user information taken out
// ("smb://joe:secret@host/" gives "smb://joe@host/"), for records and
// traces.
std::u16string WithoutPassword(const std::u16string& text);

// Throws 0x40007 "Failed to get the Root directory." with the parameter
// "uri": the location without its password, traced first.
[[noreturn]] void RefuseVfsLocation(const std::u16string& location);

}  // namespace FileManagement
