#include "fsdrivers/framework/windows_adaptor.h"

#include "common/line_tag.h"

std::u16string WindowsToDriverPath(const std::u16string& path) {
  if (path.size() < 4) return u"/";
  std::u16string out = path.substr(2, path.size() - 3);
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

void SplitWindowsPath(const std::u16string& path, std::u16string& parent, std::u16string& leaf) {
  const std::u16string body = !path.empty() && path.back() == u'\\' ? path.substr(0, path.size() - 1) : path;
  const size_t k = body.rfind(u'\\');
  if (k == std::u16string::npos) {
    parent.clear();
    leaf = body;
    return;
  }
  parent = body.substr(0, k + 1);
  leaf = body.substr(k + 1);
}

// ---- driver

rio_dir* FileSystemDriverWindows::OpenRoot() { return new DirReference(this, u"C:\\"); }

rio_dir* FileSystemDriverWindows::OpenDirectory(const char16_t* path) {
  std::u16string combined;
  if (!CombineWindowsPath(u"C:\\", combined, path, false)) return nullptr;
  return new DirReference(this, std::move(combined));
}

// ---- directory reference

FileSystemDriverWindows::DirReference::DirReference(FileSystemDriverWindows* driver, std::u16string path)
    : AdaptorDirectory<windows_dir>(driver, std::move(path)) {}

rio_dir* FileSystemDriverWindows::DirReference::OpenDirectory(const char16_t* name) {
  std::u16string combined;
  if (!CombinePath(name, combined)) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  if (combined.empty()) combined = u"C:\\";
  if (combined[0] != u'C') {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  rio_dir* made = nullptr;
  Run([&] { made = new DirReference(static_cast<FileSystemDriverWindows*>(driver_), std::move(combined)); });
  return made;
}

rio_dir* FileSystemDriverWindows::DirReference::OpenDirectoryById(const file_identifier* id) {
  // The name an identifier carries is one entry, as an iterator's.
  if (!id || !IsEntryName(id->GetName())) {
    ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return OpenDirectory(id->GetName());
}

uint32_t FileSystemDriverWindows::DirReference::CompareLocation(i_dir* other) {
  if (!other) return 2;
  if (other == static_cast<i_dir*>(this)) return 0;
  std::u16string mine = PathText();
  const char16_t* text = other->GetPath();
  std::u16string theirs = text ? std::u16string(text) : std::u16string();
  driver_->NormalizeName(mine);
  driver_->NormalizeName(theirs);
  if (theirs.compare(0, mine.size(), mine) != 0 || theirs.size() < mine.size()) return 2;
  return theirs.size() == mine.size() ? 0 : 1;
}

void FileSystemDriverWindows::DirReference::Combine(const char16_t* name, uint32_t failCode,
                                                    std::u16string& full) const {
  // Only a drive path has a driver form: a share path would reach the
  // driver with an empty first component.
  if (!CombinePath(name, full) || full.size() < 3 || full[1] != u':')
    throw AdaptorDetail::Err(COMMON_LINE_TAG, failCode);
}

FileSystemDriver::DirectoryObject* FileSystemDriverWindows::DirReference::Lookup(const std::u16string& path) {
  if (path.empty() || path[0] != u'C') throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
  return driver_->GetDirectoryObject(WindowsToDriverPath(path));
}
