#include "filecopy/file_filters.h"

namespace Fdisk {
namespace {

bool HasAttribute(const Files::FileEntry& file, uint32_t bit) {
  return file.attributes != Files::kNoAttributes && (file.attributes & bit) != 0;
}

const std::set<std::u16string>& IgnoredPaths() {
  static const std::set<std::u16string> paths{u"\\System Volume Information", u"\\RECYCLER", u"\\pagefile.sys",
                                              u"\\hiberfil.sys", u"/lost+found"};
  return paths;
}

}  // namespace

bool EncryptedFileFilter::Match(const std::u16string&, const Files::FileEntry& file) {
  return HasAttribute(file, Files::kEncryptedAttribute);
}

bool CompressedFileFilter::Match(const std::u16string&, const Files::FileEntry& file) {
  return HasAttribute(file, Files::kCompressedAttribute);
}

bool FileCollectingFilter::Match(const std::u16string& directory, const Files::FileEntry& file) {
  if (!inner_ || !inner_->Match(directory, file)) return false;
  files_.insert(file.path);
  return true;
}

bool GlobalIgnoreFileFilter::Match(const std::u16string&, const Files::FileEntry& file) {
  return IgnoredPaths().count(file.path) != 0;
}

bool CompoundFileFilter::Match(const std::u16string& directory, const Files::FileEntry& file) {
  for (const WiseObject<FileFilter>& member : members_)
    if (member && member->Match(directory, file)) return true;
  return false;
}

}  // namespace Fdisk
