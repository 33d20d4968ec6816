#pragma once
// Where an operating system reaches a volume: a drive-letter root (letter,
// colon, backslash) or a folder path, as one 16-bit text. Ordered and
// compared as that text.
#include <string>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace Fdisk {

class MountPoint {
 public:
  MountPoint() = default;
  explicit MountPoint(const std::u16string& text) : text_(text) {}
  // 0: the empty mount point; a letter of either case: its root, upper
  // case; anything else throws 0x100404.
  explicit MountPoint(char letter) {
    if (letter == 0) return;
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (upper < 'A' || upper > 'Z') throw Common::Error(COMMON_LINE_TAG, 0x100404, Common::Msg(2410));
    text_ = {static_cast<char16_t>(upper), u':', u'\\'};
  }

  const std::u16string& GetText() const noexcept { return text_; }
  // A drive-letter root: one letter of either case, a colon, a backslash.
  bool IsLetter() const noexcept {
    if (text_.size() != 3 || text_[1] != u':' || text_[2] != u'\\') return false;
    const char16_t c = text_[0];
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  }

  // The letter of a drive-letter root as written; 0 for anything else.
  char GetLetter() const noexcept { return IsLetter() ? static_cast<char>(text_[0]) : 0; }

  friend bool operator==(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ == b.text_; }
  friend bool operator!=(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ != b.text_; }
  friend bool operator<(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ < b.text_; }

 private:
  std::u16string text_;
};

}  // namespace Fdisk
