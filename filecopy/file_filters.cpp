/*
 * Each filter answers from the entry's attribute word, from its path without the drive, or by
 * asking other filters. Only the collecting filter changes state when asked.
 */
#include "filecopy/file_filters.h"

#include "filecopy/volume_access.h"

namespace Fdisk {
namespace {

const std::set<std::u16string>& IgnoredPaths() {
  static const std::set<std::u16string> paths{u"\\System Volume Information", u"\\RECYCLER", u"\\pagefile.sys",
                                              u"\\hiberfil.sys", u"/lost+found"};
  return paths;
}

bool HasAttributeWord(i_dir::iterator& entry, uint32_t bit) {
  const uint32_t word = entry.GetAttributes();
  // The all-ones word has to be ruled out first, since it would pass the test for every bit.
  return word != Files::kNoAttributes && (word & bit) != 0;
}

}  // namespace

bool EncryptedFileFilter::Match(WiseObject<rio_dir>, WiseObject<i_dir::iterator> entry) {
  return entry && HasAttributeWord(*entry, Files::kEncryptedAttribute);
}

bool CompressedFileFilter::Match(WiseObject<rio_dir>, WiseObject<i_dir::iterator> entry) {
  return entry && HasAttributeWord(*entry, Files::kCompressedAttribute);
}

bool FileCollectingFilter::Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) {
  // Without an inner filter nothing matches and nothing is kept.
  if (!inner_ || !inner_->Match(directory, entry)) return false;
  files_.insert(Files::StripDriveLetter(Files::GetEntryPath(directory, entry)));
  return true;
}

bool GlobalIgnoreFileFilter::Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) {
  // The whole path must be equal: "C:\pagefile.sys" becomes "\pagefile.sys" and matches,
  // "\old\pagefile.sys" does not.
  return IgnoredPaths().count(Files::StripDriveLetter(Files::GetEntryPath(directory, entry))) != 0;
}

bool CompoundFileFilter::Match(WiseObject<rio_dir> directory, WiseObject<i_dir::iterator> entry) {
  // Order matters for a collecting member: once an earlier one matches, it is not asked and
  // records nothing.
  for (const WiseObject<FileFilter>& member : members_)
    if (member && member->Match(directory, entry)) return true;
  return false;
}

}  // namespace Fdisk
