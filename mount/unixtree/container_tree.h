#pragma once
// The browse tree of the Linux boot media: containers whose children are
// entry points rather than files. The root lists the devices and a
// "Network" entry leading to the network entry points; opening an entry
// gives a real directory. Nothing here throws: failures are the objects'
// last errors.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/file.h"

namespace UnixTree {

constexpr uint32_t kFileDirectory = 128;
constexpr uint32_t kFileFloppyDrive = 129;
constexpr uint32_t kFileRemovableDrive = 130;
constexpr uint32_t kFileFixedDrive = 131;
constexpr uint32_t kFileCdromDrive = 133;
constexpr uint32_t kFileUnknownDrive = 137;
constexpr uint32_t kFileDrivesRoot = 138;
constexpr uint32_t kFileNetRoot = 139;
constexpr uint32_t kFileAppdataCommon = 143;
constexpr uint32_t kFileAppdataUser = 144;
constexpr uint32_t kFileAppdataUserLocal = 145;

class ContainerDirManager;

class EntryPoint : public virtual file_object {
 public:
  // The name is widened byte by byte; the entry appends itself to the
  // container, which owns it from then on.
  EntryPoint(ContainerDirManager* container, const char* name);
  ~EntryPoint() override = default;

  // `path` is the whole path, beginning with the entry's name.
  virtual i_dir* Open(const char16_t* path) = 0;
  virtual i_dir* OpenRoot() = 0;
  virtual uint64_t GetSize() { return 0; }
  virtual const std::u16string& GetDisplayName() = 0;
  virtual uint32_t GetFileType() = 0;
  virtual bool MatchesName(const char16_t* path);
  virtual bool IsVisible() { return true; }

  const std::u16string& Name() const noexcept { return name_; }
  ContainerDirManager* Container() const noexcept { return container_; }

 protected:
  std::u16string name_;
  ContainerDirManager* container_;
};

class ContainerDirManager : public virtual file_object {
 public:
  ContainerDirManager(uint32_t fileType, const std::u16string& displayName, ContainerDirManager* parent);
  ~ContainerDirManager() override;

  virtual i_dir* Open(const char16_t* path);
  virtual bool Contains(const char16_t* path);
  // A new iterator on the entry, or null when it is not listed.
  virtual i_dir::iterator* IteratorAt(const EntryPoint* entry);
  virtual void Populate() {}

  void Append(EntryPoint* entry);
  // A copy of the list taken under the lock: readers walk their copy while
  // a refresh replaces the list.
  std::vector<EntryPoint*> Entries();
  // Entries taken off the list stay alive until the container goes.
  void ReplaceEntries(std::vector<EntryPoint*> entries);

  uint32_t FileType() const noexcept { return fileType_; }
  const std::u16string& DisplayName() const noexcept { return displayName_; }
  ContainerDirManager* Parent() const noexcept { return parent_; }

  void EnableNotification(i_dir::notification* sink);
  void Rearm();
  // Tells the armed notification once, with a directory over this container.
  void NotifyChange();

 private:
  std::recursive_mutex lock_;
  i_dir::notification* notification_ = nullptr;
  bool armed_ = false;
  uint32_t fileType_;
  std::u16string displayName_;
  std::vector<EntryPoint*> entries_;
  std::vector<EntryPoint*> dropped_;
  ContainerDirManager* parent_;
};

// An entry that leads to another container, which it owns.
class ContainerDirEntryPoint : public EntryPoint {
 public:
  ContainerDirEntryPoint(ContainerDirManager* container, ContainerDirManager* target,
                         const std::u16string& displayName);
  ~ContainerDirEntryPoint() override;
  i_dir* Open(const char16_t* path) override;
  i_dir* OpenRoot() override;
  const std::u16string& GetDisplayName() override { return displayName_; }
  uint32_t GetFileType() override;
  bool MatchesName(const char16_t* path) override;
  ContainerDirManager* Target() const noexcept { return target_; }

 private:
  ContainerDirManager* target_;
  std::u16string displayName_;
};

class ContainerDir : public rio_dir {
 public:
  class iterator;
  class root_iterator;
  class identifier;

