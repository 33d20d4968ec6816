// The POSIX-style directory's own entry changes and control requests; the
// opens, creations and the rest are shared with the Windows style.
#include "common/line_tag.h"
#include "fsdrivers/framework/posix_adaptor.h"

void FileSystemDriverPosix::DirReference::SetPermissions(const char16_t* name, uint32_t mode) {
  OnParent(name, Common::kErrFileOpen,
           [&](DirectoryObject* d, const std::u16string& leaf) { d->SetPermissions(leaf, mode); });
}

void FileSystemDriverPosix::DirReference::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  OnParent(name, Common::kErrFileOpen,
           [&](DirectoryObject* d, const std::u16string& leaf) { d->SetOwner(leaf, uid, gid); });
}

void FileSystemDriverPosix::DirReference::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions,
                                                     uint32_t major, uint32_t minor) {
  OnParent(name, Common::kErrFileOpen, [&](DirectoryObject* d, const std::u16string& leaf) {
    d->CreateNode(leaf, kind, permissions, major, minor);
  });
}

bool FileSystemDriverPosix::DirReference::StyleControl(uint32_t, void*) { return false; }
