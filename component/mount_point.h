#pragma once
// Where an operating system reaches a volume: nothing (the empty text), a
// drive-letter root (an upper-case letter, colon, backslash) or a folder
// path, as one 16-bit text. Both constructors upper-case a drive root, so
// roots compare equal whatever case they came in; paths are kept as given
// and compared case-sensitively. Ordered as the texts, code unit by unit.
#include <cctype>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {

class MountPoint {
 public:
  MountPoint() = default;
  // 0 gives the empty value; anything that does not upper-case to A..Z is
  // refused with 0x100404.
  explicit MountPoint(char letter) {
    if (letter == 0) return;
    text_ = {static_cast<char16_t>(CheckedUpper(static_cast<char16_t>(static_cast<unsigned char>(letter)))), u':',
             u'\\'};
  }
  // A text shaped as a drive root has its letter upper-cased and checked;
  // any other text is kept unchecked.
  explicit MountPoint(const std::u16string& text) : text_(text) {
    if (IsLetter()) text_[0] = CheckedUpper(text_[0]);
  }

  const std::u16string& GetText() const noexcept { return text_; }
  // The shape only: the letter itself is not looked at.
  bool IsLetter() const noexcept { return text_.size() == 3 && text_[1] == u':' && text_[2] == u'\\'; }
  // 0 when the value is no drive root.
  char GetLetter() const noexcept { return IsLetter() ? static_cast<char>(text_[0]) : 0; }
  bool IsValid() const noexcept { return !text_.empty(); }

  friend bool operator==(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ == b.text_; }
  friend bool operator!=(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ != b.text_; }
  // std::u16string compares char16_t as unsigned 16-bit numbers, shorter
  // prefix first.
  friend bool operator<(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ < b.text_; }

 private:
  // The C library's mapping, and only Latin letters survive it: a code
  // unit outside 8 bits is never a letter here.
  static char16_t CheckedUpper(char16_t unit) {
    const int upper = unit < 0x80 ? std::toupper(static_cast<int>(unit)) : 0;
    if (upper < 'A' || upper > 'Z')
      Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
    return static_cast<char16_t>(upper);
  }

  std::u16string text_;
};

}  // namespace Fdisk
