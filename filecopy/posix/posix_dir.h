#pragma once
// The local POSIX directory tree: a directory object over an 8-bit host
// path, its files, iterators and identifiers. Every name is resolved to a
// full path first; the entry it names is then reached through its parent
// directory's descriptor with the *at calls, which never follow a link in
// the last component, and the parent through OpenPath, which a derived
// directory may confine.
#include <dirent.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "common/file.h"

// Control request "GSYP" to a directory: its path and the device numbers of
// the file system holding it (or its nearest existing ancestor).
struct SystemPathRequest {
  uint32_t code;
  uint32_t unused[2];
  const char16_t* path;
  uint32_t major;
  uint32_t minor;
};

struct WatchRecord;

class posix_dir : public rio_dir {
 public:
  class iterator;
  class self_iterator;
  class stat_iterator;

  // The path need not exist; it is kept normalised, without a trailing '/'
  // (but "/").
  explicit posix_dir(const std::string& path);
  ~posix_dir() override;

  // The working directory as it was at the first call ("/" when it could
  // not be read); owned by the caller.
  static posix_dir* OpenCurrentDirectory();
  // The error of the current errno, as the local tree maps it.
  static Common::Error ErrorFromErrno(uint64_t lineTag, uint32_t code);

  const std::string& NativePath() const noexcept { return path_; }

  // The full 8-bit path of a child, "" with the error recorded on failure.
  std::string ChildPathByName(const char16_t* name);
  std::string ChildPathAt(const i_dir::iterator* entry);
  std::string ChildPathById(const file_identifier* id);

  // Every file of the directory is opened here. Unless `flagByte` asks for
  // explicit range locking, the whole file is locked (shared for reading,
  // exclusive for writing) before it is handed out, and a truncation waits
  // for the lock.
  virtual rio_file* OpenPosixFile(const std::string& path, int flags, uint8_t flagByte, uint32_t permissions);

  // i_dir
  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  rio_dir* OpenDirectory(const char16_t* name) override;
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override;
  rio_dir* OpenDirectoryById(const file_identifier* id) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  i_dir::iterator* CreateIterator() override;
  i_dir::iterator* GetEntryIterator(const char16_t* name) override;
  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  uint32_t GetCapabilities() override { return 0x83; }
  rio_dir* OpenSpecialDirectory(int32_t selector) override;
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override;
  uint32_t GetFileType() override { return 131; }
  bool IsHostFileSystem() override { return true; }
  void Control(void* request) override;
  void EnableNotification(notification* sink) override;
  void RearmNotification() override;

  // o_dir / rio_dir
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
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) override;
  void CreateDirectory(const char16_t* name, const void* attr) override;
  void RemoveDirectory(const char16_t* name) override;
  void SetAttributes(const char16_t* name, const void* attr) override;
  void SetPermissions(const char16_t* name, uint32_t mode) override;
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override;

 protected:
  // Opens a full path: the plain open here; a derived directory confines it.
  // -1 with errno on failure.
  virtual int OpenPath(const std::string& path, int flags, uint32_t mode);
  // A new directory object over a child's full path.
  virtual rio_dir* MakeChild(const std::string& path);
  // ".." never climbs above this (no trailing '/') and a name beginning with
  // '/' starts from it; empty: the host's root.
  void SetFloor(const std::string& floor) { floor_ = floor; }
  // `name` (8-bit) joined to `base` as a path: '/' restarts from the floor,
  // "." is dropped, ".." removes the previous component.
  std::string JoinPath(const std::string& base, const std::string& name) const;
  // The parent of `path` opened as a directory, and the last component;
  // -1 with errno when the path has no parent or it cannot be opened.
  int OpenParent(const std::string& path, std::string& leaf);
  void RecordErrno(uint64_t lineTag, uint32_t code);
  void RecordErrno(uint64_t lineTag, uint32_t code, const std::string& path, const std::string& path2 = std::string());

 private:
  friend class WatchLender;
  // A directory the watcher lends a notice, sharing the owner's record.
  posix_dir(const std::string& path, WatchRecord* watch) : posix_dir(path) { watch_ = watch; }

  static std::string Join(const std::string& base, const std::string& name, const std::string& floor);
  rio_file* OpenByPath(const std::string& path, int flags, uint32_t permissions, bool noLock);
  rio_dir* OpenChildDirectory(const std::string& path);
  i_dir::iterator* DescribePath(const std::string& path);
  // Keeps `entry`'s description for the first self-description, when it
  // is one of this tree's listings.
  void SeedFrom(const i_dir::iterator* entry);
  template <class Call>
  void AtEntry(const char16_t* name, uint32_t code, uint32_t emptyCode, Call&& call);
  void TwoEntries(const char16_t* first, const char16_t* second, uint32_t code,
                  int (*call)(int, const char*, int, const char*));

  std::string path_;
  std::string floor_;
  std::u16string widePath_;
  WatchRecord* watch_ = nullptr;
  // The listing's description of this directory when it was opened from an
  // entry: the first self-description answers it instead of a lookup of
  // the whole path; later ones look afresh.
  std::unique_ptr<i_dir::iterator> seed_;
};

