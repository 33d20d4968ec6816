#include "fsdrivers/framework/posix_adaptor.h"

#include "common/line_tag.h"
#include "fsdrivers/framework/driver_objects.h"

void AppendPosixPath(std::u16string& base, const char16_t* relative) {
  if (!relative) return;
  const char16_t* p = relative;
  if (*p == u'/') {
    base.assign(1, u'/');
    ++p;
  }
  while (*p) {
    const char16_t* end = p;
    while (*end && *end != u'/') ++end;
    const size_t n = static_cast<size_t>(end - p);
    if (n == 0 || (n == 1 && p[0] == u'.')) {
      // An empty component or "." stays where it is.
    } else if (n == 2 && p[0] == u'.' && p[1] == u'.') {
      const size_t slash = base.rfind(u'/');
      if (slash == std::u16string::npos || slash == 0)
        base.resize(base.empty() ? 0 : 1);
      else
        base.resize(slash);
    } else {
      if (base.size() >= 2) base += u'/';
      base.append(p, n);
    }
    p = *end ? end + 1 : end;
  }
}

bool IsValidPosixEntryName(const char16_t* name) {
  if (!name || !name[0]) return false;
  if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return false;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'/') return false;
  return true;
}

void SplitPosixPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf) {
  SplitDriverPath(path, parent, leaf);
}

// ---- driver

rio_dir* FileSystemDriverPosix::OpenRoot() { return new DirReference(this, u"/"); }

rio_dir* FileSystemDriverPosix::OpenDirectory(const char16_t* path) {
  return new DirReference(this, path ? std::u16string(path) : std::u16string());
}

int32_t FileSystemDriverPosix::CompareNames(const file_identifier* first, const file_identifier* second) {
  const char16_t* a = first ? first->GetName() : u"";
  const char16_t* b = second ? second->GetName() : u"";
  for (; *a && *a == *b; ++a, ++b) {
  }
  return static_cast<int32_t>(static_cast<uint16_t>(*a)) - static_cast<int32_t>(static_cast<uint16_t>(*b));
}

// ---- directory reference

FileSystemDriverPosix::DirReference::DirReference(FileSystemDriverPosix* driver, std::u16string path)
    : AdaptorDirectory<rio_dir>(driver), path_(std::move(path)) {}

rio_dir* FileSystemDriverPosix::DirReference::OpenDirectory(const char16_t* name) {
  if (AdaptorDetail::Empty(name)) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  rio_dir* made = nullptr;
  Run([&] {
    std::u16string path = path_;
    AppendPosixPath(path, name);
    made = new DirReference(static_cast<FileSystemDriverPosix*>(driver_), std::move(path));
  });
  return made;
}

rio_dir* FileSystemDriverPosix::DirReference::OpenDirectoryById(const file_identifier* id) {
  if (!id) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  // The name an identifier carries is one entry, as an iterator's.
  if (!IsValidPosixEntryName(id->GetName())) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return OpenDirectory(id->GetName());
}

rio_dir* FileSystemDriverPosix::DirReference::OpenDirectoryPath(const char16_t** path) {
  ReplaceError(Common::Error());
  const char16_t* text = path ? *path : nullptr;
  if (!text) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const char16_t* last = nullptr;
  for (const char16_t* p = text; *p; ++p)
    if (*p == u'/') last = p;
  if (!last) {
    rio_dir* made = nullptr;
    Run([&] { made = new DirReference(static_cast<FileSystemDriverPosix*>(driver_), path_); });
    return made;
  }
  const std::u16string head(text, last + 1);
  rio_dir* made = OpenDirectory(head.c_str());
  if (made) *path = last + 1;
  return made;
}

const char16_t* FileSystemDriverPosix::DirReference::GetPath() {
  if (IsRoot()) return u"/";
  if (pathText_.empty()) pathText_ = path_ + u'/';
  return pathText_.c_str();
}

uint32_t FileSystemDriverPosix::DirReference::CompareLocation(i_dir* other) {
  if (!other) return 2;
  if (other == static_cast<i_dir*>(this)) return 0;
  auto* that = dynamic_cast<DirReference*>(other);
  if (!that || that->driver_ != driver_) return 2;
  const std::u16string& mine = path_;
  const std::u16string& theirs = that->path_;
  const size_t n = mine.size();
  const size_t m = theirs.size();
  if (n > m) return 2;
  if (n > 0 && n < m) {
    const bool boundary = (mine == u"/" && theirs[0] == u'/') || theirs[n] == u'/';
    if (!boundary) return 2;
  }
  if (theirs.compare(0, n, mine) != 0) return 2;
  return n == m ? 0 : 1;
}

void FileSystemDriverPosix::DirReference::Combine(const char16_t* name, uint32_t failCode, std::u16string& full) const {
  full = path_;
  AppendPosixPath(full, name);
  std::u16string parent, leaf;
  SplitPosixPath(full, parent, leaf);
  // A name that climbs back onto a directory itself names no entry of it.
  if (leaf.empty()) throw AdaptorDetail::Err(COMMON_LINE_TAG, failCode);
}