  explicit ContainerDir(ContainerDirManager* container, bool writable = true)
      : container_(container), writable_(writable) {}
  ContainerDirManager* Container() const noexcept { return container_; }
  bool Writable() const noexcept { return writable_; }

  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  rio_dir* OpenSpecialDirectory(int32_t selector) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override { return nullptr; }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  uint32_t GetFileType() override { return container_->FileType(); }
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  void EnableNotification(notification* sink) override;
  void RearmNotification() override;

  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override;
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override;
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override;
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override;
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override;
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override;
  void DeleteFile(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;

 protected:
  // The directory that holds the path's last component, and that component.
  i_dir* DirectoryOf(const char16_t* name, const char16_t*& leaf);
  void NotSupported(uint64_t lineTag);

 private:
  template <class Call>
  void TwoNames(const char16_t* first, const char16_t* second, Call&& call);

  ContainerDirManager* container_;
  bool writable_;
};

class ContainerDir::iterator : public i_dir::iterator {
 public:
  iterator(std::vector<EntryPoint*> entries, size_t position);
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint32_t GetFileType() override;
  uint32_t GetSubdirectoriesFlag() override { return 2; }
  EntryPoint* Current() const;
  size_t Position() const noexcept { return position_; }

 private:
  bool AtEnd();
  std::vector<EntryPoint*> entries_;
  size_t position_;
};

class ContainerDir::root_iterator : public i_dir::iterator {
 public:
  explicit root_iterator(ContainerDirManager* container) : container_(container) {}
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u""; }
  const char16_t* GetDisplayName() override { return container_->DisplayName().c_str(); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return container_->FileType(); }

 private:
  ContainerDirManager* container_;
};

class ContainerDir::identifier : public file_identifier {
 public:
  identifier(size_t position, std::u16string name) : position_(position), name_(std::move(name)) {}
  file_identifier* Clone() const override { return new identifier(position_, name_); }
  const char16_t* GetName() const override { return name_.c_str(); }
  size_t Position() const noexcept { return position_; }

 private:
  size_t position_;
  std::u16string name_;
};

// The tree's root as the drive-tree root hands it out. While no writable
// root is open, devices are mounted read-only: looking never writes.
class UnixTreeRoot : public ContainerDir {
 public:
  explicit UnixTreeRoot(bool writable = true);
  ~UnixTreeRoot() override;
  UnixTreeRoot(const UnixTreeRoot&) = delete;
  UnixTreeRoot& operator=(const UnixTreeRoot&) = delete;
  // Whether a device mounted now may be written through the tree.
  static bool AnyWritableRoot();
  rio_dir* OpenDirectory(const char16_t* name) override;
  void Control(void* request) override;
};

class UnixMountManager : public ContainerDirManager {
 public:
  // The process-wide manager, made once on first use.
  static UnixMountManager* Instance();
  // Tests: destroys the manager; the next Instance builds it again.
  static void ResetForTests();

  i_dir* Open(const char16_t* path) override;
  bool Contains(const char16_t* path) override;
  void Populate() override;

  rio_dir* OpenSpecialDirectory(uint32_t kind);
  ContainerDirManager* NetworkContainer() const noexcept { return network_; }
  ContainerDirManager* LocalContainer() noexcept { return this; }

  // Refreshes the device entries from the device table.
  void SyncDevices();
  void DismountChangedDevices(uint32_t diskIndex);
  static void OnMountPointsChanged(uint32_t diskIndex);

 private:
  UnixMountManager();
  void RegisterEventCallback();
  std::u16string RewriteAbsolute(const char16_t* path);

  ContainerDirManager* network_ = nullptr;
};

// True for a path the browse tree answers: '/' first, or an entry's name.
bool IsUnixTreePath(const char16_t* path);

// Seams the network side fills in: the entry points of the network
// container, and the answer to an SMB login request ("SPWD").
using NetworkEntryPointsMaker = void (*)(ContainerDirManager* network);
void SetNetworkEntryPointsMaker(NetworkEntryPointsMaker maker);
using SmbLoginHandler = Common::Error (*)(void* request);
void SetSmbLoginHandler(SmbLoginHandler handler);

}  // namespace UnixTree
