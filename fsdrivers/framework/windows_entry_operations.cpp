// The Windows-style directory's own entry changes and control requests; the
// opens, creations and the rest are shared with the POSIX style.
#include "common/line_tag.h"
#include "fsdrivers/framework/windows_adaptor.h"

void FileSystemDriverWindows::DirReference::SetFileAttributes(const char16_t* name, uint32_t attributes) {
  OnParent(name, Common::kErrFileOpen,
           [&](DirectoryObject* d, const std::u16string& leaf) { d->SetFileAttributes(leaf, attributes); });
}

bool FileSystemDriverWindows::DirReference::StyleControl(uint32_t code, void* request) {
  if (code == ControlCode('M', 'K', 'F', 'F')) {
    if (PathText().size() != 3) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrNotSupported);
    driver_->Control(static_cast<uint32_t*>(request));
    return true;
  }
  if (code == ControlCode('S', 'S', 'F', 'N')) {
    auto* asked = static_cast<ShortNameRequest*>(request);
    const bool drive = PathText().empty();
    std::u16string full, parent, leaf;
    if (!asked->name || !asked->shortName || !IsValidFileName(asked->name, drive) ||
        !IsValidFileName(asked->shortName, drive) || !CombinePath(asked->name, full) || full.empty())
      throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileRename);
    SplitEntry(full, parent, leaf);
    Lookup(OwnPath())->SetShortName(leaf, asked->shortName);
    // A short name can be the name a cached prefix was resolved by.
    driver_->ClearNameCache();
    return true;
  }
  if (code == ControlCode('M', 'K', 'J', 'N')) {
    auto* asked = static_cast<JunctionRequest*>(request);
    if (!asked->target || !asked->target[0]) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileCreate);
    OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
      d->CreateJunction(leaf, asked->target);
    });
    // Names below the junction now lead elsewhere.
    driver_->ClearNameCache();
    return true;
  }
  return false;
}
