#pragma once
// Where an operating system reaches a volume: a drive-letter root (letter,
// colon, backslash) or a folder path, as one 16-bit text. Ordered and
// compared as that text.
#include <string>

namespace Fdisk {

class MountPoint {
 public:
  MountPoint() = default;
  explicit MountPoint(const std::u16string& text) : text_(text) {}

  const std::u16string& GetText() const noexcept { return text_; }
  // A drive-letter root: one letter of either case, a colon, a backslash.
  bool IsLetter() const noexcept {
    if (text_.size() != 3 || text_[1] != u':' || text_[2] != u'\\') return false;
    const char16_t c = text_[0];
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  }

  friend bool operator==(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ == b.text_; }
  friend bool operator!=(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ != b.text_; }
  friend bool operator<(const MountPoint& a, const MountPoint& b) noexcept { return a.text_ < b.text_; }

 private:
  std::u16string text_;
};

}  // namespace Fdisk