// An entry's identity: its 16-bit name and its native 8-bit name.
class posix_identifier : public file_identifier {
 public:
  posix_identifier(std::u16string name, std::string native) : name_(std::move(name)), native_(std::move(native)) {}
  file_identifier* Clone() const override { return new (std::nothrow) posix_identifier(name_, native_); }
  const char16_t* GetName() const override { return name_.c_str(); }
  const std::string& NativeName() const noexcept { return native_; }

 private:
  std::u16string name_;
  std::string native_;
};

// What an lstat tells of one entry.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetFileType() override;
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetAccessTime() override;
  uint32_t GetMode() override;
  bool IsHidden() override;
  uint32_t GetUid() override;
  uint32_t GetGid() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetFileId() override;
  const char16_t* GetLinkTarget() override;
  bool IsNameWhole() override { return true; }
  // The entry's name as the kernel keeps it; null when none.
  const char* GetNativeName() const { return native_.empty() ? nullptr : native_.c_str(); }
  // Where a link leads, normalised against the link's directory; empty
  // until GetLinkTarget has read it.
  const std::string& GetLinkPath() const noexcept { return linkPath_; }

 protected:
  // Describes `leaf` of the open directory `dirFd`; false with errno.
  bool Describe(int dirFd, const std::string& leaf) { return Describe(dirFd, leaf, leaf); }
  // Describes the entry `at` names from `dirFd` (AT_FDCWD: a whole path),
  // known by the name `leaf`; false with errno.
  bool Describe(int dirFd, const std::string& at, const std::string& leaf);
  // True when the entry's attributes are at hand (loaded now if need be);
  // false with the error recorded.
  virtual bool LoadStat() { return valid_ && !HasError(); }
  void ResetEntry();
  // Takes over what `from` tells of its entry, which must be described.
  void CopyEntry(const stat_iterator& from);

  // The directory of the entry, ending in '/'.
  std::string prefix_;
  std::string native_;
  std::u16string name_;
  bool nameDecoded_ = false;
  std::u16string target_;
  std::string linkPath_;
  int32_t linkState_ = 0;  // 0 not read, 1 read, -1 unreadable
  bool valid_ = false;
  struct Stat {
    uint32_t mode = 0, uid = 0, gid = 0, links = 0, major = 0, minor = 0;
    uint64_t size = 0, blocks = 0, inode = 0, mtime = 0, ctime = 0, atime = 0;
  } st_;
};

// One path described; Next has nothing to move to.
class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(posix_dir& dir, const std::string& path);
  // The entry a listing stands at, described from its open directory
  // (once more only when the listing has not read it yet).
  explicit self_iterator(const posix_dir::iterator& entry);
  void Next() override;

 protected:
  self_iterator() = default;
};
