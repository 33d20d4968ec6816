#pragma once
// A directory of the Linux drive tree: the drive letters and, after them,
// "net" while the machine has a network interface; below "net" the
// workgroups, hosts and shares the network browsers find. A network path
// ("\\host\share\dir\") is a drive of its own: the directory itself opens
// the share's directory for it.
#include <cstdint>
#include <memory>
#include <string>

#include "mount/drivetree/drive_letter_dir.h"
#include "mount/drivetree/linux_mount_manager.h"

namespace Network {
class BrowseNode;
}

// Kinds of the network levels.
namespace DriveKinds {
constexpr uint32_t kDirectory = 128;
constexpr uint32_t kRemoteDrive = 132;
constexpr uint32_t kNetWorkgroup = 140;
constexpr uint32_t kNetHost = 141;
}  // namespace DriveKinds

class LinuxMountManager::Directory : public MountManager::Directory, public MountManagerBase::DriveHandler {
 public:
  Directory(LinuxMountManager* manager, uint32_t kind, uint32_t workgroupKey, std::u16string path);
  ~Directory() override;

  uint32_t Kind() const noexcept { return kind_; }
  uint32_t WorkgroupKey() const noexcept { return key_; }

  std::shared_ptr<MountManagerBase::DriveHandler> SplitDrivePath(std::u16string& path) override;

  rio_dir* OpenDirectory(const char16_t* name) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  uint32_t GetFileType() override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  void Control(void* request) override;
  void EnableNotification(i_dir::notification* sink) override;
  void RearmNotification() override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  rio_file* OpenUncached(const char16_t* name, uint32_t mode, bool noLock) override;
  uint32_t GetSectorSize() override;

  // The drive of a network path: the share's directory.
  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override;
  uint32_t GetDriveKind() override { return DriveKinds::kNetShare; }

  // The key the tree gives a workgroup's name (the same for the same name
  // in any letter case); 0 for none.
  static uint32_t KeyOfWorkgroup(const std::u16string& name);

 private:
  bool OnNetworkPath() const;
  std::u16string HostName() const;
  // The host of this object's path, refreshing the workgroup key; null
  // when the browsers do not know it.
  Network::BrowseNode* FindHostNode();
  Network::BrowseNode* FindHostNodeOfAnyKind();
  Directory* Made(uint32_t kind, uint32_t key, std::u16string path);
  // An entry standing alone, named as the browser names `node` (`shown`
  // when it has no name; an NFS share keeps its display form).
  i_dir::iterator* Named(uint32_t kind, Network::BrowseNode* node, std::u16string shown);
  void Fail(uint64_t tag, uint32_t code);

  LinuxMountManager* linux_;
  uint32_t kind_;
  uint32_t key_;
};

// The drives root's listing: the letters, then "net".
class LinuxMountManager::LetterIteratorWithNetwork : public MountManager::LetterIterator {
 public:
  explicit LetterIteratorWithNetwork(MountManagerBase* manager);
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint32_t GetKind() override;
  bool OnNetworkEntry() const noexcept { return onNetwork_; }

 private:
  bool onNetwork_ = false;
};

// One entry of the network levels, alone.
class LinuxMountManager::SelfIterator : public i_dir::iterator {
 public:
  SelfIterator(uint32_t kind, std::u16string name) : kind_(kind), name_(std::move(name)) {}
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return name_.c_str(); }
  const char16_t* GetDisplayName() override;
  uint64_t GetSize() override { return 0; }
  uint32_t GetKind() override { return kind_; }
  uint32_t GetSubdirectoriesFlag() override { return 2; }

 private:
  uint32_t kind_;
  std::u16string name_;
};

// The host-name error of the network shares: "hostName" names the host.
Common::Error HostNameError(uint64_t lineTag, const std::u16string& host) noexcept;
