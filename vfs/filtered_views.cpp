#include "vfs/filtered_views.h"

#include "common/line_tag.h"

namespace FileManagement {

void IteratorDelegate::Next() { inner_->Next(), Relay(0); }
file_identifier* IteratorDelegate::GetIdentifier() { return Relay(inner_->GetIdentifier()); }
const char16_t* IteratorDelegate::GetName() { return Relay(inner_->GetName()); }
const char16_t* IteratorDelegate::GetShortName() { return Relay(inner_->GetShortName()); }
const char16_t* IteratorDelegate::GetDisplayName() { return Relay(inner_->GetDisplayName()); }
const char16_t* IteratorDelegate::GetPrincipalName() { return Relay(inner_->GetPrincipalName()); }
uint64_t IteratorDelegate::GetSize() { return Relay(inner_->GetSize()); }
uint64_t IteratorDelegate::GetAllocatedSize() { return Relay(inner_->GetAllocatedSize()); }
uint32_t IteratorDelegate::GetFileType() { return Relay(inner_->GetFileType()); }
uint64_t IteratorDelegate::GetModificationTime() { return Relay(inner_->GetModificationTime()); }
uint64_t IteratorDelegate::GetChangeTime() { return Relay(inner_->GetChangeTime()); }
uint64_t IteratorDelegate::GetCreationTime() { return Relay(inner_->GetCreationTime()); }
uint64_t IteratorDelegate::GetAccessTime() { return Relay(inner_->GetAccessTime()); }
uint32_t IteratorDelegate::GetAttributes() { return Relay(inner_->GetAttributes()); }
uint32_t IteratorDelegate::GetMode() { return Relay(inner_->GetMode()); }
bool IteratorDelegate::IsHidden() { return Relay(inner_->IsHidden()); }
uint32_t IteratorDelegate::GetUid() { return Relay(inner_->GetUid()); }
uint32_t IteratorDelegate::GetGid() { return Relay(inner_->GetGid()); }
uint64_t IteratorDelegate::GetReserved20() { return Relay(inner_->GetReserved20()); }
uint32_t IteratorDelegate::GetLinkCount() { return Relay(inner_->GetLinkCount()); }
uint32_t IteratorDelegate::GetDeviceMajor() { return Relay(inner_->GetDeviceMajor()); }
uint32_t IteratorDelegate::GetDeviceMinor() { return Relay(inner_->GetDeviceMinor()); }
uint32_t IteratorDelegate::GetSubdirectoriesFlag() { return Relay(inner_->GetSubdirectoriesFlag()); }
uint64_t IteratorDelegate::GetFileId() { return Relay(inner_->GetFileId()); }
const char16_t* IteratorDelegate::GetLinkTarget() { return Relay(inner_->GetLinkTarget()); }
bool IteratorDelegate::IsNameWhole() { return Relay(inner_->IsNameWhole()); }
void IteratorDelegate::Control(void* request) { inner_->Control(request), Relay(0); }

FilteredIterator::FilteredIterator(i_dir::iterator* inner) : IteratorDelegate(inner) {
  if (inner && inner->HasError()) ReplaceError(inner->TakeError());
  if (!HasError()) SkipHidden();
}

void FilteredIterator::Next() {
  IteratorDelegate::Next();
  SkipHidden();
}

void FilteredIterator::SkipHidden() {
  while (!HasError() && GetFileType() == kKindHiddenByFilter) IteratorDelegate::Next();
}

const i_dir::iterator* InnerIterator(const i_dir::iterator* entry) {
  const auto* wrapper = dynamic_cast<const IteratorDelegate*>(entry);
  return wrapper ? InnerIterator(wrapper->GetDelegate()) : entry;
}

i_dir::iterator* FilteredDir::WrapIterator(i_dir::iterator* inner) { return new FilteredIterator(inner); }

ri_dir* FilteredDir::WrapDirectory(ri_dir* inner) {
  auto* view = new FilteredDir(inner);
  if (inner->HasError()) view->ReplaceError(inner->TakeError());
  return view;
}

i_dir* FilteredDir::Inner() {
  if (!inner_) RecordNotSupported(COMMON_LINE_TAG);
  return inner_.get();
}

ri_dir* FilteredDir::Opened(ri_dir* inner) {
  Relay(0);
  return inner ? WrapDirectory(inner) : nullptr;
}

i_dir::iterator* FilteredDir::Listed(i_dir::iterator* inner) {
  Relay(0);
  return inner ? WrapIterator(inner) : nullptr;
}

ri_file* FilteredDir::OpenFile(const char16_t* name, bool noLock) {
  i_dir* d = Inner();
  return d ? Relay(d->OpenFile(name, noLock)) : nullptr;
}
ri_file* FilteredDir::OpenFileAt(const iterator* entry, bool noLock) {
  i_dir* d = Inner();
  return d ? Relay(d->OpenFileAt(InnerIterator(entry), noLock)) : nullptr;
}
ri_file* FilteredDir::OpenFileById(const file_identifier* id, bool noLock) {
  i_dir* d = Inner();
  return d ? Relay(d->OpenFileById(id, noLock)) : nullptr;
}
ri_dir* FilteredDir::OpenDirectory(const char16_t* name) {
  i_dir* d = Inner();
  return d ? Opened(d->OpenDirectory(name)) : nullptr;
}
ri_dir* FilteredDir::OpenDirectoryAt(const iterator* entry) {
  i_dir* d = Inner();
  return d ? Opened(d->OpenDirectoryAt(InnerIterator(entry))) : nullptr;
}
ri_dir* FilteredDir::OpenDirectoryById(const file_identifier* id) {
  i_dir* d = Inner();
  return d ? Opened(d->OpenDirectoryById(id)) : nullptr;
}
ri_dir* FilteredDir::OpenDirectoryPath(const char16_t** path) {
  i_dir* d = Inner();
  return d ? Opened(d->OpenDirectoryPath(path)) : nullptr;
}
ri_dir* FilteredDir::Duplicate() { return OpenDirectory(u"."); }
i_dir::iterator* FilteredDir::CreateIterator() {
  i_dir* d = Inner();
  return d ? Listed(d->CreateIterator()) : nullptr;
}
i_dir::iterator* FilteredDir::GetEntryIterator(const char16_t* name) {
  i_dir* d = Inner();
  return d ? Listed(d->GetEntryIterator(name)) : nullptr;
}
i_dir::iterator* FilteredDir::GetEntryIteratorById(const file_identifier* id) {
  i_dir* d = Inner();
  return d ? Listed(d->GetEntryIteratorById(id)) : nullptr;
}
i_dir::iterator* FilteredDir::GetSelfIterator() {
  i_dir* d = Inner();
  return d ? Listed(d->GetSelfIterator()) : nullptr;
}
const char16_t* FilteredDir::GetPath() { return inner_ ? Relay(inner_->GetPath()) : nullptr; }
uint32_t FilteredDir::CompareLocation(i_dir* other) {
  i_dir* d = Inner();
  if (!d) return 2;
  auto* view = dynamic_cast<FilteredDir*>(other);
  return Relay(d->CompareLocation(view ? view->GetDelegate() : other));
}
int32_t FilteredDir::CompareNames(const file_identifier* first, const file_identifier* second) {
  i_dir* d = Inner();
  return d ? Relay(d->CompareNames(first, second)) : 0;
}
uint32_t FilteredDir::GetCapabilities() { return inner_ ? Relay(inner_->GetCapabilities()) : 0; }
void FilteredDir::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  if (i_dir* d = Inner()) d->GetVolumeInfo(total, free, available), Relay(0);
}
void FilteredDir::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (i_dir* d = Inner()) d->GetVolumeLabel(buffer, size), Relay(0);
}
bool FilteredDir::IsSeparator(char16_t c) { return inner_ ? inner_->IsSeparator(c) : i_dir::IsSeparator(c); }
char16_t FilteredDir::GetSeparator() { return inner_ ? inner_->GetSeparator() : i_dir::GetSeparator(); }
void FilteredDir::Control(void* request) {
  if (i_dir* d = Inner()) d->Control(request), Relay(0);
}
void FilteredDir::EnableNotification(notification* sink) {
  if (i_dir* d = Inner()) d->EnableNotification(sink), Relay(0);
}
void FilteredDir::RearmNotification() {
  if (inner_) inner_->RearmNotification();
}

