#pragma once
// Views over a directory tree: a directory that wraps an owned inner one
// and answers every directory and iterator it opens through hooks, so the
// whole tree reached through it is shown the same way, and a rooted view
// with a top above which ".." does not go. Errors of the inner objects move
// into the view (file_object::TakeError).
#include <memory>
#include <utility>

#include "common/file.h"

namespace FileManagement {

// The kind the mount layer gives entries that listings leave out.
constexpr uint32_t kKindHiddenByFilter = 139;

// Owns an inner iterator and forwards every operation to it.
class IteratorDelegate : public i_dir::iterator {
 public:
  explicit IteratorDelegate(i_dir::iterator* inner) : inner_(inner) {}
  i_dir::iterator* GetDelegate() const { return inner_.get(); }

  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  const char16_t* GetShortName() override;
  const char16_t* GetDisplayName() override;
  const char16_t* GetPrincipalName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetFileType() override;
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetCreationTime() override;
  uint64_t GetAccessTime() override;
  uint32_t GetAttributes() override;
  uint32_t GetMode() override;
  bool IsHidden() override;
  uint32_t GetUid() override;
  uint32_t GetGid() override;
  uint64_t GetReserved20() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint32_t GetSubdirectoriesFlag() override;
  uint64_t GetFileId() override;
  const char16_t* GetLinkTarget() override;
  bool IsNameWhole() override;
  void Control(void* request) override;

 protected:
  // Moves the inner iterator's error into this one.
  template <class T>
  T Relay(T value) {
    if (inner_->HasError()) ReplaceError(inner_->TakeError());
    return value;
  }

 private:
  std::unique_ptr<i_dir::iterator> inner_;
};

// Hides the entries of kind 139 from every listing.
class FilteredIterator : public IteratorDelegate {
 public:
  explicit FilteredIterator(i_dir::iterator* inner);
  void Next() override;

 private:
  void SkipHidden();
};

// The inner iterator an iterator of a view stands for (itself otherwise).
const i_dir::iterator* InnerIterator(const i_dir::iterator* entry);

// A directory over an owned inner directory (null only for a placeholder,
// on which every operation fails as not supported).
class FilteredDir : public ri_dir {
 public:
  explicit FilteredDir(i_dir* inner) : inner_(inner) {}
  i_dir* GetDelegate() const { return inner_.get(); }

  ri_file* OpenFile(const char16_t* name, bool noLock) override;
  ri_file* OpenFileAt(const iterator* entry, bool noLock) override;
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override;
  ri_dir* OpenDirectory(const char16_t* name) override;
  ri_dir* OpenDirectoryAt(const iterator* entry) override;
  ri_dir* OpenDirectoryById(const file_identifier* id) override;
  ri_dir* OpenDirectoryPath(const char16_t** path) override;
  ri_dir* Duplicate() override;
  iterator* CreateIterator() override;
  iterator* GetEntryIterator(const char16_t* name) override;
  iterator* GetEntryIteratorById(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const char16_t* GetPath() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override;
  uint32_t GetCapabilities() override;
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override;
  bool IsSeparator(char16_t c) override;
  char16_t GetSeparator() override;
  void Control(void* request) override;
  void EnableNotification(notification* sink) override;
  void RearmNotification() override;

  // The hooks every directory and iterator answered goes through: a view
  // answers views of the same kind.
  virtual i_dir::iterator* WrapIterator(i_dir::iterator* inner);
  virtual ri_dir* WrapDirectory(ri_dir* inner);
  virtual bool IsAtTop() { return false; }
  // A view that stands for no place of the tree (the top of a local view,
  // a placeholder above a rooted one).
  virtual bool IsDetached() { return false; }

 protected:
  // Null after recording "not supported" when there is no inner directory.
  i_dir* Inner();
  template <class T>
  T Relay(T value) {
    if (inner_ && inner_->HasError()) ReplaceError(inner_->TakeError());
    return value;
  }
  ri_dir* Opened(ri_dir* inner);
  i_dir::iterator* Listed(i_dir::iterator* inner);

 private:
  std::unique_ptr<i_dir> inner_;
};

// A rooted view: ".." at its top, or "." on the place above it, answers a
// placeholder for the place above the top.
template <class Base>
class RootDir : public Base {
 public:
  using Base::Base;

  ri_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string asked = name ? name : u"";
    if ((asked == u".." && this->IsAtTop()) || (asked == u"." && this->IsDetached())) {
      this->TakeError();
      return CreateTop();
    }
    return Base::OpenDirectory(name);
  }
  const char16_t* GetPath() override { return this->GetDelegate() ? Base::GetPath() : nullptr; }
  bool IsDetached() override { return !this->GetDelegate(); }
  ri_dir* WrapDirectory(ri_dir* inner) override { return new RootDir<Base>(inner); }
  virtual ri_dir* CreateTop() { return new RootDir<Base>(nullptr); }
};

// The top of a local view over `root` (owned; null gives a view without a
// delegate): it has no path, "." and ".." on it answer a fresh top, and
// every directory below keeps a duplicate of the root of its own.
ri_dir* CreateFilteredRootDir(i_dir* root);

// The part of a directory object that changes it, reached through the
// filtered views over it (they only hide entries; the names they show are
// the inner tree's); 0x4000C when there is none.
rio_dir& WritablePart(i_dir& dir);

}  // namespace FileManagement
