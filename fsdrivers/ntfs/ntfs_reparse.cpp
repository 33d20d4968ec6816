#include "fsdrivers/ntfs/ntfs_reparse.h"

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

namespace {

constexpr uint32_t kReparseHeader = 8;

bool IsDrive(const std::u16string& s) {
  return s.size() == 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}

}  // namespace

void ParseLinkTarget(const uint8_t* data, uint32_t size, std::u16string& target) {
  if (size < kReparseHeader + 8) {
    target.clear();
    NTFS_CORRUPTED();
  }
  const uint32_t tag = Common::GetLE32(data);
  uint32_t pathAt;
  if (tag == kTagMountPoint) {
    pathAt = 16;
  } else if (tag == kTagSymbolicLink) {
    pathAt = 20;
  } else {
    target.clear();
    Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  const uint64_t at = uint64_t{pathAt} + Common::GetLE16(data + 8);
  const uint32_t bytes = Common::GetLE16(data + 10);
  // The name must lie inside the data read, whatever the header claims.
  if (size < pathAt || bytes % 2 != 0 || at > size || bytes > size - at) {
    target.clear();
    NTFS_CORRUPTED();
  }
  std::u16string text(bytes / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(Common::GetLE16(data + at + 2 * i));
  if (tag == kTagSymbolicLink && (Common::GetLE32(data + 16) & 1) != 0) {
    target = text;
    return;
  }
  if (text.compare(0, 4, u"\\??\\") != 0) {
    target.clear();
    Throw(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  text.erase(0, 4);
  if (IsDrive(text)) text += u'\\';
  const size_t slash = text.find(u'\\');
  if (!IsDrive(text.substr(0, slash))) text = u"\\\\?\\" + text;
  target = text;
}

}  // namespace ntfs