namespace {

// A view below the top of a local tree: it keeps its own duplicate of the
// tree's root, so views may go in any order.
class FilteredDirWithRoot : public RootDir<FilteredDir> {
 public:
  FilteredDirWithRoot(i_dir* inner, i_dir* root) : RootDir<FilteredDir>(inner), root_(root) {}
  ~FilteredDirWithRoot() override { root_.reset(); }
  ri_dir* WrapDirectory(ri_dir* inner) override { return new FilteredDirWithRoot(inner, DuplicateRoot()); }
  ri_dir* CreateTop() override;
  // A child that has no path (it left the tree), or comes with an error,
  // is not answered: the top stands in for the first.
  ri_dir* OpenDirectory(const char16_t* name) override {
    std::unique_ptr<ri_dir> result(RootDir<FilteredDir>::OpenDirectory(name));
    if (!result) return nullptr;
    if (result->HasError()) return nullptr;
    const char16_t* path = result->GetPath();
    if (path && *path) return result.release();
    result.reset();
    return CreateTop();
  }
  // The top, which has no path, holds every place below it.
  uint32_t CompareLocation(i_dir* other) override {
    if (!other) return 2;
    const char16_t* own = GetPath();
    if (own && *own) return RootDir<FilteredDir>::CompareLocation(other);
    const char16_t* theirs = other->GetPath();
    return theirs && *theirs ? 1 : 0;
  }
  // The tree's own root, a single separator, has the top above it.
  bool IsAtTop() override {
    const char16_t* path = GetPath();
    return path && path[0] && !path[1] && IsSeparator(path[0]);
  }

 protected:
  i_dir* DuplicateRoot() { return root_ ? root_->OpenDirectory(u".") : nullptr; }

 private:
  std::unique_ptr<i_dir> root_;
};

class FilteredRootDir : public FilteredDirWithRoot {
 public:
  using FilteredDirWithRoot::FilteredDirWithRoot;
  const char16_t* GetPath() override { return nullptr; }
  bool IsDetached() override { return true; }
  bool IsAtTop() override { return IsDetached(); }
};

ri_dir* FilteredDirWithRoot::CreateTop() {
  i_dir* top = DuplicateRoot();
  i_dir* root = top ? top->OpenDirectory(u".") : nullptr;
  return new FilteredRootDir(top, root);
}

}  // namespace

ri_dir* CreateFilteredRootDir(i_dir* root) {
  i_dir* duplicate = root ? root->OpenDirectory(u".") : nullptr;
  auto* view = new FilteredRootDir(root, duplicate);
  if (root && root->HasError()) view->ReplaceError(root->TakeError());
  return view;
}

rio_dir& WritablePart(i_dir& dir) {
  i_dir* at = &dir;
  while (auto* view = dynamic_cast<FilteredDir*>(at)) at = view->GetDelegate();
  auto* writable = at ? dynamic_cast<rio_dir*>(at) : nullptr;
  if (!writable) throw Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly);
  return *writable;
}

}  // namespace FileManagement
